// The run loop: one thread, timers on CLOCK_MONOTONIC, and the quit
// signals SIGTERM, SIGINT and SIGHUP taken synchronously with sigtimedwait
// while they stay blocked, so that the loop's own system calls per tick are
// its wait and the time-zone check (clock_gettime is served by the vDSO).
// A quit that arrives while a handler works stays pending, and the
// platform's long waits give up on it (platform/base/quit.h).
#include "platform/desktop/application.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/base/date.h"
#include "platform/base/quit.h"

namespace platform {
namespace {

// Every live timer of the process; the run loop fires the armed ones.
std::vector<Timer*>& Timers() {
  static std::vector<Timer*>* timers = new std::vector<Timer*>;
  return *timers;
}

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t PeriodNs(int period_ms) { return static_cast<int64_t>(period_ms) * 1000000; }

// The armed timer due first; null when none is armed.
Timer* NextDue() {
  Timer* next = nullptr;
  for (Timer* t : Timers())
    if (t->Mode() == 2 && (!next || t->due_ns() < next->due_ns())) next = t;
  return next;
}

}  // namespace

Timer::Timer() { Timers().push_back(this); }

Timer::~Timer() {
  auto& timers = Timers();
  timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
}

void Timer::SetPeriod(int ms) {
  period_ms_ = std::max(ms, 1);
  if (mode_ == 2) due_ns_ = MonotonicNs() + PeriodNs(period_ms_);
}

void Timer::SetMode(int mode) {
  if (mode == 2 && mode_ != 2) due_ns_ = MonotonicNs() + PeriodNs(period_ms_);
  mode_ = (mode == 2) ? 2 : 0;
}

Application::Application() = default;
Application::~Application() = default;

int Application::Run() {
  const sigset_t ending = QuitSignals();
  sigset_t old_mask;
  // Blocked for good: they are taken by sigtimedwait, never by a handler.
  pthread_sigmask(SIG_BLOCK, &ending, &old_mask);
  // A reader of standard error that has gone away must not end the
  // program; a child gets every signal back at its default when it starts
  // (platform/base/spawn.h).
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old_pipe);
  // A SIGCHLD that the caller ignores (a disposition that survives exec)
  // would have every child reaped by the kernel, and a launch's waitpid
  // would find none to learn its outcome from.
  struct sigaction by_default = {}, old_child = {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  sigaction(SIGCHLD, &by_default, &old_child);

  Event_Open();

  // Whether the loop has just waited (and so has seen any pending quit).
  bool waited = false;
  for (;;) {
    Timer* next = NextDue();
    int64_t now = MonotonicNs();
    if (next && next->due_ns() <= now) {
      // Straight after the Open event or a tick (one that may have been
      // cut short by a quit), a quit comes before the next tick.
      if (!waited) {
        struct timespec zero = {0, 0};
        if (sigtimedwait(&ending, nullptr, &zero) > 0) break;
      }
      waited = false;
      // The next tick is one period after this one was due, or one period
      // from now when the loop has fallen behind; a handler that switches
      // the timer off and on again re-arms it from its own present.
      int64_t due = next->due_ns() + PeriodNs(next->Period());
      next->set_due_ns(due > now ? due : now + PeriodNs(next->Period()));
      FollowTimeZone();
      next->Event_Action();
      continue;
    }
    struct timespec timeout;
    struct timespec* wait_for = nullptr;
    if (next) {
      int64_t left = next->due_ns() - now;
      timeout.tv_sec = static_cast<time_t>(left / 1000000000);
      timeout.tv_nsec = static_cast<long>(left % 1000000000);
      wait_for = &timeout;
    }
    int sig = sigtimedwait(&ending, nullptr, wait_for);
    if (sig > 0) break;
    // EAGAIN: a timer is due. EINTR: woken for nothing; look again.
    waited = true;
  }

  sigaction(SIGCHLD, &old_child, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return 0;
}

}  // namespace platform
