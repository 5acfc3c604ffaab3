/*
 * Exercises FolderItem::Launch through LastErrorCode. It checks which code each unlaunchable item
 * gives and which owners and write modes along the resolved path refuse a start. That path may
 * lead to a bundle, bare program, link or script interpreter. It also checks that a started
 * program runs detached. Started programs are copies of the launch probe, and a test knows one ran
 * by the probe.out record it leaves beside itself. The trust tests run as the caller and as uid
 * 1002, with the layout handed to that user first.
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
#include <functional>
#include <map>
#include <sstream>
#include <vector>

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

// Creates the target's folders, copies the file and sets 0755 so any user may run the copy;
// copy_file with default options fails if the target exists, so each target is copied once.
void CopyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to);
  chmod(to.c_str(), 0755);
}

// Only the error code is read after the launch; 0 means the program was started.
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
  WriteFile(tmp.Sub("nointerpreter"), "#!  \n");
  chmod(tmp.Sub("nointerpreter").c_str(), 0755);
  WriteFile(tmp.Sub("interpretergone"), "#!" + tmp.Sub("gone/sh") + "\n");
  chmod(tmp.Sub("interpretergone").c_str(), 0755);

  // A missing item gives -43. -10827 covers a bundle with no readable Info.plist or executable
  // key, one whose executable is missing, lies outside Contents/MacOS through "../", is a folder
  // or lacks the execute bit, and a plain data file. -10810 is for executables that cannot run: a
  // fake binary, a file of no format, and scripts whose "#!" line is blank or names a missing
  // interpreter.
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
      {"nointerpreter", -10810},
      {"interpretergone", -10810},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(LaunchCode(tmp.Sub(name)), code) << name;
}

// Waits (every 10 ms, at most 20 s) for the record that a started probe
// writes at path; gives its fields (none when it never came).
std::map<std::string, std::string> WaitForProbe(const std::string& path) {
  // 2000 rounds of 10 ms give the 20 s limit. The file is read once, after it appears or time runs
  // out; the probe writes it under a temporary name and renames it, so an existing file is whole.
  for (int i = 0; i < 2000 && access(path.c_str(), F_OK) != 0; ++i) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  std::map<std::string, std::string> fields;
  std::istringstream in(testing_support::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    // Splits at the first '=' only, so values may hold '='; lines without one are skipped.
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// A bundle at path whose executable is a copy of program.
void MakeProbeBundle(const std::string& path, const std::string& program) {
  // The Info.plist names probe as the executable, placed at Contents/MacOS/probe, so the probe's
  // record lands in Contents/MacOS.
  WriteInfoPlist(path, InfoPlistXml("com.example.probe", "probe"));
  CopyExecutable(program, path + "/Contents/MacOS/probe");
}

// Who launches in the trust tables: the test's own user (root in CI, where
// the user and root are one account), and a user other than root, for whom
// the items of the layout that root made are handed over first (root's
// folders above them stay root's).
enum class Runner { kCaller, kUser };
constexpr uid_t kUser = 1002;
// Lets gtest name the parameter in failure messages.
void PrintTo(Runner runner, std::ostream* os) {
  *os << (runner == Runner::kCaller ? "the caller" : "uid 1002");
}

// Hands every item at and below top that belongs to root (not following
// links) to uid, as if uid had made it.
void HandOver(const std::string& top, uid_t uid) {
  // All paths are gathered before any owner changes. The iterator does not follow links by
  // default, and lstat and lchown act on a link itself, so nothing outside top is touched.
  std::vector<std::string> items = {top};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
    items.push_back(entry.path());
  for (const std::string& item : items) {
    struct stat st;
    ASSERT_EQ(lstat(item.c_str(), &st), 0) << item;
    // Items of other owners, such as those made as uid 65534, keep their owner.
    if (st.st_uid == 0) {
      ASSERT_EQ(lchown(item.c_str(), uid, uid), 0) << item;
    }
  }
}

// Launches path as the runner's user and expects code.
void ExpectLaunchCode(Runner runner, const std::string& path, int code) {
  // For kUser the launch and its expectation run under AsUser(kUser), so the launcher judges
  // ownership against uid 1002.
  if (runner == Runner::kCaller) {
    EXPECT_EQ(LaunchCode(path), code);
  } else {
    AsUser(kUser, [&] { EXPECT_EQ(LaunchCode(path), code) << "as uid " << kUser; });
  }
}

class LaunchTrust : public ::testing::TestWithParam<Runner> {
 protected:
  void SetUp() override {
    // Switching to uid 1002 needs root, so AsAnotherUser runs are skipped without it; AsCaller
    // runs always go ahead.
    if (GetParam() == Runner::kUser && geteuid() != 0)
      GTEST_SKIP() << "running as uid " << kUser << " needs root";
  }
};

INSTANTIATE_TEST_SUITE_P(Runners, LaunchTrust, ::testing::Values(Runner::kCaller, Runner::kUser),
                         [](const ::testing::TestParamInfo<Runner>& info) {
                           return info.param == Runner::kCaller ? "AsCaller" : "AsAnotherUser";
                         });

// Only what the current user or root owns, and no group or other user can
// write, is started: the program, and every folder of its bundle down to
// it. Each case changes one item of a bundle (or a bare program) that
// would start otherwise.
struct TrustCase {
  // An empty string means the Probe.app folder itself.
  const char* item;  // below the bundle Probe.app, or "bare" for a bare program
  mode_t mode;       // 0: unchanged
  bool other_owner;  // handed to uid 1001
  // The expected LastErrorCode: 0 when the probe starts, -10826 when it is refused.
  int code;
};

void CheckTrust(Runner runner, const TrustCase& c) {
  // Names the item and whether its mode or owner changed, since all cases of a table share one
  // test.
  SCOPED_TRACE(std::string(c.item) + (c.mode ? " mode" : "") + (c.other_owner ? " owner" : ""));
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);  // for the other user to pass
  MakeProbeBundle(tmp.Sub("Probe.app"), kProbe);
  // Resources exists so a case can loosen a folder that is off the program's way.
  std::filesystem::create_directories(tmp.Sub("Probe.app/Contents/Resources"));
  CopyExecutable(kProbe, tmp.Sub("bare/probe"));
  // For kUser both trees pass to uid 1002 before the one change, so, root's folders above aside,
  // the changed item is the only one the launching user does not own.
  if (runner == Runner::kUser) {
    HandOver(tmp.Sub("Probe.app"), kUser);
    HandOver(tmp.Sub("bare"), kUser);
  }
  const bool bare = std::string(c.item) == "bare";
  const std::string launched = bare ? tmp.Sub("bare/probe") : tmp.Sub("Probe.app");
  std::string changed = bare ? launched : launched + "/" + c.item;
  // The empty item leaves a trailing slash, which is cut so chmod and chown act on Probe.app
  // itself.
  if (changed.back() == '/') changed.pop_back();
  if (c.mode) {
    ASSERT_EQ(chmod(changed.c_str(), c.mode), 0);
  }
  // Giving an item to 1001 needs root, hence the skip in RefusesWhatAnotherUserOwns.
  if (c.other_owner) {
    ASSERT_EQ(chown(changed.c_str(), 1001, 1001), 0);
  }
  ExpectLaunchCode(runner, launched, c.code);
  const std::string out = (bare ? tmp.Sub("bare") : launched + "/Contents/MacOS") + "/probe.out";
  // A start is waited for; a refusal is checked after a fixed 100 ms, which only shows that no
  // record appeared within that time.
  if (c.code == 0) {
    WaitForProbe(out);
    EXPECT_EQ(access(out.c_str(), F_OK), 0) << "started";
  } else {
    usleep(100 * 1000);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "not started";
  }
}

TEST_P(LaunchTrust, RefusesWhatOthersCanWrite) {
  // Group write (0775, 0770) and other write (0757, 0777) are refused on the bundle, on Contents,
  // on Contents/MacOS and on the program. The same modes on items off that way do not stop the
  // start.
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
  for (const TrustCase& c : cases) CheckTrust(GetParam(), c);
}

TEST_P(LaunchTrust, RefusesWhatAnotherUserOwns) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  // Any item on the program's way owned by uid 1001 is refused even with its mode unchanged; the
  // Info.plist is off the way, so its owner does not matter.
  const TrustCase cases[] = {
      {"", 0, true, -10826},
      {"Contents", 0, true, -10826},
      {"Contents/MacOS", 0, true, -10826},
      {"Contents/MacOS/probe", 0, true, -10826},
      {"Contents/Info.plist", 0, true, 0},
      {"bare", 0, true, -10826},
  };
  for (const TrustCase& c : cases) CheckTrust(GetParam(), c);
}

void MakeFolder(const std::string& path, mode_t mode) {
  // chmod after creation sets the exact mode, keeping the sticky bit and world write that creation
  // under the umask would not give.
  std::filesystem::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A script at path (mode 0755) whose "#!" line is line.
void MakeScript(const std::string& path, const std::string& line) {
  // The kernel reads only the "#!" line; the second line is never run, and the probe as
  // interpreter does not read the script.
  WriteFile(path, "#!" + line + "\nthe interpreter reads no further\n");
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

// The folders above a bundle, links on the way to it, and a script's
// interpreter. Each case lays out its items below a fresh folder `root`
// (mode 0755, below the temporary folder, itself below the sticky /tmp)
// and launches one path; the parts of another user are made by uid 65534
// in a child. A started program shows that it was started by its resolved
// path; an interpreter, that it was handed the script's resolved path.
struct WayCase {
  const char* name;
  // Lays out the case below root; gives the path to launch.
  std::function<std::string(const std::string& root)> lay_out;
  int code;
  // The probe's record is looked for in this file's folder, and for a direct start argv0 must
  // equal this path.
  const char* program;  // the executable that starts, relative to root, when code is 0
  // For an interpreter that starts: the arguments it is handed, each a path
  // relative to root, separated by spaces.
  const char* args = nullptr;
};

void CheckWay(Runner runner, const WayCase& c) {
  SCOPED_TRACE(c.name);
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  MakeFolder(root, 0755);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);  // for the other user to pass
  CopyExecutable(kProbe, root + "/probe");
  // HasFailure covers the whole test, so the state before laying out is saved and only a failure
  // raised by this layout ends the case early.
  const bool failed_before = ::testing::Test::HasFailure();
  const std::string launched = c.lay_out(root);
  if (::testing::Test::HasFailure() && !failed_before) return;  // the layout could not be made
  // For kUser the whole layout, the probe source included, passes to uid 1002 once made; items
  // made as 65534 stay theirs.
  if (runner == Runner::kUser) HandOver(root, kUser);
  ExpectLaunchCode(runner, launched, c.code);
  if (c.code == 0) {
    const std::string program = root + "/" + c.program;
    // The record sits beside the program that actually ran: the resolved target of a link, or the
    // interpreter of a script.
    auto probe = WaitForProbe(program.substr(0, program.rfind('/')) + "/probe.out");
    if (c.args) {
      std::string args;
      std::istringstream words(c.args);
      // Each word is made absolute under root: "interp/inner bin/script" expects root/interp/inner
      // root/bin/script, the script paths passed down to each interpreter in turn.
      for (std::string word; words >> word;) args += (args.empty() ? "" : " ") + root + "/" + word;
      EXPECT_EQ(probe["args"], args);
    } else {
      // A direct start must see its resolved path as argv0, not the link it was reached by.
      EXPECT_EQ(probe["argv0"], program);
    }
  } else {
    usleep(100 * 1000);
    // A refused case leaves no probe.out anywhere below root, whichever copy might have been
    // reached.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      EXPECT_NE(entry.path().filename(), "probe.out") << "started: " << entry.path();
  }
}

TEST_P(LaunchTrust, ChecksEveryFolderOfTheResolvedPathUpToTheRoot) {
  // A folder anyone in the group or world may write refuses a bundle at any depth below it, unless
  // it is sticky and the bundle is the user's. Links count by their resolved target: a link in a
  // shared folder to a trusted bundle starts it; a trusted link into a shared folder does not.
  const WayCase cases[] = {
      {"folder anyone may write directly above the bundle",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         MakeProbeBundle(root + "/shared/Probe.app", root + "/probe");
         return root + "/shared/Probe.app";
       },
       -10826, nullptr},
      {"folder anyone may write two levels above the bundle",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         MakeFolder(root + "/shared/apps", 0755);
         MakeProbeBundle(root + "/shared/apps/Probe.app", root + "/probe");
         return root + "/shared/apps/Probe.app";
       },
       -10826, nullptr},
      {"group-writable folder on the way",
       [](const std::string& root) {
         MakeFolder(root + "/team", 0775);
         MakeFolder(root + "/team/apps", 0755);
         MakeProbeBundle(root + "/team/apps/Probe.app", root + "/probe");
         return root + "/team/apps/Probe.app";
       },
       -10826, nullptr},
      {"group-writable folder above a bare program",
       [](const std::string& root) {
         MakeFolder(root + "/team", 0770);
         CopyExecutable(root + "/probe", root + "/team/bin/probe");
         return root + "/team/bin/probe";
       },
       -10826, nullptr},
      {"sticky shared folder holding a bundle of the user",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 01777);
         MakeProbeBundle(root + "/shared/Probe.app", root + "/probe");
         return root + "/shared/Probe.app";
       },
       0, "shared/Probe.app/Contents/MacOS/probe"},
      {"link (in a folder anyone may write) to a trusted bundle",
       [](const std::string& root) {
         MakeProbeBundle(root + "/apps/Probe.app", root + "/probe");
         MakeFolder(root + "/shared", 0777);
         std::filesystem::create_symlink("../apps/Probe.app", root + "/shared/Probe.app");
         return root + "/shared/Probe.app";
       },
       0, "apps/Probe.app/Contents/MacOS/probe"},
      {"link to a bundle in a folder anyone may write",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         MakeProbeBundle(root + "/shared/Probe.app", root + "/probe");
         MakeFolder(root + "/apps", 0755);
         std::filesystem::create_symlink(root + "/shared/Probe.app", root + "/apps/Probe.app");
         return root + "/apps/Probe.app";
       },
       -10826, nullptr},
      {"linked folder above a trusted bundle",
       [](const std::string& root) {
         MakeProbeBundle(root + "/apps/Probe.app", root + "/probe");
         std::filesystem::create_symlink("apps", root + "/linked");
         return root + "/linked/Probe.app";
       },
       0, "apps/Probe.app/Contents/MacOS/probe"},
      {"bundle executable a link to a trusted program",
       [](const std::string& root) {
         WriteInfoPlist(root + "/apps/Probe.app", InfoPlistXml("com.example.probe", "probe"));
         MakeFolder(root + "/apps/Probe.app/Contents/MacOS", 0755);
         CopyExecutable(root + "/probe", root + "/bin/probe");
         // Four steps up from Contents/MacOS reach root, so the link resolves to root/bin/probe,
         // the expected program.
         std::filesystem::create_symlink("../../../../bin/probe",
                                         root + "/apps/Probe.app/Contents/MacOS/probe");
         return root + "/apps/Probe.app";
       },
       0, "bin/probe"},
      {"bundle executable a link to a program in a folder anyone may write",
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
      // A script: the interpreter its "#!" line names is checked too, along
      // its path as written, since the kernel resolves that path itself.
      {"script whose interpreter is trusted",
       [](const std::string& root) {
         CopyExecutable(root + "/probe", root + "/interp/probe");
         MakeScript(root + "/bin/script", root + "/interp/probe");
         return root + "/bin/script";
       },
       0, "interp/probe", "bin/script"},
      {"bundle executable a script whose interpreter lies in a folder anyone may write",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         CopyExecutable(root + "/probe", root + "/shared/probe");
         WriteInfoPlist(root + "/apps/Probe.app", InfoPlistXml("com.example.probe", "probe"));
         // A leading space and a trailing -x on the "#!" line must still leave the interpreter
         // path to be checked.
         MakeScript(root + "/apps/Probe.app/Contents/MacOS/probe", " " + root + "/shared/probe -x");
         return root + "/apps/Probe.app";
       },
       -10826, nullptr},
      {"script whose interpreter others may write",
       [](const std::string& root) {
         CopyExecutable(root + "/probe", root + "/interp/probe");
         EXPECT_EQ(chmod((root + "/interp/probe").c_str(), 0775), 0);
         MakeScript(root + "/bin/script", root + "/interp/probe");
         return root + "/bin/script";
       },
       -10826, nullptr},
      {"interpreter named by a path relative to the working folder /",
       [](const std::string& root) {
         CopyExecutable(root + "/probe", root + "/interp/probe");
         // Dropping root's leading slash makes the interpreter path relative; programs start in
         // "/", as the detached test shows, so the kernel reaches the same file.
         MakeScript(root + "/bin/script", root.substr(1) + "/interp/probe");
         return root + "/bin/script";
       },
       0, "interp/probe", "bin/script"},
      {"interpreter named by a relative path through a folder anyone may write",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         CopyExecutable(root + "/probe", root + "/shared/probe");
         MakeScript(root + "/bin/script", root.substr(1) + "/shared/probe");
         return root + "/bin/script";
       },
       -10826, nullptr},
      {"interpreter named through a trusted link",
       [](const std::string& root) {
         CopyExecutable(root + "/probe", root + "/interp/probe");
         MakeFolder(root + "/links", 0755);
         std::filesystem::create_symlink("../interp/probe", root + "/links/probe");
         MakeScript(root + "/bin/script", root + "/links/probe");
         return root + "/bin/script";
       },
       0, "interp/probe", "bin/script"},
      {"interpreter named through a link in a folder anyone may write",
       [](const std::string& root) {
         CopyExecutable(root + "/probe", root + "/interp/probe");
         MakeFolder(root + "/shared", 0777);
         std::filesystem::create_symlink(root + "/interp/probe", root + "/shared/probe");
         MakeScript(root + "/bin/script", root + "/shared/probe");
         return root + "/bin/script";
       },
       -10826, nullptr},
      {"interpreter named through a link to a folder anyone may write",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         CopyExecutable(root + "/probe", root + "/shared/probe");
         MakeFolder(root + "/links", 0755);
         std::filesystem::create_symlink("../shared", root + "/links/interp");
         MakeScript(root + "/bin/script", root + "/links/interp/probe");
         return root + "/bin/script";
       },
       -10826, nullptr},
      // /usr/bin/env is checked; what it looks up on PATH is not.
      {"/usr/bin/env as the interpreter",
       [](const std::string& root) {
         CopyExecutable(root + "/probe", root + "/interp/probe");
         // env passes the script path on to the probe, so bin/script is the single argument
         // expected.
         MakeScript(root + "/bin/script", "/usr/bin/env " + root + "/interp/probe");
         return root + "/bin/script";
       },
       0, "interp/probe", "bin/script"},
      {"interpreter a script whose interpreter is trusted",
       [](const std::string& root) {
         CopyExecutable(root + "/probe", root + "/interp/probe");
         MakeScript(root + "/interp/inner", root + "/interp/probe");
         MakeScript(root + "/bin/script", root + "/interp/inner");
         return root + "/bin/script";
       },
       0, "interp/probe", "interp/inner bin/script"},
      {"interpreter a script whose interpreter lies in a folder anyone may write",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 0777);
         CopyExecutable(root + "/probe", root + "/shared/probe");
         MakeScript(root + "/interp/inner", root + "/shared/probe");
         MakeScript(root + "/bin/script", root + "/interp/inner");
         return root + "/bin/script";
       },
       -10826, nullptr},
      {"five interpreters, as far as the kernel follows",
       [](const std::string& root) {
         // bin/script and interp/1 to interp/4 are scripts, each run by the next, and the probe is
         // the fifth interpreter; each level puts its script's path in front, giving the argument
         // list below.
         CopyExecutable(root + "/probe", root + "/interp/probe");
         MakeScript(root + "/interp/4", root + "/interp/probe");
         for (int i = 3; i >= 1; --i)
           MakeScript(root + "/interp/" + std::to_string(i), root + "/interp/" + std::to_string(i + 1));
         MakeScript(root + "/bin/script", root + "/interp/1");
         return root + "/bin/script";
       },
       0, "interp/probe", "interp/4 interp/3 interp/2 interp/1 bin/script"},
      {"six interpreters, further than the kernel follows",
       [](const std::string& root) {
         // One script level more than the case above, and the launch is refused with -10826.
         CopyExecutable(root + "/probe", root + "/interp/probe");
         MakeScript(root + "/interp/5", root + "/interp/probe");
         for (int i = 4; i >= 1; --i)
           MakeScript(root + "/interp/" + std::to_string(i), root + "/interp/" + std::to_string(i + 1));
         MakeScript(root + "/bin/script", root + "/interp/1");
         return root + "/bin/script";
       },
       -10826, nullptr},
  };
  for (const WayCase& c : cases) CheckWay(GetParam(), c);
}

TEST_P(LaunchTrust, ChecksFoldersOfAnotherUserOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "making items of another user needs root";
  // Anything on the way owned by uid 65534 is refused: the bundle, a folder only that user may
  // write, a sticky folder they own, the interpreter, or a link they made. Root being able to
  // write into such a folder does not count.
  const WayCase cases[] = {
      {"sticky shared folder holding a bundle of another user",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 01777);
         AsUser(65534, [&] { MakeProbeBundle(root + "/shared/Probe.app", root + "/probe"); });
         return root + "/shared/Probe.app";
       },
       -10826, nullptr},
      {"sticky shared folder holding another user's folder with a bundle of the user",
       [](const std::string& root) {
         MakeFolder(root + "/shared", 01777);
         AsUser(65534, [&] { MakeFolder(root + "/shared/theirs", 0755); });
         MakeProbeBundle(root + "/shared/theirs/Probe.app", root + "/probe");  // root may
         return root + "/shared/theirs/Probe.app";
       },
       -10826, nullptr},
      {"sticky shared folder of another user holding a bundle of the user",
       [](const std::string& root) {
         MakeFolder(root + "/theirs", 01777);
         EXPECT_EQ(chown((root + "/theirs").c_str(), 65534, 65534), 0);
         MakeProbeBundle(root + "/theirs/Probe.app", root + "/probe");
         return root + "/theirs/Probe.app";
       },
       -10826, nullptr},
      {"folder of another user that only they may write",
       [](const std::string& root) {
         MakeFolder(root + "/theirs", 0755);
         EXPECT_EQ(chown((root + "/theirs").c_str(), 65534, 65534), 0);
         MakeProbeBundle(root + "/theirs/Probe.app", root + "/probe");  // root may write there
         return root + "/theirs/Probe.app";
       },
       -10826, nullptr},
      {"interpreter of another user",
       [](const std::string& root) {
         CopyExecutable(root + "/probe", root + "/interp/probe");
         EXPECT_EQ(chown((root + "/interp/probe").c_str(), 65534, 65534), 0);
         MakeScript(root + "/bin/script", root + "/interp/probe");
         return root + "/bin/script";
       },
       -10826, nullptr},
      {"interpreter named through a link of another user in a sticky shared folder",
       [](const std::string& root) {
         CopyExecutable(root + "/probe", root + "/interp/probe");
         MakeFolder(root + "/shared", 01777);
         AsUser(65534, [&] {
           std::filesystem::create_symlink(root + "/interp/probe", root + "/shared/probe");
         });
         MakeScript(root + "/bin/script", root + "/shared/probe");
         return root + "/bin/script";
       },
       -10826, nullptr},
  };
  for (const WayCase& c : cases) CheckWay(GetParam(), c);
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
  // The open descriptor, ignored SIGUSR1 and blocked SIGTERM are settings the started program must
  // not inherit.
  signal(SIGUSR1, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, nullptr);

  for (std::string item : {tmp.Sub("Probe.app"), tmp.Sub("bare/probe")}) {
    SCOPED_TRACE(item);
    ASSERT_EQ(LaunchCode(item), 0);
    errno = 0;
    // waitpid(-1, WNOHANG) fails with ECHILD only when the process has no child at all, so nothing
    // of the launch is left to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);  // not even a zombie to reap

    std::string dir = item.substr(0, item.rfind('/'));
    if (item.find(".app") != std::string::npos) dir = item + "/Contents/MacOS";
    auto probe = WaitForProbe(dir + "/probe.out");
    EXPECT_EQ(probe["session_leader"], "1");
    // A parent other than the test and a new session show the program runs apart from the test
    // process.
    EXPECT_NE(probe["ppid"], std::to_string(getpid()));
    EXPECT_EQ(probe["stdin"], "/dev/null");
    EXPECT_EQ(probe["stdout"], "/dev/null");
    EXPECT_EQ(probe["stderr"], "/dev/null");
    // The probe leaves out the descriptor of its own listing, so "0,1,2" means only the standard
    // three are open.
    EXPECT_EQ(probe["fds"], "0,1,2");
    EXPECT_EQ(probe["SigBlk"], "0000000000000000");
    // Signals 32 and 33 are glibc's own, which posix_spawn leaves ignored.
    uint64_t ignored = std::stoull(probe["SigIgn"], nullptr, 16) & ~(3ull << 31);
    // Signal n is bit n-1 of the mask, so 3ull << 31 clears bits 31 and 32, signals 32 and 33; any
    // other ignored signal fails here.
    EXPECT_EQ(ignored, 0u) << probe["SigIgn"];
    EXPECT_EQ(probe["cwd"], "/");
  }
  close(leaked);
}

}  // namespace
