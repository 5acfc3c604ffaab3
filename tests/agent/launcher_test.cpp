// The launcher: the search for the main application, its cache, the launch
// and the command to a running instance, with their exact log lines.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/applescript.h"
#include "tests/agent/agent_fixture.h"

namespace agent_test {
namespace {

const std::string kRunning = "Running Dustvane for Scheduled Clean Cleanup";
const std::string kTelling = "Dustvane already running... telling it to execute Quick Cleanup.";
const std::string kNotLocated = "Failed to locate the Dustvane executable.";
const std::string kNotFound = "Dustvane could not be found!";
const std::string kLaunched = "Successfully launched Dustvane.";

// Where the tests put things, below the temporary HOME:
//   A  Stored/Dustvane.app            named by the stored location
//   B  Applications/Dustvane Test.app ~/Applications, the domain's bundle
//   C  System/Applications/Dustvane.app  the Applications folder; another
//      identifier, so only the search by name finds it
enum class Stored { kNone, kPathA, kUrlA, kSavedA, kMissing, kRandomBytes, kString, kEmpty, kPlainFile };
enum class Apps { kNoFolder, kEmptyFolder, kBundle };
enum class BrokenC { kNo, kNoExecutable, kNoInfoPlist, kInfoNotPlist, kNotExecutable, kNotAProgram };

struct Road {
  const char* name;
  Stored stored;
  bool home_bundle;  // B
  Apps apps;         // C
  BrokenC broken;
  std::vector<std::string> log;  // after kRunning; {A} {B} {C} {F} stand for the paths
  char launched;                 // 'A', 'B', 'C' or 0
  bool flag_written;
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

const Road kRoads[] = {
    {"StoredPath", Stored::kPathA, true, Apps::kBundle, BrokenC::kNo,
     {"Found Dustvane: {A}", kLaunched}, 'A', true},
    {"StoredFileUrl", Stored::kUrlA, true, Apps::kBundle, BrokenC::kNo,
     {"Found Dustvane: {A}", kLaunched}, 'A', true},
    {"StoredSavedLocation", Stored::kSavedA, true, Apps::kBundle, BrokenC::kNo,
     {"Found Dustvane: {A}", kLaunched}, 'A', true},
    {"StoredLocationMissingLaunchServicesFinds", Stored::kMissing, true, Apps::kBundle, BrokenC::kNo,
     {"Found Dustvane: {B}", kLaunched}, 'B', true},
    {"StoredRandomBytesLaunchServicesFinds", Stored::kRandomBytes, true, Apps::kBundle, BrokenC::kNo,
     {"Found Dustvane: {B}", kLaunched}, 'B', true},
    {"StoredStringIsNoLocation", Stored::kString, false, Apps::kBundle, BrokenC::kNo,
     {"Found Dustvane: {C}", kLaunched}, 'C', true},
    {"StoredEmptyData", Stored::kEmpty, false, Apps::kBundle, BrokenC::kNo,
     {"Found Dustvane: {C}", kLaunched}, 'C', true},
    {"ApplicationsFolderByNameWhateverItsIdentifier", Stored::kNone, false, Apps::kBundle, BrokenC::kNo,
     {"Found Dustvane: {C}", kLaunched}, 'C', true},
    // The Applications folder gives the missing bundle's item, so the second
    // read of the property searches and logs again.
    {"NotInstalled", Stored::kNone, false, Apps::kEmptyFolder, BrokenC::kNo,
     {kNotLocated, kNotLocated, kNotFound}, 0, false},
    {"NotInstalledNoApplicationsFolder", Stored::kRandomBytes, false, Apps::kNoFolder, BrokenC::kNo,
     {kNotLocated, kNotFound}, 0, false},
    // Any existing item is taken; the launch decides.
    {"StoredPlainFile", Stored::kPlainFile, true, Apps::kBundle, BrokenC::kNo,
     {"Found Dustvane: {F}", "Failed to Launch Dustvane error code: -10827."}, 0, true},
    {"BundleWithoutExecutable", Stored::kNone, false, Apps::kBundle, BrokenC::kNoExecutable,
     {"Found Dustvane: {C}", "Failed to Launch Dustvane error code: -10827."}, 0, true},
    {"BundleWithoutInfoPlist", Stored::kNone, false, Apps::kBundle, BrokenC::kNoInfoPlist,
     {"Found Dustvane: {C}", "Failed to Launch Dustvane error code: -10827."}, 0, true},
    {"InfoPlistNotAPropertyList", Stored::kNone, false, Apps::kBundle, BrokenC::kInfoNotPlist,
     {"Found Dustvane: {C}", "Failed to Launch Dustvane error code: -10827."}, 0, true},
    {"ExecutableWithoutExecuteRight", Stored::kNone, false, Apps::kBundle, BrokenC::kNotExecutable,
     {"Found Dustvane: {C}", "Failed to Launch Dustvane error code: -10827."}, 0, true},
    {"ExecutableThatCannotStart", Stored::kNone, false, Apps::kBundle, BrokenC::kNotAProgram,
     {"Found Dustvane: {C}", "Failed to Launch Dustvane error code: -10810."}, 0, true},
};

class LauncherTest : public AgentTest {
 protected:
  std::string A() { return tmp_.Sub("Stored/Dustvane.app"); }
  std::string B() { return tmp_.Sub("Applications/Dustvane Test.app"); }
  std::string C() { return tmp_.Sub("System/Applications/Dustvane.app"); }
  std::string F() { return tmp_.Sub("Stored/notes.txt"); }

