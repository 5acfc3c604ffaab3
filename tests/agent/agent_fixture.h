// The in-process fixture of the agent's tests: a temporary HOME whose
// Library holds the preference file, the fake Env (clock, debug log,
// message boxes, process list, Applications folder) and no session bus.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine.h"
#include "agent/timer_check_time.h"
#include "prefs/core_preferences_modified.h"
#include "prefs/local_preferences.h"
#include "tests/agent/plist_file.h"
#include "tests/support/agent_test_util.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace agent_test {

// A program for a bundle: a shell script that appends a line to the file
// "launched" next to itself each time it starts.
inline const char* kRecordingProgram = "#!/bin/sh\necho started >> \"${0%/*}/launched\"\n";

// Local seconds (Date scale) of a moment in the week of 2026-12-13, a
// Sunday: day_of_week 1 = Sunday .. 7 = Saturday, as Date.DayOfWeek counts.
inline double WeekAt(int day_of_week, int hour, int minute, int second = 0) {
  return testing_support::LocalSeconds(2026, 12, 12 + day_of_week, hour, minute, second);
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", tmp_.path().c_str(), 1);
    // A bus address where nothing listens: commands find no session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp_.Sub("no-bus")).c_str(), 1);
    env_->user_library = tmp_.Sub("Library");
    env_->applications = tmp_.Sub("System/Applications");
    env_->now = WeekAt(4, 9, 0);
  }

  void TearDown() override {
    Engine::ResetForTesting();
    LocalPreferences::ResetForTesting();
    CorePreferencesModified::ResetForTesting();
  }

  std::string PrefsPath() const {
    return tmp_.Sub(std::string("Library/Preferences/") + DV_DOMAIN + ".plist");
  }

  // Sets values in the preference file, with a modification time of its own
  // so that the next reload takes them up.
  void SetPrefs(const Values& values) {
    std::string error;
    ASSERT_TRUE(SetPlistValues(PrefsPath(), values, &error)) << error;
    ASSERT_TRUE(SetModificationTime(PrefsPath(), 1700000000 + ++writes_));
  }

  // What the agent's Open event does for the store; the log starts empty.
  void LoadPrefs() {
    CorePreferencesModified::Load();
    env_->log.clear();
  }

  // One tick of a timer at the given local moment.
  void TickAt(double local_seconds) {
    env_->now = local_seconds;
    timer_.Event_Action();
  }

  int Count(const std::string& line) {
    int n = 0;
    for (const auto& l : env_->log) n += (l == line);
    return n;
  }
  int Launches() { return Count("Running Dustvane for Scheduled Clean Cleanup"); }

  // Makes an application bundle at path: an Info.plist with identifier, the
  // executable "Dustvane" and the bundle name, and that executable with
  // program as its content (mode 0755).
  void MakeBundle(const std::string& path, const std::string& identifier,
                  const std::string& program = kRecordingProgram,
                  const std::string& name = "Dustvane") {
    WriteInfoPlist(path, InfoPlistXml(identifier, "Dustvane", name));
    if (!program.empty()) MakeProgram(path + "/Contents/MacOS/Dustvane", program);
  }
  static void MakeProgram(const std::string& path, const std::string& content) {
    testing_support::WriteFile(path, content);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  // Waits (10 s at most) until the bundle's program has recorded `starts`
  // starts, and gives the count it saw.
  static int LaunchesOf(const std::string& bundle, int starts) {
    const std::string record = bundle + "/Contents/MacOS/launched";
    int seen = 0;
    for (int i = 0; i < 1000; ++i) {
      std::string text = testing_support::ReadFile(record);
      seen = 0;
      for (char c : text) seen += (c == '\n');
      if (seen >= starts) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  testing_support::TempDir tmp_;
  testing_support::ScopedFakeEnv env_;
  TimerCheckTime timer_;
  int writes_ = 0;
};

}  // namespace agent_test
