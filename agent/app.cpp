/*
 * Starts the agent: Event_Open loads the preferences that the timer's ticks read, then starts the
 * timer; the destructor releases it.
 */
#include "agent/app.h"

#include "platform/base/env.h"
#include "prefs/core_preferences_modified.h"

App::~App() { tmrCheckTime.reset(); }

void App::Event_Open() {
  platform::System::DebugLog("Dustvane Helper Launched");
  CorePreferencesModified::Load();
  tmrCheckTime = std::make_shared<TimerCheckTime>();
  tmrCheckTime->SetPeriod(1000);
  tmrCheckTime->SetMode(2);
  platform::System::DebugLog("Dustvane Helper Launch Complete");
}
