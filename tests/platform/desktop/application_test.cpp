#include "platform/desktop/application.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class CountingTimer : public platform::Timer {
 public:
  int ticks = 0;
  int stop_after = 0;
  void Event_Action() override {
    ++ticks;
    // The way the agent's tick runs: off, work, on again.
    SetMode(0);
    SetMode(2);
    if (ticks == stop_after) raise(SIGTERM);
  }
};

class NeverTimer : public platform::Timer {
 public:
  int ticks = 0;
  void Event_Action() override { ++ticks; }
};

class TestApp : public platform::Application {
 public:
  int opens = 0;
  int ticks_at_open = -1;
  CountingTimer* timer = nullptr;
  NeverTimer* off = nullptr;
  void Event_Open() override {
    ++opens;
    ticks_at_open = timer->ticks;
    timer->SetPeriod(5);
    timer->SetMode(2);
    off->SetPeriod(1);  // never switched on
  }
};

TEST(RunLoop, OpensOnceThenTicksUntilSigterm) {
  CountingTimer timer;
  NeverTimer off;
  timer.stop_after = 5;
  TestApp app;
  app.timer = &timer;
  app.off = &off;
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(app.opens, 1);
  EXPECT_EQ(app.ticks_at_open, 0);
  EXPECT_EQ(timer.ticks, 5);
  EXPECT_EQ(off.ticks, 0);
  // The signal mask of the caller is back as it was.
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

// A tick that outlasts its period, as one waiting for a command's answer
// does, and is told to quit meanwhile: the loop ends before the tick that
// is overdue by then.
class LongTimer : public platform::Timer {
 public:
  int ticks = 0;
  void Event_Action() override {
    ++ticks;
    SetMode(0);
    SetMode(2);
    if (ticks > 1) return;
    raise(SIGTERM);
    struct timespec ts = {0, 30 * 1000 * 1000};  // six periods
    nanosleep(&ts, nullptr);
  }
};

// Arms one repeating timer at open.
class OneTimerApp : public platform::Application {
 public:
  OneTimerApp(platform::Timer* timer, int period) : timer_(timer), period_(period) {}
  void Event_Open() override {
    timer_->SetPeriod(period_);
    timer_->SetMode(2);
  }

 private:
  platform::Timer* timer_;
  int period_;
};

TEST(RunLoop, QuitDuringALongTickEndsBeforeTheNextTick) {
  LongTimer timer;
  OneTimerApp app(&timer, 5);
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(timer.ticks, 1);
}

// While the loop runs, a reader of standard error (or any pipe) that has
// gone away gives the writer EPIPE instead of ending the program; the
// caller's disposition is back afterwards.
class PipeTimer : public platform::Timer {
 public:
  ssize_t written = 0;
  int error = 0;
  void Event_Action() override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    close(fds[0]);
    written = write(fds[1], "x", 1);
    error = errno;
    close(fds[1]);
    SetMode(0);
    raise(SIGTERM);
  }
};

TEST(RunLoop, IgnoresSigpipeWhileItRuns) {
  PipeTimer timer;
  OneTimerApp app(&timer, 1);
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(timer.written, -1);
  EXPECT_EQ(timer.error, EPIPE);
  struct sigaction now;
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// With nothing armed the loop sleeps until an ending signal comes from
// outside; each of them ends it with status 0.
class IdleApp : public platform::Application {
 public:
  int ready_fd = -1;
  void Event_Open() override {
    char c = 'o';
    (void)!write(ready_fd, &c, 1);
  }
};

class RunLoopSignal : public testing::TestWithParam<int> {};

TEST_P(RunLoopSignal, EndsTheLoopWithStatusZero) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    IdleApp app;
    app.ready_fd = fds[1];
    _exit(app.Run());
  }
  close(fds[1]);
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  ASSERT_EQ(kill(pid, GetParam()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RunLoopSignal, testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace
