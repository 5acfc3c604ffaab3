// The real DustvaneHelper as a child of a test, and its debug log (its
// standard error, where every debug log line is written too).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent_test {

class AgentProcess {
 public:
  // Starts program with no arguments, with this process's environment
  // changed by env (a value of nullopt removes the variable), standard
  // input from /dev/null and standard output and error appended to
  // log_path, or, when output_fd is not -1, on output_fd. Every signal
  // starts at its default disposition, except those in ignored, which start
  // ignored as a caller that ignores them hands them down. Aborts the test
  // program when it cannot be started.
  AgentProcess(const std::string& program, const std::string& log_path,
               const std::map<std::string, std::optional<std::string>>& env = {},
               int output_fd = -1, const std::vector<int>& ignored = {});
  // Kills the program if it still runs, and reaps it.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it still runs (not yet ended).
  bool Running();
  // Sends sig and waits for the end (10 s at most, then SIGKILL). Gives the
  // wait status.
  int Stop(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts program with args as a child (no shell, signals reset, standard
// streams on /dev/null). -1 when it cannot be started.
pid_t SpawnChild(const std::vector<std::string>& argv);
// Kills a child with SIGKILL and reaps it.
void KillChild(pid_t pid);

// The lines of a log file, in order.
std::vector<std::string> LogLines(const std::string& path);
// Waits (polling, at most timeout_ms) until the log holds at least count
// lines equal to line. True when they came.
bool WaitForLine(const std::string& path, const std::string& line, int count = 1,
                 int timeout_ms = 30000);
// Waits until the log holds at least count lines.
bool WaitForLineCount(const std::string& path, size_t count, int timeout_ms = 30000);

// A minute that a test can schedule and safely reach: the present local
// minute when at least margin_seconds of it remain, else the next one.
struct Minute {
  int day_of_week;     // 1 = Sunday .. 7 = Saturday
  double time_of_day;  // hour * 3600 + minute * 60: the stored time
  time_t start, end;   // its bounds, as Unix times
};
Minute SchedulableMinute(int margin_seconds = 15);
// Sleeps until the Unix time t has passed.
void SleepUntil(time_t t);

}  // namespace agent_test
