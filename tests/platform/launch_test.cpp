/*
 * Checks that launching a bundle or a bare program through FolderItem reports one error code per
 * kind of failure, refuses programs that others could swap, and starts the program detached from
 * this process. Each test builds its bundles in a fresh TempDir, writing an Info.plist and copying
 * the launch_probe program into them. LaunchCode runs the launch and reads back LastErrorCode.
 * Whether the program really ran is seen from the probe.out file the probe leaves beside itself,
 * whose key=value lines WaitForProbe parses.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "platform/folderitem.h"
#include "tests/platform/agent_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_test::InfoPlistXml;
using agent_test::WriteInfoPlist;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kProbe = std::string(DV_TEST_BIN_DIR) + "/launch_probe";

// Parent folders are made first because copy_file does not make them. Mode 0755 leaves write to
// the owner only, so a copied program passes the trust checks unless a case changes it.
void CopyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to);
  chmod(to.c_str(), 0755);
}

// Launch(true) is always followed by LastErrorCode, so the result is the code of this one launch;
// 0 is what the cases expect when the program starts.
int LaunchCode(const std::string& path) {
  platform::FolderItemPtr item = platform::FolderItem::FromPath(path);
  item->Launch(true);
  return item->LastErrorCode();
}

TEST(Launch, ErrorCodeForEachCause) {
  TempDir tmp;
  WriteFile(tmp.Sub("NoPlist.app/Contents/MacOS/x"), "");
  WriteInfoPlist(tmp.Sub("NotPlist.app"), "not a property list");
  WriteInfoPlist(tmp.Sub("NoKey.app"), InfoPlistXml("com.example.x"));
  WriteInfoPlist(tmp.Sub("Missing.app"), InfoPlistXml("com.example.x", "gone"));
  WriteInfoPlist(tmp.Sub("Escape.app"), InfoPlistXml("com.example.x", "../../../escape"));
  CopyExecutable(kProbe, tmp.Sub("escape"));
  WriteInfoPlist(tmp.Sub("Folder.app"), InfoPlistXml("com.example.x", "dir"));
  std::filesystem::create_directories(tmp.Sub("Folder.app/Contents/MacOS/dir"));
  WriteInfoPlist(tmp.Sub("NotExec.app"), InfoPlistXml("com.example.x", "plain"));
  WriteFile(tmp.Sub("NotExec.app/Contents/MacOS/plain"), "#!/bin/sh\n");
  WriteInfoPlist(tmp.Sub("Garbage.app"), InfoPlistXml("com.example.x", "garbage"));
  // This file starts with the 0x7f ELF magic and is executable but is no valid image, so it
  // expects a different code than the non-executable NotExec.app.
  WriteFile(tmp.Sub("Garbage.app/Contents/MacOS/garbage"), "\x7f" "ELF but not really");
  chmod(tmp.Sub("Garbage.app/Contents/MacOS/garbage").c_str(), 0755);
  WriteFile(tmp.Sub("data.txt"), "text");
  WriteFile(tmp.Sub("badexec"), "no format at all");
  chmod(tmp.Sub("badexec").c_str(), 0755);

  // The expected code goes with each path, and the name is streamed into each failure message so
  // that a failing case can be told apart.
  std::map<std::string, int> cases = {
      {"nothing.app", -43},
      {"NoPlist.app", -10827},
      {"NotPlist.app", -10827},
      {"NoKey.app", -10827},
      {"Missing.app", -10827},
      {"Escape.app", -10827},
      {"Folder.app", -10827},
      {"NotExec.app", -10827},
      {"data.txt", -10827},
      {"Garbage.app", -10810},
      {"badexec", -10810},  // never handed to a shell
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(LaunchCode(tmp.Sub(name)), code) << name;
}

// Only what the current user or root owns, and no group or other user can
// write, is started: the program, and every folder of its bundle down to
// it. Each case changes one item of a bundle (or a bare program) that
// would start otherwise.
struct TrustCase {
  const char* item;  // below the bundle Probe.app, or "bare" for a bare program
  mode_t mode;       // 0: unchanged
  bool other_owner;  // handed to uid 1001
  // The expected LastErrorCode. 0 also means CheckTrust waits for probe.out to appear; any other
  // value means it must never appear.
  int code;
};

// A fresh bundle and bare program are built for each case, so a changed mode or owner never
// carries over into the next case.
void CheckTrust(const TrustCase& c) {
  SCOPED_TRACE(std::string(c.item) + (c.mode ? " mode" : "") + (c.other_owner ? " owner" : ""));
  TempDir tmp;
  WriteInfoPlist(tmp.Sub("Probe.app"), InfoPlistXml("com.example.probe", "probe"));
  CopyExecutable(kProbe, tmp.Sub("Probe.app/Contents/MacOS/probe"));
  std::filesystem::create_directories(tmp.Sub("Probe.app/Contents/Resources"));
  CopyExecutable(kProbe, tmp.Sub("bare/probe"));
  const bool bare = std::string(c.item) == "bare";
  const std::string launched = bare ? tmp.Sub("bare/probe") : tmp.Sub("Probe.app");
  std::string changed = bare ? launched : launched + "/" + c.item;
  // For the empty item the path is "tmp/Probe.app/"; dropping the slash makes the bundle folder
  // itself the item that is changed.
  if (changed.back() == '/') changed.pop_back();
  if (c.mode) {
    ASSERT_EQ(chmod(changed.c_str(), c.mode), 0);
  }
  if (c.other_owner) {
    // Giving the file to uid 1001 needs root, which is why RefusesWhatAnotherUserOwns skips when
    // it is not root.
    ASSERT_EQ(chown(changed.c_str(), 1001, 1001), 0);
  }
  EXPECT_EQ(LaunchCode(launched), c.code);
  const std::string out = (bare ? tmp.Sub("bare") : launched + "/Contents/MacOS") + "/probe.out";
  if (c.code == 0) {
    // Polls up to 2000 times at 5 ms, about 10 s, since the detached program may start some time
    // after Launch returns.
    for (int i = 0; i < 2000 && access(out.c_str(), F_OK) != 0; ++i) usleep(5000);
    EXPECT_EQ(access(out.c_str(), F_OK), 0) << "started";
  } else {
    // A refused launch leaves nothing to wait for, so a fixed 100 ms passes before checking that
    // no output exists.
    usleep(100 * 1000);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "not started";
  }
}

TEST(Launch, RefusesWhatOthersCanWrite) {
  const TrustCase cases[] = {
      {"", 0, false, 0},
      {"", 0775, false, -10826},
      {"", 0757, false, -10826},
      {"Contents", 0777, false, -10826},
      {"Contents/MacOS", 0770, false, -10826},
      {"Contents/MacOS/probe", 0775, false, -10826},
      {"Contents/MacOS/probe", 0757, false, -10826},
      // The bundle's other contents are not on the program's way.
      {"Contents/Info.plist", 0666, false, 0},
      {"Contents/Resources", 0777, false, 0},
      {"bare", 0, false, 0},
      {"bare", 0777, false, -10826},
  };
  for (const TrustCase& c : cases) CheckTrust(c);
}

TEST(Launch, RefusesWhatAnotherUserOwns) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  const TrustCase cases[] = {
      {"", 0, true, -10826},
      {"Contents", 0, true, -10826},
      {"Contents/MacOS", 0, true, -10826},
      {"Contents/MacOS/probe", 0, true, -10826},
      {"Contents/Info.plist", 0, true, 0},
      {"bare", 0, true, -10826},
  };
  for (const TrustCase& c : cases) CheckTrust(c);
}

// Polls up to 2000 times at 10 ms, then splits each line at its first '=', so a value may itself
// hold '='. Lines without '=' are dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> WaitForProbe(const std::string& path) {
  for (int i = 0; i < 2000 && access(path.c_str(), F_OK) != 0; ++i) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  std::map<std::string, std::string> fields;
  std::istringstream in(testing_support::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// A bundle and a bare executable: each starts detached from the caller,
// which keeps no child and hands over none of its descriptors or signal
// settings.
TEST(Launch, StartsTheProgramDetached) {
  TempDir tmp;
  WriteInfoPlist(tmp.Sub("Probe.app"), InfoPlistXml("com.example.probe", "probe"));
  CopyExecutable(kProbe, tmp.Sub("Probe.app/Contents/MacOS/probe"));
  CopyExecutable(kProbe, tmp.Sub("bare/probe"));

  // The open descriptor, the ignored SIGUSR1 and the blocked SIGTERM are state the launched
  // program must not inherit, as the probe's report checks below.
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 0);
  signal(SIGUSR1, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, nullptr);

  for (std::string item : {tmp.Sub("Probe.app"), tmp.Sub("bare/probe")}) {
    SCOPED_TRACE(item);
    ASSERT_EQ(LaunchCode(item), 0);
    errno = 0;
    // With no child at all, waitpid fails with ECHILD instead of returning 0 or a pid, so the
    // launched program is neither a running child nor an unreaped one.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);  // not even a zombie to reap

    // For a bare program its own folder holds probe.out; for a bundle that folder is replaced by
    // Contents/MacOS.
    std::string dir = item.substr(0, item.rfind('/'));
    if (item.find(".app") != std::string::npos) dir = item + "/Contents/MacOS";
    auto probe = WaitForProbe(dir + "/probe.out");
    EXPECT_EQ(probe["session_leader"], "1");
    EXPECT_NE(probe["ppid"], std::to_string(getpid()));
    EXPECT_EQ(probe["stdin"], "/dev/null");
    EXPECT_EQ(probe["stdout"], "/dev/null");
    EXPECT_EQ(probe["stderr"], "/dev/null");
    EXPECT_EQ(probe["fds"], "0,1,2");
    EXPECT_EQ(probe["SigBlk"], "0000000000000000");
    // Signals 32 and 33 are glibc's own, which posix_spawn leaves ignored.
    uint64_t ignored = std::stoull(probe["SigIgn"], nullptr, 16) & ~(3ull << 31);
    EXPECT_EQ(ignored, 0u) << probe["SigIgn"];
    EXPECT_EQ(probe["cwd"], "/");
  }
  close(leaked);
}

}  // namespace
