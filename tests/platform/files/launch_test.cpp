#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "platform/files/folderitem.h"
#include "tests/support/agent_test_util.h"
#include "tests/support/as_user.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_test::InfoPlistXml;
using agent_test::WriteInfoPlist;
using testing_support::AsUser;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kProbe = std::string(DV_TEST_BIN_DIR) + "/launch_probe";

void CopyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to);
  chmod(to.c_str(), 0755);
}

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
  WriteFile(tmp.Sub("Garbage.app/Contents/MacOS/garbage"), "\x7f" "ELF but not really");
  chmod(tmp.Sub("Garbage.app/Contents/MacOS/garbage").c_str(), 0755);
  WriteFile(tmp.Sub("data.txt"), "text");
  WriteFile(tmp.Sub("badexec"), "no format at all");
  chmod(tmp.Sub("badexec").c_str(), 0755);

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

// Waits (every 10 ms, at most 20 s) for the record that a started probe
// writes at path; gives its fields (none when it never came).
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

// A bundle at path whose executable is a copy of program.
void MakeProbeBundle(const std::string& path, const std::string& program) {
  WriteInfoPlist(path, InfoPlistXml("com.example.probe", "probe"));
  CopyExecutable(program, path + "/Contents/MacOS/probe");
}

// Only what the current user or root owns, and no group or other user can
// write, is started: the program, and every folder of its bundle down to
// it. Each case changes one item of a bundle (or a bare program) that
// would start otherwise.
struct TrustCase {
  const char* item;  // below the bundle Probe.app, or "bare" for a bare program
  mode_t mode;       // 0: unchanged
  bool other_owner;  // handed to uid 1001
  int code;
};

