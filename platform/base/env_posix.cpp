// The POSIX environment: real clock, syslog plus standard error, zenity for
// the message box where a graphical session has it (the log otherwise),
// HOME for the Library folder and /proc for the process list.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/date.h"
#include "platform/base/env.h"
#include "platform/base/quit.h"
#include "platform/base/spawn.h"

extern char** environ;

namespace platform {
namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
      result && result->pw_dir && result->pw_dir[0] == '/')
    return result->pw_dir;
  return "";
}

bool ExecutableOnPath(const std::string& name, std::string* found) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) {
        *found = candidate;
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

// The message box's program: what became of it.
enum class Box {
  kClosed,     // shown, and closed by the user
  kNotShown,   // could not be started, or could not show the box
  kQuitFirst,  // closed by us: a quit signal came while it was open
};

// What the box program wrote on its standard error (the first 4 KiB;
// the rest is read and dropped so that it never blocks on a full pipe).
void ReadErrors(int fd, std::string* errors) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t room = errors->size() < 4096 ? 4096 - errors->size() : 0;
    errors->append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

// Reaps child pid, waiting up to ms milliseconds for its end (watched on
// pidfd, or every 10 ms where there is none); true when it ended, with its
// wait status in *status.
bool ReapWithin(pid_t pid, int pidfd, int ms, int* status) {
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (waited >= ms) return false;
    struct pollfd p = {pidfd, POLLIN, 0};
    poll(&p, pidfd >= 0 ? 1 : 0, 10);
  }
}

// Runs argv (no shell, signals at their defaults, standard input from
// /dev/null, standard error read here) and waits for it to end, or for a
// quit signal, whichever comes first; on a quit it ends the program
// (SIGTERM, SIGKILL 0.5 s later) and reaps it.
Box RunBox(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return Box::kNotShown;
  SpawnAttributes attr;
  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), err[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ);
  close(err[1]);
  if (rc != 0) {
    close(err[0]);
    return Box::kNotShown;
  }
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  // Its end shows on a pidfd (or, where there is none, within 50 ms).
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int quit_fd = OpenQuitSignalFd();

  std::string errors;
  int status = 0;
  bool ended = false, quit = false;
  bool reading = true;
  while (!ended && !quit) {
    struct pollfd fds[3] = {{pidfd, POLLIN, 0}, {quit_fd, POLLIN, 0}, {reading ? err[0] : -1, POLLIN, 0}};
    int n = poll(fds, 3, pidfd >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) break;
    if (fds[2].revents) {
      ReadErrors(err[0], &errors);
      if (fds[2].revents & (POLLHUP | POLLERR) && !(fds[2].revents & POLLIN)) reading = false;
    }
    if (fds[1].revents & POLLIN) quit = true;
    else ended = ReapWithin(pid, -1, 0, &status);
  }
  if (!ended) {
    kill(pid, SIGTERM);
    if (!ReapWithin(pid, pidfd, 500, &status)) {
      kill(pid, SIGKILL);
      ReapWithin(pid, pidfd, 60000, &status);
    }
  }
  ReadErrors(err[0], &errors);
  close(err[0]);
  if (pidfd >= 0) close(pidfd);
  if (quit_fd >= 0) close(quit_fd);
  if (quit) return Box::kQuitFirst;
  // zenity: 0 OK, 1 closed otherwise; 1 too, with this message from GTK,
  // when it could not open the display; anything else is an error.
  if (!WIFEXITED(status)) return Box::kNotShown;
  int code = WEXITSTATUS(status);
  if (code == 0) return Box::kClosed;
  if (code == 1 && errors.find("cannot open display") == std::string::npos) return Box::kClosed;
  return Box::kNotShown;
}

class PosixEnv : public Env {
 public:
  double NowLocalTotalSeconds() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return LocalTotalSecondsFromUnix(ts.tv_sec, ts.tv_nsec);
  }

  void DebugLog(const std::string& line) override {
    if (!log_open_) {
      openlog(program_invocation_short_name, LOG_PID, LOG_USER);
      log_open_ = true;
    }
    syslog(LOG_NOTICE, "%s", line.c_str());
    std::string out = line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  // The box is zenity's, where a graphical session has zenity. Whenever no
  // box can be shown (no display, no zenity, zenity failing or unable to
  // open the display), or a quit is already pending, it says so (false) and
  // the caller logs the text. A quit that comes while the box is open closes
  // it.
  bool MessageBox(const std::string& text) override {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool graphical = (display && *display) || (wayland && *wayland);
    std::string zenity;
    if (graphical && !QuitPending() && ExecutableOnPath("zenity", &zenity) &&
        RunBox({zenity, "--warning", "--no-markup", "--title=Dustvane Helper",
                "--text=" + text}) != Box::kNotShown) {
      return true;
    }
    return false;
  }

  std::string UserLibraryPath() override {
    std::string home = HomeFolder();
    if (home.empty()) return "";
    if (home.back() == '/') home.pop_back();
    return home + "/Library";
  }

  std::string ApplicationsPath() override { return "/Applications"; }

  std::vector<int> ListProcessIds() override {
    std::vector<int> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    uid_t me = getuid();
    while (struct dirent* e = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*e->d_name == '\0' || *end != '\0' || pid <= 0) continue;
      struct stat st;
      std::string p = std::string("/proc/") + e->d_name;
      if (stat(p.c_str(), &st) != 0 || st.st_uid != me) continue;
      pids.push_back(static_cast<int>(pid));
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  bool ProcessExecutable(int pid, std::string* path) override {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(4096);
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
    path->assign(buf.data(), static_cast<size_t>(n));
    return true;
  }

 private:
  bool log_open_ = false;
};

}  // namespace

Env* Env::Posix() {
  static PosixEnv* env = new PosixEnv;
  return env;
}

}  // namespace platform
