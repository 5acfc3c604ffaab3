/*
 * Starts the test's child processes with posix_spawn, with standard input on /dev/null, standard
 * output and error sent to one place, and descriptors from 3 up closed. AgentProcess owns one such
 * child and keeps its wait status once reaped, so Running, Stop and the destructor wait on it at
 * most once. The log helpers read a file as complete lines and poll it every 20 ms until a count
 * is reached. SchedulableMinute and SleepUntil work on the local wall clock.
 */
#include "tests/agent/agent_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/base/spawn.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace agent_test {
namespace {

// Starts args with env; every signal at its default disposition and an empty
// signal mask, except the signals in ignored, which the child starts with
// ignored (set so in this process around the spawn only, as posix_spawn
// cannot set a disposition other than the default).
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& out_path, int out_fd = -1,
            const std::vector<int>& ignored = {}) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  platform::SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // File actions run in order, so out_fd is duplicated onto 1 before the closefrom below closes
    // it.
    posix_spawn_file_actions_adddup2(actions.get(), out_fd, 1);
  } else if (out_path.empty()) {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // Standard error copies descriptor 1 only after 1 is set up, so both streams reach the same file
  // or descriptor.
  posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  pid_t pid = -1;
  int rc;
  if (ignored.empty()) {
    platform::SpawnAttributes attr;
    rc = posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), envp.data());
  } else {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t set;
    sigfillset(&set);
    for (int sig : ignored) sigdelset(&set, sig);
    posix_spawnattr_setsigdefault(&attr, &set);
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attr, &set);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<struct sigaction> old(ignored.size());
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &ignore, &old[i]);
    rc = posix_spawn(&pid, argv[0], actions.get(), &attr, argv.data(), envp.data());
    // Restores in reverse, so when a signal is listed twice, its first saved disposition, the one
    // from before the spawn, is the one left in place.
    for (size_t i = ignored.size(); i-- > 0;) sigaction(ignored[i], &old[i], nullptr);
    posix_spawnattr_destroy(&attr);
  }
  // posix_spawn gives an error number rather than -1, so any nonzero rc becomes -1 here.
  return rc == 0 ? pid : -1;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

int WaitStatus(pid_t pid, int options, bool* ended) {
  int status = 0;
  pid_t r;
  // Retries when a signal interrupts the wait. With WNOHANG, a result of 0 means the child still
  // runs, so ended is set only when waitpid names pid.
  do r = waitpid(pid, &status, options);
  while (r < 0 && errno == EINTR);
  *ended = (r == pid);
  return status;
}

}  // namespace

AgentProcess::AgentProcess(const std::string& program, const std::string& log_path,
                           const std::map<std::string, std::optional<std::string>>& env,
                           int output_fd, const std::vector<int>& ignored) {
  std::vector<std::string> vars;
  for (const std::string& e : CurrentEnvironment()) {
    // The name is the text before the first '='. An entry with no '=' makes find return npos, so
    // the whole entry becomes the name.
    std::string name = e.substr(0, e.find('='));
    // Every variable named in env is dropped here, whatever its value. A nullopt therefore removes
    // it, and a value replaces it below.
    if (!env.count(name)) vars.push_back(e);
  }
  for (const auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + *value);
  pid_ = Spawn({program}, vars, log_path, output_fd, ignored);
  if (pid_ < 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::abort();
  }
}

AgentProcess::~AgentProcess() {
  // Only an unreaped child is killed, so a Stop done earlier is not repeated.
  if (!reaped_) Stop(SIGKILL);
}

bool AgentProcess::Running() {
  if (reaped_) return false;
  bool ended = false;
  int status = WaitStatus(pid_, WNOHANG, &ended);
  if (ended) {
    reaped_ = true;
    status_ = status;
  }
  return !reaped_;
}

int AgentProcess::Stop(int sig) {
  if (reaped_) return status_;
  kill(pid_, sig);
  // Up to 1000 polls of 10 ms each, which is about 10 s, before the SIGKILL below.
  for (int i = 0; i < 1000 && Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!reaped_) {
    kill(pid_, SIGKILL);
    bool ended = false;
    // After SIGKILL the wait blocks, so the child is always reaped here.
    status_ = WaitStatus(pid_, 0, &ended);
    reaped_ = true;
  }
  return status_;
}

pid_t SpawnChild(const std::vector<std::string>& argv) {
  return Spawn(argv, CurrentEnvironment(), "");
}

void KillChild(pid_t pid) {
  // kill(0) would signal the whole process group and kill(-1) every permitted process, so pids of
  // 0 or less are skipped.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  bool ended = false;
  WaitStatus(pid, 0, &ended);
}

std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = testing_support::ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool WaitForLine(const std::string& path, const std::string& line, int count, int timeout_ms) {
  // waited counts only the sleeps, not the time spent reading the file. With 30000 ms, the log is
  // read up to 1501 times.
  for (int waited = 0;; waited += 20) {
    int seen = 0;
    for (const auto& l : LogLines(path)) seen += (l == line);
    if (seen >= count) return true;
    if (waited >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WaitForLineCount(const std::string& path, size_t count, int timeout_ms) {
  for (int waited = 0;; waited += 20) {
    if (LogLines(path).size() >= count) return true;
    if (waited >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Minute SchedulableMinute(int margin_seconds) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  time_t start = now - local.tm_sec;
  // Example: at 14:30:50, tm_sec is 50 and only 10 s remain, which is fewer than 15, so start
  // moves to 14:31:00.
  if (60 - local.tm_sec < margin_seconds) start += 60;
  // Converts start back to local time, so the weekday, hour and minute describe the chosen minute,
  // even across midnight. tm_wday counts from 0 = Sunday, hence the +1.
  localtime_r(&start, &local);
  return {local.tm_wday + 1, local.tm_hour * 3600.0 + local.tm_min * 60.0, start, start + 60};
}

void SleepUntil(time_t t) {
  while (time(nullptr) < t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace agent_test
