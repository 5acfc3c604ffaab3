#include "tests/support/standin/standin_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/base/spawn.h"
#include "tests/support/temp_dir.h"

// Handed to posix_spawnp, so children inherit the current environment, including the
// DBUS_SESSION_BUS_ADDRESS a SessionBus has set.
extern char** environ;

namespace standin {
namespace {

// Aborts instead of throwing, so a setup failure ends the test program at once, after its message
// reaches stderr.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "standin support: %s\n", what.c_str());
  std::abort();
}

void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  // On EINTR nanosleep writes the time still left into ts, so the loop sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

pid_t Spawn(const std::vector<std::string>& args, int stdout_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  platform::SpawnFileActions actions;
  // The pipe ends are O_CLOEXEC, so the child keeps only its dup'd fd 1, and the parent sees EOF
  // once every copy of the write end is closed.
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, 1);
  platform::SpawnAttributes attr;
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up in PATH; any nonzero rc becomes -1.
  int rc = posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ);
  return rc == 0 ? pid : -1;
}

// Gives the raw wait status: 0 only for a normal exit with code 0. Gives -1 when waitpid fails for
// a reason other than EINTR.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// For example, want "start pid=" ends in '=', so it matches "start pid=42 ..." by prefix, while
// "ready" must equal the whole line.
bool Matches(const std::string& have, const std::string& want) {
  if (!want.empty() && (want.back() == ' ' || want.back() == '='))
    return have.compare(0, want.size(), want) == 0;
  return have == want;
}

}  // namespace