  std::string Expand(std::string line) {
    const std::pair<std::string, std::string> names[] = {
        {"{A}", A()}, {"{B}", B()}, {"{C}", C()}, {"{F}", F()}};
    for (const auto& [token, path] : names) {
      size_t at = line.find(token);
      if (at != std::string::npos) line.replace(at, token.size(), path);
    }
    return line;
  }

  static Value StoredValue(Stored stored, const std::string& a, const std::string& f,
                           const std::string& missing) {
    switch (stored) {
      case Stored::kPathA: return Data{a};
      case Stored::kUrlA: return Data{"file://" + a};
      case Stored::kSavedA: return Data{platform::FolderItem::FromPath(a)->GetSaveInfo()};
      case Stored::kMissing: return Data{missing};
      case Stored::kRandomBytes:
        return Data{std::string("\x8f\x00\xfe~dvloc/1/\xc3\x28\n\r/..//\xff\x01", 22)};
      case Stored::kString: return a;  // a path, but not as raw data
      case Stored::kEmpty: return Data{""};
      case Stored::kPlainFile: return Data{f};
      case Stored::kNone: break;
    }
    return false;
  }

  void SetUpRoad(const Road& r) {
    MakeBundle(A(), DV_DOMAIN);
    testing_support::WriteFile(F(), "not an application\n");
    if (r.home_bundle) MakeBundle(B(), DV_DOMAIN);
    if (r.apps != Apps::kNoFolder)
      std::filesystem::create_directories(tmp_.Sub("System/Applications"));
    if (r.apps == Apps::kBundle) MakeBrokenC(r.broken);
    Values prefs = {{"AutoQuickCleanEnabled", true}};
    if (r.stored != Stored::kNone)
      prefs["AutoQuickCleanLastAppLocation"] =
          StoredValue(r.stored, A(), F(), tmp_.Sub("Gone/Dustvane.app"));
    SetPrefs(prefs);
    LoadPrefs();
  }

  void MakeBrokenC(BrokenC broken) {
    const std::string info = InfoPlistXml("com.example.Other", "Dustvane");
    const std::string program = C() + "/Contents/MacOS/Dustvane";
    switch (broken) {
      case BrokenC::kNo: MakeBundle(C(), "com.example.Other"); break;
      case BrokenC::kNoExecutable: WriteInfoPlist(C(), info); break;
      case BrokenC::kNoInfoPlist: MakeProgram(program, kRecordingProgram); break;
      case BrokenC::kInfoNotPlist:
        WriteInfoPlist(C(), "<plist><dict><key>CFBundleExecutable");
        MakeProgram(program, kRecordingProgram);
        break;
      case BrokenC::kNotExecutable:
        WriteInfoPlist(C(), info);
        testing_support::WriteFile(program, kRecordingProgram);
        break;
      case BrokenC::kNotAProgram:
        WriteInfoPlist(C(), info);
        MakeProgram(program, std::string("\x7f" "ELF but not really", 19));
        break;
    }
  }

