// The schedule timer: once a tick it lets the preference store take up a
// changed preference file, reads today's switch and, when it is on, today's
// time, and starts the main application's quick clean in the scheduled
// minute, at most once per calendar minute of local time.
#pragma once

#include <array>

#include "platform/desktop/application.h"
#include "platform/base/date.h"

// The switch key and the time key of one weekday.
struct ScheduleDayKeys {
  int day_of_week;  // Date.DayOfWeek: 1 = Sunday .. 7 = Saturday
  const char* switch_key;
  const char* time_key;
};

// The seven weekdays' keys, in DayOfWeek order.
extern const std::array<ScheduleDayKeys, 7> kScheduleDayKeys;

class TimerCheckTime : public platform::Timer {
 public:
  // One tick: Mode 0, LocalPreferences::Reload, Mode 2; then, by the present
  // weekday, reads that day's switch and, when it is true, that day's time
  // (none when absent) and hands it to CheckForLaunch. Called by the run
  // loop (or a test) on the agent's thread, after
  // CorePreferencesModified::Load. Raises nothing of its own.
  void Event_Action() override;

  // The launch decision for the day's scheduled time (none: nothing to do).
  // Launches through Engine::LaunchOrRunDustvane when the present hour and
  // minute equal the scheduled ones, no launch was recorded in this very
  // minute (year, month, day, hour, minute) and AutoQuickCleanEnabled is
  // true; records the present in Engine::LastDustvaneLaunch first. Called
  // by Event_Action only.
  static void CheckForLaunch(const platform::DatePtr& scheduled);
};
