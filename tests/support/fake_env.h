// A fake Env for tests: a clock the test sets, a captured debug log and
// message boxes, special folders inside the test's own folder, and a process
// list the test fills in. Install it with ScopedFakeEnv.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/base/env.h"

namespace testing_support {

class FakeEnv : public platform::Env {
 public:
  double now = 0;                     // NowLocalTotalSeconds
  std::vector<std::string> log;       // every DebugLog line, in order
  std::vector<std::string> messages;  // every MessageBox text shown, in order
  // False: as without a display, no box can be shown (MessageBox gives
  // false and records nothing).
  bool boxes_shown = true;
  std::string user_library;           // UserLibraryPath
  std::string applications;           // ApplicationsPath
  // Processes in the order ListProcessIds gives them; a pid without an
  // entry in executables reads as a process that has ended.
  std::vector<int> pids;
  std::map<int, std::string> executables;
  int executable_queries = 0;         // calls of ProcessExecutable
  // Called with the program whenever FolderItem::Launch is about to start
  // one; nothing when empty.
  std::function<void(const std::string&)> on_launching;

  double NowLocalTotalSeconds() override { return now; }
  void DebugLog(const std::string& line) override { log.push_back(line); }
  bool MessageBox(const std::string& text) override {
    if (boxes_shown) messages.push_back(text);
    return boxes_shown;
  }
  std::string UserLibraryPath() override { return user_library; }
  std::string ApplicationsPath() override { return applications; }
  std::vector<int> ListProcessIds() override { return pids; }
  bool ProcessExecutable(int pid, std::string* path) override {
    ++executable_queries;
    auto it = executables.find(pid);
    if (it == executables.end()) return false;
    *path = it->second;
    return true;
  }
  void LaunchingProgram(const std::string& program) override {
    if (on_launching) on_launching(program);
  }
};

// Installs a FakeEnv for the lifetime of this object.
class ScopedFakeEnv {
 public:
  ScopedFakeEnv() : old_(platform::Env::SetCurrent(&env_)) {}
  ~ScopedFakeEnv() { platform::Env::SetCurrent(old_); }
  FakeEnv* operator->() { return &env_; }
  FakeEnv& get() { return env_; }

 private:
  FakeEnv env_;
  platform::Env* old_;
};

// Local wall-clock seconds (Date scale) of a calendar moment.
double LocalSeconds(int year, int month, int day, int hour, int minute,
                    int second = 0);

}  // namespace testing_support