void CheckTrust(const TrustCase& c) {
  SCOPED_TRACE(std::string(c.item) + (c.mode ? " mode" : "") + (c.other_owner ? " owner" : ""));
  TempDir tmp;
  MakeProbeBundle(tmp.Sub("Probe.app"), kProbe);
  std::filesystem::create_directories(tmp.Sub("Probe.app/Contents/Resources"));
  CopyExecutable(kProbe, tmp.Sub("bare/probe"));
  const bool bare = std::string(c.item) == "bare";
  const std::string launched = bare ? tmp.Sub("bare/probe") : tmp.Sub("Probe.app");
  std::string changed = bare ? launched : launched + "/" + c.item;
  if (changed.back() == '/') changed.pop_back();
  if (c.mode) {
    ASSERT_EQ(chmod(changed.c_str(), c.mode), 0);
  }
  if (c.other_owner) {
    ASSERT_EQ(chown(changed.c_str(), 1001, 1001), 0);
  }
  EXPECT_EQ(LaunchCode(launched), c.code);
  const std::string out = (bare ? tmp.Sub("bare") : launched + "/Contents/MacOS") + "/probe.out";
  if (c.code == 0) {
    WaitForProbe(out);
    EXPECT_EQ(access(out.c_str(), F_OK), 0) << "started";
  } else {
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

void MakeFolder(const std::string& path, mode_t mode) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The folders above a bundle, and links on the way to it. Each case lays
// out its items below a fresh folder `root` (mode 0755, below the temporary
// folder, itself below the sticky /tmp) and launches one path; the parts
// of another user are made by uid 65534 in a child. A started program
// shows that it was started by its resolved path.
struct WayCase {
  const char* name;
  bool other_user;  // needs another user (root only)
  // Lays out the case below root; gives the path to launch.
  std::function<std::string(const std::string& root)> lay_out;
  int code;
  const char* program;  // the executable that starts, relative to root, when code is 0
};

TEST(Launch, ChecksEveryFolderOfTheResolvedPathUpToTheRoot) {
  const WayCase cases[] = {
      {"folder anyone may write directly above the bundle", false,
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         MakeProbeBundle(root + "/shared/Probe.app", root + "/probe");
         return root + "/shared/Probe.app";
       },
       -10826, nullptr},
      {"folder anyone may write two levels above the bundle", false,
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         MakeFolder(root + "/shared/apps", 0755);
         MakeProbeBundle(root + "/shared/apps/Probe.app", root + "/probe");
         return root + "/shared/apps/Probe.app";
       },
       -10826, nullptr},
      {"group-writable folder on the way", false,
       [](const std::string& root) {
         MakeFolder(root + "/team", 0775);
         MakeFolder(root + "/team/apps", 0755);
         MakeProbeBundle(root + "/team/apps/Probe.app", root + "/probe");
         return root + "/team/apps/Probe.app";
       },
       -10826, nullptr},
      {"group-writable folder above a bare program", false,
       [](const std::string& root) {
         MakeFolder(root + "/team", 0770);
         CopyExecutable(root + "/probe", root + "/team/bin/probe");
         return root + "/team/bin/probe";
       },
       -10826, nullptr},
      {"sticky shared folder holding a bundle of the user", false,
       [](const std::string& root) {
         MakeFolder(root + "/shared", 01777);
         MakeProbeBundle(root + "/shared/Probe.app", root + "/probe");
         return root + "/shared/Probe.app";
       },
       0, "shared/Probe.app/Contents/MacOS/probe"},
      {"sticky shared folder holding a bundle of another user", true,
       [](const std::string& root) {
         MakeFolder(root + "/shared", 01777);
         AsUser(65534, [&] { MakeProbeBundle(root + "/shared/Probe.app", root + "/probe"); });
         return root + "/shared/Probe.app";
       },
       -10826, nullptr},
      {"sticky shared folder holding another user's folder with a bundle of the user", true,
       [](const std::string& root) {
         MakeFolder(root + "/shared", 01777);
         AsUser(65534, [&] { MakeFolder(root + "/shared/theirs", 0755); });
         MakeProbeBundle(root + "/shared/theirs/Probe.app", root + "/probe");  // root may
         return root + "/shared/theirs/Probe.app";
       },
       -10826, nullptr},
      {"sticky shared folder of another user holding a bundle of the user", true,
       [](const std::string& root) {
         MakeFolder(root + "/theirs", 01777);
         EXPECT_EQ(chown((root + "/theirs").c_str(), 65534, 65534), 0);
         MakeProbeBundle(root + "/theirs/Probe.app", root + "/probe");
         return root + "/theirs/Probe.app";
       },
       -10826, nullptr},
      {"folder of another user that only they may write", true,
       [](const std::string& root) {
         MakeFolder(root + "/theirs", 0755);
         EXPECT_EQ(chown((root + "/theirs").c_str(), 65534, 65534), 0);
         MakeProbeBundle(root + "/theirs/Probe.app", root + "/probe");  // root may write there
         return root + "/theirs/Probe.app";
       },
       -10826, nullptr},
      {"link (in a folder anyone may write) to a trusted bundle", false,
       [](const std::string& root) {
         MakeProbeBundle(root + "/apps/Probe.app", root + "/probe");
         MakeFolder(root + "/shared", 0777);
         std::filesystem::create_symlink("../apps/Probe.app", root + "/shared/Probe.app");
         return root + "/shared/Probe.app";
       },
       0, "apps/Probe.app/Contents/MacOS/probe"},
      {"link to a bundle in a folder anyone may write", false,
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         MakeProbeBundle(root + "/shared/Probe.app", root + "/probe");
         MakeFolder(root + "/apps", 0755);
         std::filesystem::create_symlink(root + "/shared/Probe.app", root + "/apps/Probe.app");
         return root + "/apps/Probe.app";
       },
       -10826, nullptr},
      {"linked folder above a trusted bundle", false,
       [](const std::string& root) {
         MakeProbeBundle(root + "/apps/Probe.app", root + "/probe");
         std::filesystem::create_symlink("apps", root + "/linked");
         return root + "/linked/Probe.app";
       },
       0, "apps/Probe.app/Contents/MacOS/probe"},
      {"bundle executable a link to a trusted program", false,
       [](const std::string& root) {
         WriteInfoPlist(root + "/apps/Probe.app", InfoPlistXml("com.example.probe", "probe"));
         MakeFolder(root + "/apps/Probe.app/Contents/MacOS", 0755);
         CopyExecutable(root + "/probe", root + "/bin/probe");
         std::filesystem::create_symlink("../../../../bin/probe",
                                         root + "/apps/Probe.app/Contents/MacOS/probe");
         return root + "/apps/Probe.app";
       },
       0, "bin/probe"},
      {"bundle executable a link to a program in a folder anyone may write", false,
       [](const std::string& root) {
         WriteInfoPlist(root + "/apps/Probe.app", InfoPlistXml("com.example.probe", "probe"));
         MakeFolder(root + "/apps/Probe.app/Contents/MacOS", 0755);
         MakeFolder(root + "/shared", 0777);
         CopyExecutable(root + "/probe", root + "/shared/probe");
         std::filesystem::create_symlink(root + "/shared/probe",
                                         root + "/apps/Probe.app/Contents/MacOS/probe");
         return root + "/apps/Probe.app";
       },
       -10826, nullptr},
  };
  for (const WayCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_user && geteuid() != 0) continue;  // another user needs root
    TempDir tmp;
    const std::string root = tmp.Sub("root");
    MakeFolder(root, 0755);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);  // for the other user to pass
    CopyExecutable(kProbe, root + "/probe");
    const bool failed_before = HasFailure();
    const std::string launched = c.lay_out(root);
    if (HasFailure() && !failed_before) return;  // the layout could not be made
    EXPECT_EQ(LaunchCode(launched), c.code);
    if (c.code == 0) {
      const std::string program = root + "/" + c.program;
      auto probe = WaitForProbe(program.substr(0, program.rfind('/')) + "/probe.out");
      EXPECT_EQ(probe["argv0"], program);
    } else {
      usleep(100 * 1000);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        EXPECT_NE(entry.path().filename(), "probe.out") << "started: " << entry.path();
    }
  }
}

// A bundle and a bare executable: each starts detached from the caller,
// which keeps no child and hands over none of its descriptors or signal
// settings.
TEST(Launch, StartsTheProgramDetached) {
  TempDir tmp;
  MakeProbeBundle(tmp.Sub("Probe.app"), kProbe);
  CopyExecutable(kProbe, tmp.Sub("bare/probe"));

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
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);  // not even a zombie to reap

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
