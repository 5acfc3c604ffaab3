// A temporary folder for one test, removed with everything in it when the
// object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string Sub(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes data to path whole, making its parent folders. Aborts the test
// program on failure.
void WriteFile(const std::string& path, const std::string& data);
// The whole content of path; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The number that starts field's value in /proc/<pid>/status (field with
// its colon, e.g. "VmHWM:"; sizes are in KiB); -1 when there is none.
long ProcStatusValue(pid_t pid, const std::string& field);

}  // namespace testing_support
