#include "platform/desktop/applescript.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/files/folderitem.h"
#include "tests/support/standin/standin_support.h"
#include "tests/support/agent_test_util.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::AppleScriptMBS;
using testing_support::ScopedFakeEnv;
using testing_support::TempDir;

TEST(AppleScriptCompile, AcceptsOnlyTheTellForms) {
  struct Case {
    const char* source;
    bool ok;
  } cases[] = {
      {"      tell application \"Dustvane\"\r      BeginSweep\r      end tell", true},
      {"tell application \"Dustvane\"\nBeginSweep\nend tell\n", true},
      {"tell application \"Dustvane\"\r\n\t BeginSweep \r\n\r\nend   tell \r\n", true},
      {"tell application \"My App\" to BeginSweep", true},
      {"Tell Application \"Dustvane\" To beginSweep\n", true},
      {"tell application \"Dustvane\" BeginSweep end tell", false},  // one line
      {"tell application \"Dustvane\"\rend tell", false},             // no command
      {"tell application \"Dustvane\"\rBeginSweep\rQuit\rend tell", false},
      {"tell application \"Dustvane\"\rBeginSweep", false},
      {"tell application \"Dustvane\"\rBeginSweep\rend tell\rbeep", false},
      {"tell application \"Dustvane\"\rBeginSweep 1\rend tell", false},
      {"tell application \"Dustvane\" to", false},
      {"tell application \"Dustvane\" to BeginSweep now", false},
      {"tell application \"\" to BeginSweep", false},
      {"tell application Dustvane to BeginSweep", false},
      {"tell application \"Dust\nvane\" to BeginSweep", false},
      {"tellapplication \"Dustvane\" to BeginSweep", false},
      {"display dialog \"hi\"", false},
      {"", false},
  };
  ScopedFakeEnv env;  // no processes: a compiled script finds nothing to run
  for (const auto& c : cases) {
    AppleScriptMBS script;
    script.Compile(c.source);
    EXPECT_EQ(script.Lasterror(), c.ok ? 0 : AppleScriptMBS::kSyntaxError) << c.source;
    script.Execute();
    EXPECT_EQ(script.Lasterror(),
              c.ok ? AppleScriptMBS::kNotRunning : AppleScriptMBS::kSyntaxError)
        << c.source;
  }
}

TEST(AppleScriptExecute, NoSessionBus) {
  TempDir tmp;
  agent_test::WriteInfoPlist(tmp.Sub("Dustvane.app"), agent_test::InfoPlistXml("com.example.dv"));
  ScopedFakeEnv env;
  env->pids = {42};
  env->executables = {{42, tmp.Sub("Dustvane.app/Contents/MacOS/Dustvane")}};
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.Sub("no-bus")).c_str(), 1);
  AppleScriptMBS script;
  script.Compile("tell application \"Dustvane\" to BeginSweep");
  script.Execute();
  EXPECT_EQ(script.Lasterror(), AppleScriptMBS::kNoConnection);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A running "Dustvane" (as the process list shows it) and a private bus
// that takes connections and never answers (SessionBus::Pause): a command
// to it waits, unauthenticated.
class FrozenBus : public testing::Test {
 protected:
  void SetUp() override {
    agent_test::WriteInfoPlist(tmp_.Sub("Dustvane.app"),
                               agent_test::InfoPlistXml("com.example.frozen"));
    env_->pids = {42};
    env_->executables = {{42, tmp_.Sub("Dustvane.app/Contents/MacOS/Dustvane")}};
    bus_ = std::make_unique<standin::SessionBus>(tmp_.Sub("bus"));
    bus_->Pause();
  }
  void TearDown() override { AppleScriptMBS::SetTimeLimitForTesting(25000); }

  // Runs the command; gives its code and, in *seconds, how long it took.
  static int Run(double* seconds) {
    AppleScriptMBS script;
    script.Compile("tell application \"Dustvane\" to BeginSweep");
    const auto start = std::chrono::steady_clock::now();
    script.Execute();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return script.Lasterror();
  }

  TempDir tmp_;
  ScopedFakeEnv env_;
  std::unique_ptr<standin::SessionBus> bus_;
};

