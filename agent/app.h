// The agent's application object: on the Open event it logs its start,
// loads the preference store and starts the once-a-second schedule timer.
// It has no windows, arguments or settings of its own and never quits by
// itself.
#pragma once

#include <memory>

#include "agent/timer_check_time.h"
#include "platform/desktop/application.h"

class App : public platform::Application {
 public:
  // One App per process, made by main.
  App() = default;
  // Releases the schedule timer.
  ~App() override;

  // Logs "Dustvane Helper Launched", calls CorePreferencesModified::Load,
  // puts a new TimerCheckTime with a Period of 1000 ms in Mode 2 into
  // tmrCheckTime and logs "Dustvane Helper Launch Complete". Tests nothing
  // and raises nothing of its own. Called once by the run loop when it
  // starts.
  void Event_Open() override;

  // The schedule timer; none until Event_Open sets it.
  std::shared_ptr<TimerCheckTime> tmrCheckTime;
};
