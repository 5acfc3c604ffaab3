// The real DustvaneHelper against what its surroundings do to it: a reader
// of its standard error that goes away, a quit signal while its message box
// is open, and a change of the system's time zone while it runs.
//
// No test here starts or leaves a process that carries the preference
// domain, so these run beside every other test.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/timer_check_time.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/plist_file.h"
#include "tests/support/temp_dir.h"

namespace agent_test {
namespace {

const std::string kComplete = "Dustvane Helper Launch Complete";
const std::string kRunning = "Running Dustvane for Scheduled Clean Cleanup";

class Surroundings : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Sub("home");
    std::filesystem::create_directories(home_);
    log_ = tmp_.Sub("agent.log");
  }

  std::string PrefsPath() const { return home_ + "/Library/Preferences/" + DV_DOMAIN + ".plist"; }

  void SetPrefs(const Values& values) {
    std::string error;
    ASSERT_TRUE(SetPlistValues(PrefsPath(), values, &error)) << error;
  }

  // The agent's environment: the test's HOME, no session bus, and more.
  std::map<std::string, std::optional<std::string>> Env(
      std::map<std::string, std::optional<std::string>> more = {}) {
    more["HOME"] = home_;
    more["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp_.Sub("no-bus");
    return more;
  }

  // A zenity on a PATH of the test's own (nothing else is on it, so that no
  // real zenity can open a window): a shell script that appends its pid to
  // "boxes" and then runs body.
  std::string MakeZenity(const std::string& body) {
    const std::string bin = tmp_.Sub("bin");
    testing_support::WriteFile(bin + "/zenity", "#!/bin/sh\nPATH=/usr/bin:/bin\necho $$ >> '" +
                                                    tmp_.Sub("boxes") + "'\n" + body + "\n");
    EXPECT_EQ(chmod((bin + "/zenity").c_str(), 0755), 0);
    return bin;
  }
  std::vector<std::string> Boxes() { return LogLines(tmp_.Sub("boxes")); }

  // Every day's switch holds a date, which converts to no boolean: each
  // tick opens the conversion message box.
  void UnconvertibleSwitches() {
    Values prefs;
    for (const ScheduleDayKeys& day : kScheduleDayKeys) prefs[day.switch_key] = PlistDate{0};
    SetPrefs(prefs);
  }

  std::string Log() {
    std::string all;
    for (const auto& l : LogLines(log_)) all += "  " + l + "\n";
    return "agent log:\n" + all;
  }

  testing_support::TempDir tmp_;
  std::string home_, log_;
};

// Reads fd until a line equal to line has come (10 s at most).
bool ReadUntilLine(int fd, const std::string& line) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find(line + "\n") != std::string::npos) return true;
  }
  return false;
}

// `DustvaneHelper 2>&1 | head -3`: once the reader has gone, every log line
// meets a broken pipe. The agent goes on: each tick still opens its message
// box, whose text (the box cannot be shown here) goes to that same broken
// pipe, tick after tick.
TEST_F(Surroundings, ReaderOfItsStandardErrorGoingAwayChangesNothing) {
  const std::string bin = MakeZenity("echo 'Gtk-WARNING **: cannot open display: :dv' >&2; exit 1");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  AgentProcess agent(std::string(DV_BIN_DIR) + "/DustvaneHelper", "",
                     Env({{"PATH", bin}, {"DISPLAY", ":dv"}}), fds[1]);
  close(fds[1]);
  ASSERT_TRUE(ReadUntilLine(fds[0], kComplete));
  close(fds[0]);

  UnconvertibleSwitches();  // the next tick logs the reload, then the box's text
  for (int i = 0; i < 500 && Boxes().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(Boxes().size(), 3u) << "ticks go on after the writes that failed";
  ASSERT_TRUE(agent.Running());
  int status = agent.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A quit signal while the message box is open: the agent closes the box
// (its process ends) and ends with status 0 within a second.
class QuitWithBoxOpen : public Surroundings, public ::testing::WithParamInterface<int> {};

TEST_P(QuitWithBoxOpen, ClosesTheBoxAndEnds) {
  const std::string bin = MakeZenity("exec sleep 600");
  UnconvertibleSwitches();
  AgentProcess agent(std::string(DV_BIN_DIR) + "/DustvaneHelper", log_,
                     Env({{"PATH", bin}, {"DISPLAY", ":dv"}}));
  for (int i = 0; i < 1000 && Boxes().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Boxes().size(), 1u) << Log();
  const pid_t box = std::atoi(Boxes()[0].c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto start = std::chrono::steady_clock::now();
  int status = agent.Stop(GetParam());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(kill(box, 0), -1) << "the box's process is gone";
  EXPECT_EQ(Boxes().size(), 1u) << "no second box";
  // The box was seen, so its text is not logged.
  for (const auto& line : LogLines(log_)) EXPECT_EQ(line.find("Failed to convert"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitWithBoxOpen, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Sets TZ in this process (and tzset) while it lives.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The system's zone changes while the agent runs: /etc/localtime, in a
// mount namespace of this test's own, is UTC when the agent starts and
// becomes India's (UTC+05:30) later. The schedule holds the present minute
// of India's clock, so the agent launches once it follows the new zone,
// and not before.
TEST_F(Surroundings, FollowsAChangeOfTheTimeZone) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  struct stat st;
  if (stat("/etc/localtime", &st) != 0) GTEST_SKIP() << "no /etc/localtime to cover";
  const std::string utc = tmp_.Sub("UTC"), india = tmp_.Sub("Kolkata");
  std::filesystem::copy_file("/usr/share/zoneinfo/Etc/UTC", utc);
  std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Kolkata", india);

  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount(utc.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    int mounts = 1;
    ~Unmount() {
      while (mounts-- > 0) umount2("/etc/localtime", MNT_DETACH);
    }
  } unmount;

  Minute m;
  {
    ScopedZone zone(":" + india);
    m = SchedulableMinute(10);
  }
  const ScheduleDayKeys& day = kScheduleDayKeys[m.day_of_week - 1];
  SetPrefs({{"AutoQuickCleanEnabled", true}, {day.switch_key, true}, {day.time_key, m.time_of_day}});
  AgentProcess agent(std::string(DV_BIN_DIR) + "/DustvaneHelper", log_, Env({{"TZ", std::nullopt}}));
  ASSERT_TRUE(WaitForLine(log_, kComplete, 1, 10000)) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(WaitForLine(log_, kRunning, 1, 0)) << "launched in UTC\n" << Log();

  ASSERT_EQ(mount(india.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr), 0);
  ++unmount.mounts;
  EXPECT_TRUE(WaitForLine(log_, kRunning, 1, 30000)) << Log();
  EXPECT_LE(time(nullptr), m.end) << "within the scheduled minute";
  int status = agent.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace agent_test
