// The real DustvaneHelper end to end: a temporary HOME, a private session
// bus, the stand-in main application, and the real clock. Each test
// schedules a minute that it can safely reach (the present one when at
// least 15 s of it remain after the agent is up, else the next one) and
// polls the agent's log with generous deadlines.
//
// Every test here runs alone (one ctest resource lock): the agent looks for
// Dustvane among all of the user's processes, so a stand-in of one test
// would be found by the agent of another.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/timer_check_time.h"
#include "platform/files/folderitem.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/plist_file.h"
#include "tests/support/standin/standin_support.h"
#include "tests/support/temp_dir.h"

namespace agent_test {
namespace {

const std::string kLaunched = "Dustvane Helper Launched";
const std::string kReloading = "Dustvane Preferences Changed, Reloading..";
const std::string kComplete = "Dustvane Helper Launch Complete";
const std::string kRunning = "Running Dustvane for Scheduled Clean Cleanup";
const std::string kTelling = "Dustvane already running... telling it to execute Quick Cleanup.";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Sub("home");
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    log_ = tmp_.Sub("agent.log");
    record_ = tmp_.Sub("standin.log");
  }

  void TearDown() override {
    if (agent_ && agent_->Running()) {
      int status = agent_->Stop(SIGTERM);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    agent_.reset();
    standin::StopAll(record_);
    bus_.reset();
  }

  std::string PrefsPath() const {
    return home_ + "/Library/Preferences/" + DV_DOMAIN + ".plist";
  }

  void StartBus() { bus_ = std::make_unique<standin::SessionBus>(tmp_.Sub("bus")); }

  // Starts the agent, with the signals in ignored ignored, and waits until
  // its Open event is done.
  void StartAgent(const std::map<std::string, std::optional<std::string>>& env = {},
                  const std::vector<int>& ignored = {}) {
    agent_ = std::make_unique<AgentProcess>(std::string(DV_BIN_DIR) + "/DustvaneHelper", log_, env,
                                            -1, ignored);
    ASSERT_TRUE(WaitForLine(log_, kComplete)) << Log();
  }

  void SetPrefs(const Values& values) {
    std::string error;
    ASSERT_TRUE(SetPlistValues(PrefsPath(), values, &error)) << error;
  }

  // Schedules a reachable minute for its weekday, with the master switch on.
  Minute Schedule(Values more = {}) {
    Minute m = SchedulableMinute();
    const ScheduleDayKeys& day = kScheduleDayKeys[m.day_of_week - 1];
    more["AutoQuickCleanEnabled"] = true;
    more[day.switch_key] = true;
    more[day.time_key] = m.time_of_day;
    SetPrefs(more);
    return m;
  }

  std::string Log() {
    std::string all;
    for (const auto& l : LogLines(log_)) all += "  " + l + "\n";
    return "agent log:\n" + all;
  }

  testing_support::TempDir tmp_;
  std::string home_, log_, record_;
  std::unique_ptr<standin::SessionBus> bus_;
  std::unique_ptr<AgentProcess> agent_;
};

// Not running: at the scheduled minute the agent sets the flag and launches
// the bundle in ~/Applications, which finds the flag true; the log shows
// the launcher's lines and, as the flag's write changed the file, one more
// reload; nothing else happens in that minute.
TEST_F(EndToEnd, NotRunningLaunchesTheBundleWithTheFlagSet) {
  StartBus();
  const std::string app = standin::MakeBundle(home_ + "/Applications", record_);
  StartAgent();
  const Minute m = Schedule();

  ASSERT_TRUE(standin::WaitForRecord(record_, "start ", 90000)) << Log();
  std::vector<pid_t> pids = standin::StartedPids(record_);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(standin::Records(record_).at(0),
            "start pid=" + std::to_string(pids[0]) + " AutoQuickCleanOnNextLaunch=true");
  EXPECT_TRUE(standin::WaitForRecord(record_, "ready"));
  EXPECT_EQ(PlistValueText(PrefsPath(), "AutoQuickCleanOnNextLaunch"), "true");

  const std::vector<std::string> want = {
      kLaunched, kReloading, kComplete, kReloading,
      kRunning, "Found Dustvane: " + app, "Successfully launched Dustvane.",
      kReloading};
  ASSERT_TRUE(WaitForLineCount(log_, want.size())) << Log();
  SleepUntil(m.end + 1);
  EXPECT_EQ(LogLines(log_), want);
  EXPECT_EQ(standin::StartedPids(record_).size(), 1u);

  // The agent told to quit after the launch leaves the launched Dustvane
  // running.
  int status = agent_->Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_FALSE(standin::WaitForRecord(record_, "quit", 0));
}

// Started by a caller that ignores SIGCHLD (a disposition that survives
// exec): the launch is still reported as it went.
TEST_F(EndToEnd, LaunchIsReportedAsItWentWhenStartedWithSigchldIgnored) {
  StartBus();
  const std::string app = standin::MakeBundle(home_ + "/Applications", record_);
  StartAgent({}, {SIGCHLD});
  Schedule();

  ASSERT_TRUE(standin::WaitForRecord(record_, "start ", 90000)) << Log();
  const std::vector<std::string> want = {
      kLaunched, kReloading, kComplete, kReloading,
      kRunning, "Found Dustvane: " + app, "Successfully launched Dustvane.",
      kReloading};
  ASSERT_TRUE(WaitForLineCount(log_, want.size())) << Log();
  EXPECT_EQ(LogLines(log_), want);
  EXPECT_EQ(standin::StartedPids(record_).size(), 1u);
}

// Running: the stand-in receives BeginSweep exactly once in the minute.
TEST_F(EndToEnd, RunningGetsBeginSweepOnceInTheMinute) {
  StartBus();
  const std::string app = standin::MakeBundle(home_ + "/Applications", record_);
  platform::FolderItemPtr item = platform::FolderItem::FromPath(app);
  item->Launch(true);
  ASSERT_EQ(item->LastErrorCode(), 0);
  ASSERT_TRUE(standin::WaitForRecord(record_, "ready"));
  StartAgent();
  const Minute m = Schedule();

  ASSERT_TRUE(standin::WaitForRecord(record_, "action BeginSweep", 90000)) << Log();
  SleepUntil(m.end + 1);
  int sweeps = 0;
  for (const auto& r : standin::Records(record_)) sweeps += (r == "action BeginSweep");
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(LogLines(log_), (std::vector<std::string>{kLaunched, kReloading, kComplete,
                                                      kReloading, kRunning, kTelling}));
  EXPECT_EQ(PlistValueText(PrefsPath(), "AutoQuickCleanOnNextLaunch"), "");
}

// Running but refusing the command: the error code is logged.
TEST_F(EndToEnd, RunningButRefusingLogsTheErrorCode) {
  StartBus();
  standin::BundleOptions refusing;
  refusing.answer = standin::Answer::kRefuse;
  const std::string app = standin::MakeBundle(home_ + "/Applications", record_, refusing);
  platform::FolderItemPtr item = platform::FolderItem::FromPath(app);
  item->Launch(true);
  ASSERT_EQ(item->LastErrorCode(), 0);
  ASSERT_TRUE(standin::WaitForRecord(record_, "ready"));
  StartAgent();
  Schedule();

  ASSERT_TRUE(WaitForLine(log_, "Error talking to Dustvane: -1708", 1, 90000)) << Log();
  EXPECT_TRUE(standin::WaitForRecord(record_, "refused BeginSweep", 0));
  EXPECT_EQ(LogLines(log_), (std::vector<std::string>{kLaunched, kReloading, kComplete, kReloading,
                                                      kRunning, kTelling,
                                                      "Error talking to Dustvane: -1708"}));
}

// No session bus at all while a Dustvane runs (a real program in a bundle
// with the domain's identifier): the failure is logged and the agent keeps
// ticking: it takes up the next change of the preference file.
TEST_F(EndToEnd, NoSessionBusIsLoggedAndTheAgentGoesOn) {
  const std::string app = home_ + "/Applications/Dustvane.app";
  std::filesystem::create_directories(app + "/Contents/MacOS");
  testing_support::WriteFile(app + "/Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>" DV_DOMAIN "</string>"
                             "<key>CFBundleExecutable</key><string>Dustvane</string>"
                             "</dict></plist>\n");
  std::filesystem::copy_file("/bin/sleep", app + "/Contents/MacOS/Dustvane");
  pid_t sleeper = SpawnChild({app + "/Contents/MacOS/Dustvane", "600"});
  ASSERT_GT(sleeper, 0);
  StartAgent({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
              {"XDG_RUNTIME_DIR", tmp_.path()}});
  Schedule();

  EXPECT_TRUE(WaitForLine(log_, "Error talking to Dustvane: -609", 1, 90000)) << Log();
  SetPrefs({{"SomethingElse", true}});
  EXPECT_TRUE(WaitForLine(log_, kReloading, 3)) << Log();
  EXPECT_EQ(LogLines(log_), (std::vector<std::string>{kLaunched, kReloading, kComplete, kReloading,
                                                      kRunning, kTelling,
                                                      "Error talking to Dustvane: -609",
                                                      kReloading}));
  EXPECT_TRUE(agent_->Running());
  KillChild(sleeper);
}

// A preference file that cannot be read, then a stored location of random
// bytes and no application anywhere: each failure ends in its log line and
// the agent goes on.
TEST_F(EndToEnd, BadPreferencesAndLocationAreLoggedAndTheAgentGoesOn) {
  testing_support::WriteFile(PrefsPath(), "this is not a property list");
  StartAgent();
  std::vector<std::string> start = LogLines(log_);
  ASSERT_EQ(start.size(), 4u) << Log();
  EXPECT_EQ(start[0], kLaunched);
  EXPECT_EQ(start[1], kReloading);
  EXPECT_EQ(start[2].rfind("The preferences file " + PrefsPath() + " could not be read", 0), 0u)
      << start[2];
  EXPECT_EQ(start[3], kComplete);

  Schedule({{"AutoQuickCleanLastAppLocation", Data{std::string("\xff\x00~dvloc/1/\x01/..", 15)}}});
  ASSERT_TRUE(WaitForLine(log_, "Dustvane could not be found!", 1, 90000)) << Log();
  // The real Applications folder gives a missing bundle when it exists, so
  // the property is searched twice; else once.
  std::vector<std::string> want = start;
  want.insert(want.end(), {kReloading, kRunning, "Failed to locate the Dustvane executable."});
  if (std::filesystem::is_directory("/Applications"))
    want.push_back("Failed to locate the Dustvane executable.");
  want.push_back("Dustvane could not be found!");
  EXPECT_EQ(LogLines(log_), want);

  SetPrefs({{"SomethingElse", true}});
  EXPECT_TRUE(WaitForLine(log_, kReloading, 3)) << Log();
  EXPECT_TRUE(agent_->Running());
}

// What /proc tells of a process: the CPU time it has used (user and system,
// in clock ticks), how often it has gone to sleep (voluntary context
// switches), and whether it sits in ppoll now.
struct ProcessUsage {
  long ticks = -1;
  long sleeps = -1;
  bool in_ppoll = false;
};
ProcessUsage UsageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessUsage u;
  std::string stat = testing_support::ReadFile(proc + "/stat");
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // From the state (field 3) on: utime and stime are fields 14 and 15.
    if (fields.size() > 12) u.ticks = std::stol(fields[11]) + std::stol(fields[12]);
  }
  u.sleeps = testing_support::ProcStatusValue(pid, "voluntary_ctxt_switches:");
  std::string call = testing_support::ReadFile(proc + "/syscall");
  u.in_ppoll = call.rfind(std::to_string(SYS_ppoll) + " ", 0) == 0;
  return u;
}

