/*
 * Each tick reloads preferences, finds today's switch and time keys, and hands the time to
 * CheckForLaunch, which launches the quick clean once in that minute.
 */
#include "agent/timer_check_time.h"

#include "agent/engine.h"
#include "prefs/core_preferences_modified.h"
#include "prefs/local_preferences.h"

const std::array<ScheduleDayKeys, 7> kScheduleDayKeys = {{
    {1, "AutoQuickCleanDaySunday", "AutoQuickCleanDaySundayTime"},
    {2, "AutoQuickCleanDayMonday", "AutoQuickCleanDayMondayTime"},
    {3, "AutoQuickCleanDayTuesday", "AutoQuickCleanDayTuesdayTime"},
    {4, "AutoQuickCleanDayWednesday", "AutoQuickCleanDayWednesdayTime"},
    {5, "AutoQuickCleanDayThursday", "AutoQuickCleanDayThursdayTime"},
    {6, "AutoQuickCleanDayFriday", "AutoQuickCleanDayFridayTime"},
    {7, "AutoQuickCleanDaySaturday", "AutoQuickCleanDaySaturdayTime"},
}};

void TimerCheckTime::Event_Action() {
  SetMode(0);
  LocalPreferences::Reload();
  SetMode(2);

  const int day_of_week = platform::NewDate()->DayOfWeek();
  for (const ScheduleDayKeys& day : kScheduleDayKeys) {
    // A weekday of -1 (an unreadable date) matches no entry, so the tick does nothing.
    if (day.day_of_week != day_of_week) continue;
    if (!CorePreferencesModified::GetPrefsBoolValue(day.switch_key)) return;
    CheckForLaunch(CorePreferencesModified::GetPrefsDateValue(day.time_key, nullptr));
    return;
  }
}

void TimerCheckTime::CheckForLaunch(const platform::DatePtr& scheduled) {
  if (!scheduled) return;
  // A reading of the clock of its own: the weekday came from the tick's.
  const platform::DatePtr now = platform::NewDate();
  // Only hour and minute are compared, so a stored time of 52200 (14:30) matches 14:30 on any day;
  // the stored date itself is ignored.
  if (scheduled->Hour() != now->Hour()) return;
  if (scheduled->Minute() != now->Minute()) return;

  const platform::DatePtr& last = Engine::LastDustvaneLaunch;
  // At about 60 ticks per minute, this match down to the minute lets only the first tick in it
  // launch.
  if (last && last->Year() == now->Year() && last->Month() == now->Month() &&
      last->Day() == now->Day() && last->Hour() == now->Hour() &&
      last->Minute() == now->Minute())
    return;

  if (!CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled")) return;

  // Recorded before the launch, so a failing launch is not retried within the same minute.
  Engine::LastDustvaneLaunch = platform::NewDate(now);
  Engine::LaunchOrRunDustvane();
}