  std::string Flag() { return PlistValueText(PrefsPath(), "AutoQuickCleanOnNextLaunch"); }
  static bool Started(const std::string& bundle) {
    return std::filesystem::exists(bundle + "/Contents/MacOS/launched");
  }
};

class RoadTest : public LauncherTest, public ::testing::WithParamInterface<Road> {};

TEST_P(RoadTest, LogsTakesAndLaunches) {
  const Road& r = GetParam();
  SetUpRoad(r);
  Engine::LaunchOrRunDustvane();

  std::vector<std::string> want = {kRunning};
  for (const auto& line : r.log) want.push_back(Expand(line));
  EXPECT_EQ(env_->log, want);
  EXPECT_EQ(Flag(), r.flag_written ? "true" : "");
  if (r.launched) {
    const std::string bundle = r.launched == 'A' ? A() : r.launched == 'B' ? B() : C();
    EXPECT_EQ(LaunchesOf(bundle, 1), 1);
  }
  const std::pair<char, std::string> bundles[] = {{'A', A()}, {'B', B()}, {'C', C()}};
  for (const auto& [letter, bundle] : bundles) {
    if (letter == r.launched) continue;
    EXPECT_FALSE(Started(bundle)) << bundle;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, RoadTest, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

// A location once found is taken again, without a search or a log line, as
// long as it exists: a new stored location changes nothing meanwhile.
TEST_F(LauncherTest, CachedLocationIsTakenAgainWhileItExists) {
  SetUpRoad({"", Stored::kPathA, true, Apps::kBundle, BrokenC::kNo, {}, 'A', true});
  Engine::LaunchOrRunDustvane();
  ASSERT_EQ(LaunchesOf(A(), 1), 1);
  SetPrefs({{"AutoQuickCleanLastAppLocation", Data{B()}}});
  LocalPreferences::Reload();
  env_->log.clear();

  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(env_->log, (std::vector<std::string>{kRunning, kLaunched}));
  EXPECT_EQ(LaunchesOf(A(), 2), 2);
  EXPECT_FALSE(Started(B()));
}

// A cached bundle that has gone since is searched for afresh.
TEST_F(LauncherTest, CachedBundleGoneIsSearchedAgain) {
  SetUpRoad({"", Stored::kPathA, true, Apps::kBundle, BrokenC::kNo, {}, 'A', true});
  Engine::LaunchOrRunDustvane();
  ASSERT_EQ(LaunchesOf(A(), 1), 1);
  std::filesystem::rename(A(), tmp_.Sub("Stored/Moved.app"));
  env_->log.clear();

  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(env_->log, (std::vector<std::string>{kRunning, "Found Dustvane: " + B(), kLaunched}));
  EXPECT_EQ(LaunchesOf(B(), 1), 1);
  ASSERT_TRUE(Engine::mDustvaneAppFile);
  EXPECT_EQ(Engine::mDustvaneAppFile->UnixpathMBS(), B());
}

// A search that finds nothing keeps what it found, the missing bundle in
// the Applications folder or none, and the next read searches again.
TEST_F(LauncherTest, MissingOutcomeIsKeptAndSearchedAgain) {
  SetUpRoad({"", Stored::kNone, false, Apps::kEmptyFolder, BrokenC::kNo, {}, 0, false});
  Engine::LaunchOrRunDustvane();
  ASSERT_TRUE(Engine::mDustvaneAppFile);
  EXPECT_EQ(Engine::mDustvaneAppFile->UnixpathMBS(), C());
  EXPECT_FALSE(Engine::mDustvaneAppFile->Exists());

  // Installed since: the kept item now exists and is taken without a search.
  MakeBundle(C(), "com.example.Other");
  env_->log.clear();
  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(env_->log, (std::vector<std::string>{kRunning, kLaunched}));
  EXPECT_EQ(LaunchesOf(C(), 1), 1);

  std::filesystem::remove_all(tmp_.Sub("System"));
  env_->log.clear();
  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(env_->log, (std::vector<std::string>{kRunning, kNotLocated, kNotFound}));
  EXPECT_FALSE(Engine::mDustvaneAppFile);
}

// The flag is in the file, true, when the program is started: the
// launcher's platform tells the test the moment it starts the program.
TEST_F(LauncherTest, FlagIsWrittenBeforeTheProgramStarts) {
  SetUpRoad({"", Stored::kPathA, false, Apps::kEmptyFolder, BrokenC::kNo, {}, 'A', true});
  std::vector<std::string> at_start;
  env_->on_launching = [&](const std::string& program) {
    at_start.push_back(program + " " + Flag());
  };
  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(at_start, std::vector<std::string>{A() + "/Contents/MacOS/Dustvane true"});
  EXPECT_EQ(LaunchesOf(A(), 1), 1);
}

// A program that another user could have put there is not started; the
// launch fails with its own code, after the flag was written.
TEST_F(LauncherTest, ProgramOthersCanWriteIsRefused) {
  SetUpRoad({"", Stored::kPathA, false, Apps::kEmptyFolder, BrokenC::kNo, {}, 0, true});
  ASSERT_EQ(chmod((A() + "/Contents/MacOS").c_str(), 0777), 0);
  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(env_->log, (std::vector<std::string>{kRunning, "Found Dustvane: " + A(),
                                                 "Failed to Launch Dustvane error code: -10826."}));
  EXPECT_EQ(Flag(), "true");
  EXPECT_FALSE(Started(A()));
}

TEST_F(LauncherTest, ProgramOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  SetUpRoad({"", Stored::kPathA, false, Apps::kEmptyFolder, BrokenC::kNo, {}, 0, true});
  ASSERT_EQ(chown((A() + "/Contents/MacOS/Dustvane").c_str(), 1001, 1001), 0);
  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(env_->log, (std::vector<std::string>{kRunning, "Found Dustvane: " + A(),
                                                 "Failed to Launch Dustvane error code: -10826."}));
  EXPECT_FALSE(Started(A()));
}

// A quit that is pending when the launch would begin (it came during the
// search, say) leaves neither the flag nor a new process; the signal stays
// for the run loop.
TEST_F(LauncherTest, QuitPendingBeforeTheLaunchLaunchesNothing) {
  SetUpRoad({"", Stored::kPathA, false, Apps::kEmptyFolder, BrokenC::kNo, {}, 0, false});
  sigset_t quit, old_mask;
  sigemptyset(&quit);
  sigaddset(&quit, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit, &old_mask);
  raise(SIGHUP);
  Engine::LaunchOrRunDustvane();
  struct timespec zero = {0, 0};
  EXPECT_EQ(sigtimedwait(&quit, nullptr, &zero), SIGHUP);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_EQ(env_->log, (std::vector<std::string>{kRunning, "Found Dustvane: " + A()}));
  EXPECT_EQ(Flag(), "");
  usleep(100 * 1000);
  EXPECT_FALSE(Started(A()));
}

// A failed launch leaves the flag written; it is never cleared.
TEST_F(LauncherTest, FlagStaysTrueAfterAFailedLaunch) {
  SetUpRoad({"", Stored::kNone, false, Apps::kBundle, BrokenC::kNoExecutable, {}, 0, true});
  SetPrefs({{"AutoQuickCleanOnNextLaunch", false}});
  LocalPreferences::Reload();
  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(Flag(), "true");
  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(Flag(), "true");
}

// A running instance: the processes before it and how the walk meets them.
enum class Proc { kDustvane, kDustvaneUpperCaseId, kOther, kPlain, kEnded };

struct RunningCase {
  const char* name;
  std::vector<Proc> procs;
  bool running;
  // Processes the walk looks at. When it finds Dustvane, the command channel
  // then looks for the application by name and stops at the same process,
  // so twice as many are asked about in all.
  int examined;
};

void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }

const RunningCase kRunningCases[] = {
    {"FirstProcessMatches", {Proc::kDustvane, Proc::kOther, Proc::kDustvane}, true, 1},
    {"AfterOthersAndAnEndedOne", {Proc::kEnded, Proc::kPlain, Proc::kOther, Proc::kDustvane, Proc::kDustvane}, true, 4},
    {"IdentifierInOtherLetterCase", {Proc::kDustvaneUpperCaseId}, true, 1},
    {"NoneMatches", {Proc::kOther, Proc::kEnded, Proc::kPlain}, false, 3},
    {"NoProcessesAtAll", {}, false, 0},
};

class RunningTest : public LauncherTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(RunningTest, WalksToTheFirstMatchAndSendsTheCommandOnce) {
  const RunningCase& c = GetParam();
  SetUpRoad({"", Stored::kNone, false, Apps::kEmptyFolder, BrokenC::kNo, {}, 0, false});
  MakeBundle(tmp_.Sub("Run/Dustvane.app"), DV_DOMAIN);
  MakeBundle(tmp_.Sub("Run/Upper.app"), "COM.DUSTVANE.DUSTVANE");
  MakeBundle(tmp_.Sub("Run/Other.app"), "com.example.Other", kRecordingProgram, "Other");
  int pid = 100;
  for (Proc p : c.procs) {
    ++pid;
    env_->pids.push_back(pid);
    switch (p) {
      case Proc::kDustvane: env_->executables[pid] = tmp_.Sub("Run/Dustvane.app/Contents/MacOS/Dustvane"); break;
      case Proc::kDustvaneUpperCaseId: env_->executables[pid] = tmp_.Sub("Run/Upper.app/Contents/MacOS/Dustvane"); break;
      case Proc::kOther: env_->executables[pid] = tmp_.Sub("Run/Other.app/Contents/MacOS/Dustvane"); break;
      case Proc::kPlain: env_->executables[pid] = "/usr/bin/true"; break;
      case Proc::kEnded: break;
    }
  }
  if (!c.running) {
    Engine::LaunchOrRunDustvane();
    EXPECT_EQ(env_->log, (std::vector<std::string>{kRunning, kNotLocated, kNotLocated, kNotFound}));
    EXPECT_EQ(env_->executable_queries, c.examined);
    return;
  }
  // No session bus at all: neither an address nor a runtime folder's bus.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  Engine::LaunchOrRunDustvane();
  EXPECT_EQ(env_->log, (std::vector<std::string>{
                           kRunning, kTelling,
                           "Error talking to Dustvane: " +
                               std::to_string(platform::AppleScriptMBS::kNoConnection)}));
  EXPECT_EQ(env_->executable_queries, 2 * c.examined);
  // Nothing of the not-running road: no search, no flag.
  EXPECT_FALSE(Engine::mDustvaneAppFile);
  EXPECT_EQ(Flag(), "");
}

INSTANTIATE_TEST_SUITE_P(Walks, RunningTest, ::testing::ValuesIn(kRunningCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The command as the running application receives it: the tell block with
// carriage returns only, nothing after "end tell", and a script that the
// command channel accepts.
TEST(CommandScript, IsTheTellBlockWithCarriageReturns) {
  const std::string want =
      std::string(6, ' ') + "tell application \"Dustvane\"" + '\x0d' + std::string(6, ' ') +
      "BeginSweep" + '\x0d' + std::string(6, ' ') + "end tell";
  EXPECT_EQ(Engine::kCommandScript, want);
  platform::AppleScriptMBS script;
  script.Compile(Engine::kCommandScript);
  EXPECT_NE(script.Lasterror(), platform::AppleScriptMBS::kSyntaxError);
}

}  // namespace
}  // namespace agent_test
