/*
 * Shared test helpers: local time on a seconds scale counted from 1904, a temporary directory
 * removed with all it holds, whole-file writing and reading, a field read from /proc status, and
 * running a body in a forked child under another uid. The child's gtest failures reach the parent
 * through its exit status.
 */
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/as_user.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

double LocalSeconds(int year, int month, int day, int hour, int minute,
                    int second) {
  // Days from 1970-01-01 to the civil date, then onto the 1904 scale.
  int y = year - (month <= 2 ? 1 : 0);
  // y counts years from March, so January and February belong to the year before.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  // The day of the year is counted from March 1: March gives 0, and January gives (153*10+2)/5 =
  // 306.
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For example, 1970-01-01 gives era 4 and doe 135080, that is 719468 days. After subtracting
  // 719468 it is 0, plus 24107 days, or 2082844800 seconds.
  long days = static_cast<long>(era) * 146097 + doe - 719468 + 24107;
  return static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 +
         second;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // Uses TMPDIR when it is set and not empty, else /tmp. mkdtemp fills in XXXXXX and creates the
  // directory.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dvtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, in case a test took rights away.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Directories get owner rwx back so remove_all can enter and empty them. Symlinks are not
    // followed, and every error goes to ec rather than being thrown.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
  // create_directories throws when the parent folders cannot be made. A failed write aborts below.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long ProcStatusValue(pid_t pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + field);
  // For example, field "VmRSS:" finds the line and strtol skips the blanks before the number.
  // Gives -1 when the field is absent.
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 1 + field.size(), nullptr, 10);
}

void AsUser(uid_t uid, const std::function<void()>& body) {
  // Only the child's own failures count: the test may have failed before.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Counts the result parts already present, so only failures added by the child decide its exit
  // code.
  const int parts_before = test ? test->result()->total_part_count() : 0;
  // Flushes first so output buffered before the fork is not written by both processes.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups and gid are dropped while still privileged; after setuid that is no longer possible.
    // The gid takes the uid's number.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      ADD_FAILURE() << "cannot become uid " << uid;
    } else {
      body();
    }
    bool failed = !test && ::testing::Test::HasFailure();
    for (int i = parts_before; test && i < test->result()->total_part_count(); ++i)
      failed = failed || test->result()->GetTestPartResult(i).failed();
    fflush(nullptr);
    // _exit skips atexit handlers and gtest's teardown in the child.
    _exit(failed ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace testing_support