// The CPU time this thread has used, in microseconds, and the times it has
// gone to sleep (voluntary context switches).
struct ThreadUsage {
  int64_t cpu_usec;
  long sleeps;
};
ThreadUsage UsageOfThisThread() {
  struct rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return {(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000ll + u.ru_utime.tv_usec +
              u.ru_stime.tv_usec,
          u.ru_nvcsw};
}

// The whole command, connecting included, ends with -1712 when its 25
// seconds run out. The wait sleeps: it costs next to no CPU time and wakes
// only a few times (the bus's and the quit signals' descriptors stay
// quiet), so a timeout given in the wrong unit, which would wake it
// thousands of times, shows.
TEST_F(FrozenBus, GivesUpAfterTwentyFiveSecondsWithoutSpinning) {
  double seconds = 0;
  const ThreadUsage before = UsageOfThisThread();
  EXPECT_EQ(Run(&seconds), AppleScriptMBS::kTimeout);
  const ThreadUsage after = UsageOfThisThread();
  EXPECT_GE(seconds, 25.0);
  EXPECT_LT(seconds, 27.0);
  EXPECT_LT(after.cpu_usec - before.cpu_usec, 50 * 1000);
  EXPECT_LE(after.sleeps - before.sleeps, 10);
}

// Each quit signal ends the wait at once and stays pending for the run
// loop, which keeps them blocked.
TEST_F(FrozenBus, QuitSignalEndsTheWaitAtOnce) {
  sigset_t quit, old_mask;
  sigemptyset(&quit);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit, sig);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    pthread_sigmask(SIG_BLOCK, &quit, &old_mask);
    const pid_t me = getpid();
    pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
      struct timespec ts = {0, 300 * 1000 * 1000};
      nanosleep(&ts, nullptr);
      kill(me, sig);
      _exit(0);
    }
    double seconds = 0;
    EXPECT_EQ(Run(&seconds), AppleScriptMBS::kCancelled);
    EXPECT_GE(seconds, 0.25);
    EXPECT_LT(seconds, 1.3);
    waitpid(sender, nullptr, 0);
    struct timespec zero = {0, 0};
    EXPECT_EQ(sigtimedwait(&quit, nullptr, &zero), sig);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
}

// A stand-in started the way the agent starts it, on a private session bus,
// under a name and domain of this test process's own so that tests running
// side by side never find each other's stand-ins.
class AppleScriptBus : public testing::Test {
 protected:
  void SetUp() override {
    name_ = "PlatformStandin" + std::to_string(getpid());
    domain_ = "com.dustvane.test.p" + std::to_string(getpid());
    bus_ = std::make_unique<standin::SessionBus>(tmp_.Sub("bus"));
    record_ = tmp_.Sub("standin.log");
  }
  void TearDown() override {
    AppleScriptMBS::SetTimeLimitForTesting(25000);
    standin::StopAll(record_);
    bus_.reset();
  }

  std::string StartStandin(standin::Answer answer = standin::Answer::kReply) {
    std::string app = standin::MakeBundle(tmp_.Sub("Applications"), record_,
                                          {.answer = answer, .domain = domain_, .name = name_, .error = ""});
    platform::FolderItemPtr item = platform::FolderItem::FromPath(app);
    item->Launch(true);
    EXPECT_EQ(item->LastErrorCode(), 0);
    EXPECT_TRUE(standin::WaitForRecord(record_, "ready"));
    return app;
  }

  int Run(const std::string& source) {
    AppleScriptMBS script;
    script.Compile(source);
    script.Execute();
    return script.Lasterror();
  }

  std::string Tell(const std::string& command) {
    return "      tell application \"" + name_ + "\"\r      " + command + "\r      end tell";
  }

  TempDir tmp_;
  std::string name_, domain_, record_;
  std::unique_ptr<standin::SessionBus> bus_;
};