// A session bus that does not answer (SessionBus::Pause) while a Dustvane
// runs: the command waits, asleep: over three seconds of the wait each
// agent uses next to no CPU time and does not wake (a timeout given in the
// wrong unit would wake it hundreds of times). Then each quit signal ends
// its agent within a second, with status 0, the command given up (-128).
// Three agents, one for each signal, wait side by side.
TEST_F(EndToEnd, QuitSignalDuringAHungCommandEndsTheAgentAtOnce) {
  const std::string app = home_ + "/Applications/Dustvane.app";
  testing_support::WriteFile(app + "/Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>" DV_DOMAIN "</string>"
                             "<key>CFBundleExecutable</key><string>Dustvane</string>"
                             "</dict></plist>\n");
  std::filesystem::create_directories(app + "/Contents/MacOS");
  std::filesystem::copy_file("/bin/sleep", app + "/Contents/MacOS/Dustvane");
  struct Sleeper {
    pid_t pid;
    ~Sleeper() { KillChild(pid); }
  } sleeper{SpawnChild({app + "/Contents/MacOS/Dustvane", "600"})};
  ASSERT_GT(sleeper.pid, 0);
  StartBus();
  bus_->Pause();

  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::vector<std::unique_ptr<AgentProcess>> agents;
  std::vector<std::string> logs, homes;
  for (int i = 0; i < 3; ++i) {
    homes.push_back(tmp_.Sub("home" + std::to_string(i)));
    logs.push_back(tmp_.Sub("agent" + std::to_string(i) + ".log"));
    agents.push_back(std::make_unique<AgentProcess>(std::string(DV_BIN_DIR) + "/DustvaneHelper",
                                                    logs[i], std::map<std::string, std::optional<std::string>>{
                                                                 {"HOME", homes[i]}}));
  }
  const Minute m = SchedulableMinute(8);
  const ScheduleDayKeys& day = kScheduleDayKeys[m.day_of_week - 1];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitForLine(logs[i], kComplete)) << i;
    std::string error;
    ASSERT_TRUE(SetPlistValues(homes[i] + "/Library/Preferences/" + DV_DOMAIN + ".plist",
                               {{"AutoQuickCleanEnabled", true},
                                {day.switch_key, true},
                                {day.time_key, m.time_of_day}},
                               &error))
        << error;
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitForLine(logs[i], kTelling, 1, 20000)) << i;
  // The wait for the answer is the agent's only ppoll.
  std::vector<ProcessUsage> at_start;
  for (int i = 0; i < 3; ++i) {
    for (int waited = 0; waited < 10000 && !UsageOf(agents[i]->pid()).in_ppoll; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    at_start.push_back(UsageOf(agents[i]->pid()));
    ASSERT_TRUE(at_start[i].in_ppoll) << i;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int i = 0; i < 3; ++i) {
    const ProcessUsage now = UsageOf(agents[i]->pid());
    EXPECT_TRUE(now.in_ppoll) << i;
    EXPECT_LE(now.ticks - at_start[i].ticks, 2) << i;  // 20 ms of CPU time in 3 s at most
    EXPECT_LE(now.sleeps - at_start[i].sleeps, 2) << i;
  }

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(signals[i]);
    const auto start = std::chrono::steady_clock::now();
    int status = agents[i]->Stop(signals[i]);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::vector<std::string> lines = LogLines(logs[i]);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error talking to Dustvane: -128");
  }
}

// The agent ends with status 0 when told to quit, and only then.
TEST_F(EndToEnd, EndsWithStatusZeroOnEachQuitSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    StartAgent();
    EXPECT_TRUE(agent_->Running());
    int status = agent_->Stop(sig);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << " status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    std::filesystem::remove(log_);
  }
}

}  // namespace
}  // namespace agent_test