SessionBus::SessionBus(const std::string& folder) {
  // The result is ignored, so an existing folder is fine.
  mkdir(folder.c_str(), 0700);
  socket_ = folder + "/socket";
  std::string config = folder + "/session.conf";
  testing_support::WriteFile(
      config,
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:path=" + socket_ + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  // --print-address makes the daemon write its address to fds[1], which becomes its stdout.
  pid_ = Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"}, fds[1]);
  // The parent's copy of the write end is closed, so the read below ends with 0 if the daemon
  // exits without printing.
  close(fds[1]);
  if (pid_ < 0) Fail("cannot start dbus-daemon");
  // The daemon prints its address once it listens.
  std::string line;
  char c;
  ssize_t n;
  // Reads one byte at a time and stops at the first newline, since the daemon keeps its stdout
  // open.
  while ((n = read(fds[0], &c, 1)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || c == '\n') break;
    line.push_back(c);
  }
  close(fds[0]);
  if (line.empty()) {
    // Stops the daemon before aborting, so it does not outlive the test program.
    Stop();
    Fail("dbus-daemon gave no address");
  }
  address_ = line;
  // The earlier value is saved before it is overwritten, so the destructor can restore it, or
  // unset the variable when there was none.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    had_old_address_ = true;
    old_address_ = old;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  Stop();
  if (had_old_address_)
    setenv("DBUS_SESSION_BUS_ADDRESS", old_address_.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void SessionBus::Stop() {
  if (silent_ >= 0) close(silent_);
  silent_ = -1;
  // The pid check makes a second call, such as the destructor after an explicit Stop, do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Wait(pid_);
  pid_ = -1;
}

// The daemon's socket is kept under a second name while paused; the
// silent listener is bound under a third and then renamed over the
// address's path, so that a client always finds one of the two there.
void SessionBus::Pause() {
  // Returns when there is no daemon or the bus is already paused, so pauses do not stack.
  if (pid_ <= 0 || silent_ >= 0) return;
  const std::string kept = socket_ + ".daemon", silent = socket_ + ".silent";
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path is fixed-size, and addr was zeroed, so a path that fits keeps its terminating zero.
  if (silent.size() >= sizeof addr.sun_path) Fail("socket path too long: " + silent);
  silent.copy(addr.sun_path, silent.size());
  // Removes a leftover from an earlier pause, since bind fails on an existing path.
  unlink(silent.c_str());
  silent_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Never accepted: each connection waits in the backlog, its
  // authentication sent and never read.
  if (silent_ < 0 || bind(silent_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(silent_, SOMAXCONN) != 0)
    Fail("cannot listen on " + silent);
  // link fails if kept exists, hence the unlink. The daemon's socket stays reachable as kept, and
  // the rename replaces socket_ in one step.
  unlink(kept.c_str());
  if (link(socket_.c_str(), kept.c_str()) != 0 || rename(silent.c_str(), socket_.c_str()) != 0)
    Fail("cannot put the silent listener at " + socket_);
}

void SessionBus::Resume() {
  if (silent_ < 0) return;
  // Moves the daemon's socket back over the path in one step. Closing silent_ then drops the
  // connections waiting in its backlog.
  if (rename((socket_ + ".daemon").c_str(), socket_.c_str()) != 0)
    Fail("cannot put the daemon back at " + socket_);
  close(silent_);
  silent_ = -1;
}

std::string MakeBundle(const std::string& folder, const std::string& record,
                       const BundleOptions& options) {
  // An empty domain becomes DV_STANDIN_DOMAIN. The error name follows --refuse only when one is
  // given.
  std::vector<std::string> args = {DV_STANDIN_PROGRAM, "--make-bundle", folder, "--record", record,
                                   "--domain",
                                   options.domain.empty() ? DV_STANDIN_DOMAIN : options.domain,
                                   "--name", options.name};
  switch (options.answer) {
    case Answer::kReply:
      break;
    case Answer::kRefuse:
      args.push_back("--refuse");
      if (!options.error.empty()) args.push_back(options.error);
      break;
    case Answer::kEndUnanswered:
      args.push_back("--end-unanswered");
      break;
    case Answer::kHold:
      args.push_back("--hold");
      break;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  pid_t pid = Spawn(args, fds[1]);
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  // Reads until EOF, which comes when the child exits. Its output is the bundle path, and the
  // trailing newline is dropped below.
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // A failed spawn gives pid -1, so status -1 leads to Fail.
  int status = pid > 0 ? Wait(pid) : -1;
  if (status != 0 || out.empty()) Fail("cannot make the stand-in bundle in " + folder);
  if (out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> Records(const std::string& record) {
  std::vector<std::string> lines;
  // ReadFile gives an empty string for a missing file, so there are no lines.
  std::istringstream in(testing_support::ReadFile(record));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitForRecord(const std::string& record, const std::string& line, int timeout_ms) {
  // Each round rereads the whole file. The timeout counts sleep steps, not elapsed time: 20000 ms
  // means up to 2001 reads.
  for (int waited = 0;; waited += 10) {
    for (const auto& have : Records(record))
      if (Matches(have, line)) return true;
    if (waited >= timeout_ms) return false;
    SleepMs(10);
  }
}

std::vector<pid_t> StartedPids(const std::string& record) {
  std::vector<pid_t> pids;
  for (const auto& line : Records(record)) {
    // "start pid=" is 10 characters; atoi stops at the space after the digits.
    if (line.rfind("start pid=", 0) == 0) pids.push_back(std::atoi(line.c_str() + 10));
  }
  return pids;
}

void StopAll(const std::string& record) {
  std::vector<pid_t> pids = StartedPids(record);
  auto quits = [&] {
    size_t n = 0;
    for (const auto& line : Records(record)) n += line == "quit" || line.rfind("error ", 0) == 0;
    return n;
  };
  if (quits() >= pids.size()) return;
  for (pid_t pid : pids) {
    // Only a process that still runs from a bundle (not a reused pid).
    char exe[4096];
    // Only a pid whose executable lies inside a bundle is signalled. A pid reused by another
    // program is skipped, and a pid that is gone fails readlink.
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)).find(".app/Contents/MacOS/") !=
                     std::string::npos)
      kill(pid, SIGTERM);
  }
  for (int waited = 0; waited < 10000; waited += 10) {
    bool alive = false;
    // kill with signal 0 only tests whether the pid still exists.
    for (pid_t pid : pids) alive = alive || kill(pid, 0) == 0;
    if (!alive || quits() >= pids.size()) return;
    SleepMs(10);
  }
}

}  // namespace standin