TEST_F(AppleScriptBus, DeliversTheCommandOnce) {
  // The stand-in reports the flag it finds in its domain under HOME.
  setenv("HOME", tmp_.Sub("home").c_str(), 1);
  testing_support::WriteFile(
      tmp_.Sub("home/Library/Preferences/" + domain_ + ".plist"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>AutoQuickCleanOnNextLaunch</key><true/></dict></plist>\n");
  StartStandin();
  EXPECT_EQ(Run(Tell("BeginSweep")), 0);
  EXPECT_EQ(Run("tell application \"" + name_ + "\" to Other"), 0);
  standin::StopAll(record_);
  std::vector<std::string> want = {
      "start pid=" + std::to_string(standin::StartedPids(record_).at(0)) +
          " AutoQuickCleanOnNextLaunch=true",
      "ready", "action BeginSweep", "action Other", "quit"};
  EXPECT_EQ(standin::Records(record_), want);
}

TEST_F(AppleScriptBus, FindsTheApplicationByItsBundleName) {
  std::string app = StartStandin();
  // The bundle folder no longer carries the name; CFBundleName still does.
  std::filesystem::rename(app, tmp_.Sub("Applications/Renamed.app"));
  EXPECT_EQ(Run(Tell("BeginSweep")), 0);
  EXPECT_TRUE(standin::WaitForRecord(record_, "action BeginSweep", 0));
}

TEST_F(AppleScriptBus, RefusedCommandIsAnApplicationError) {
  StartStandin(standin::Answer::kRefuse);
  EXPECT_EQ(Run(Tell("BeginSweep")), AppleScriptMBS::kAppError);
  EXPECT_TRUE(standin::WaitForRecord(record_, "refused BeginSweep", 0));
}

// Whatever error Dustvane answers with is its own: the names that the bus
// daemon or sd-bus use for a missing name, a lost connection or a timeout
// give -600, -609 or -1712 only when the bus says them (the cases above
// and below), never when the application does.
TEST_F(AppleScriptBus, EveryErrorTheApplicationSendsIsAnApplicationError) {
  const char* names[] = {
      "org.freedesktop.DBus.Error.Timeout",
      "org.freedesktop.DBus.Error.TimedOut",
      "org.freedesktop.DBus.Error.ServiceUnknown",
      "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.NoReply",
      "org.freedesktop.DBus.Error.Disconnected",
      "org.freedesktop.DBus.Error.NoServer",
      "org.freedesktop.DBus.Error.AccessDenied",
      "org.freedesktop.DBus.Error.Failed",
      "org.freedesktop.DBus.Local.Error",
      "com.dustvane.Standin.Error.Refused",
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    // A stand-in of its own for each name, with its own record.
    const std::string record = tmp_.Sub("refusing" + std::to_string(i) + ".log");
    std::string app = standin::MakeBundle(
        tmp_.Sub("Refusing" + std::to_string(i)), record,
        {.answer = standin::Answer::kRefuse, .domain = domain_, .name = name_, .error = names[i]});
    platform::FolderItemPtr item = platform::FolderItem::FromPath(app);
    item->Launch(true);
    EXPECT_EQ(item->LastErrorCode(), 0);
    EXPECT_TRUE(standin::WaitForRecord(record, "ready"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(Tell("BeginSweep")), AppleScriptMBS::kAppError);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_TRUE(standin::WaitForRecord(record, "refused BeginSweep", 0));
    standin::StopAll(record);
  }
}

TEST_F(AppleScriptBus, NotRunningOrNameWithoutOwner) {
  std::string app = standin::MakeBundle(tmp_.Sub("Applications"), record_,
                                        {.domain = domain_, .name = name_, .error = ""});
  EXPECT_EQ(Run(Tell("BeginSweep")), AppleScriptMBS::kNotRunning);  // never started

  StartStandin();
  // It runs, but its bundle now names an identifier that nobody owns.
  agent_test::WriteInfoPlist(app, agent_test::InfoPlistXml(domain_ + ".Other", name_, name_));
  EXPECT_EQ(Run(Tell("BeginSweep")), AppleScriptMBS::kNotRunning);
}

// An application that ends while the command waits for its answer: the
// connection to it is gone, at once, as for a broken connection.
TEST_F(AppleScriptBus, ApplicationEndingWithoutAnAnswerIsABrokenConnection) {
  StartStandin(standin::Answer::kEndUnanswered);
  EXPECT_EQ(Run(Tell("BeginSweep")), AppleScriptMBS::kNoConnection);
  EXPECT_TRUE(standin::WaitForRecord(record_, "ended BeginSweep", 0));
}

// The bus ending while the application holds the command: the connection
// broke. The bus is stopped once the stand-in has the command.
TEST_F(AppleScriptBus, BusEndingMidCommandIsABrokenConnection) {
  StartStandin(standin::Answer::kHold);
  std::thread stopper([this] {
    if (standin::WaitForRecord(record_, "held BeginSweep")) bus_->Stop();
  });
  EXPECT_EQ(Run(Tell("BeginSweep")), AppleScriptMBS::kNoConnection);
  stopper.join();
  EXPECT_TRUE(standin::WaitForRecord(record_, "held BeginSweep", 0));
}

// A bus that stops answering while the stand-in serves: the command runs
// out of time (here a shortened limit), and once the bus answers again, the
// next command is delivered.
TEST_F(AppleScriptBus, FrozenBusRunsOutOfTimeThenWorksAgain) {
  StartStandin();
  bus_->Pause();
  AppleScriptMBS::SetTimeLimitForTesting(1500);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(Tell("BeginSweep")), AppleScriptMBS::kTimeout);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 2.5);
  bus_->Resume();
  AppleScriptMBS::SetTimeLimitForTesting(25000);
  EXPECT_EQ(Run(Tell("BeginSweep")), 0);
  EXPECT_TRUE(standin::WaitForRecord(record_, "action BeginSweep", 0));
}

// No stand-in outlives the bus of the test that started it.
TEST_F(AppleScriptBus, StandinEndsWithItsBus) {
  StartStandin();
  bus_->Stop();
  EXPECT_TRUE(standin::WaitForRecord(record_, "quit"));
}

}  // namespace
