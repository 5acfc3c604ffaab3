// The agent's application object, its run loop and its timers. One thread:
// Event_Open and every timer's Event_Action run on the thread that called
// Application::Run.
#pragma once

#include <cstdint>

namespace platform {

class Timer {
 public:
  // A new timer is off (Mode 0) with a Period of 1000 ms and belongs to the
  // run loop of the thread's application.
  Timer();
  virtual ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Milliseconds between ticks.
  int Period() const { return period_ms_; }
  void SetPeriod(int ms);

  // 0: off, no ticks; 2: repeating, one tick per Period. Switching to 2
  // from another mode arms the timer: its next tick is one Period from now.
  int Mode() const { return mode_; }
  void SetMode(int mode);

  // Handler of the timer's Action event, called by the run loop.
  virtual void Event_Action() {}

  // Run-loop bookkeeping: the monotonic time (ns) of the next tick.
  int64_t due_ns() const { return due_ns_; }
  void set_due_ns(int64_t ns) { due_ns_ = ns; }

 private:
  int period_ms_ = 1000;
  int mode_ = 0;
  int64_t due_ns_ = 0;
};

class Application {
 public:
  Application();
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Handler of the Open event: runs once when the run loop starts.
  virtual void Event_Open() {}

  // Fires Event_Open, then sleeps until the next armed timer is due and
  // fires it (taking up a change of the time zone first), until SIGTERM,
  // SIGINT or SIGHUP arrives: those stay blocked meanwhile, and one that
  // arrives during a handler ends the loop as soon as the handler returns,
  // before any further tick. SIGPIPE is ignored and SIGCHLD at its default
  // while it runs, whatever the caller handed down. Returns the exit status,
  // 0, with the caller's signal mask and SIGPIPE and SIGCHLD dispositions
  // restored. Called once, from main.
  int Run();
};

}  // namespace platform
