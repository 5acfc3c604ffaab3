// The POSIX environment: real clock, syslog plus standard error, zenity for
// the message box where a graphical session has it, HOME for the Library
// folder and /proc for the process list.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

#include "platform/date.h"
#include "platform/env.h"
#include "platform/spawn.h"

// The caller's environment, handed to posix_spawn so the dialog program inherits DISPLAY,
// WAYLAND_DISPLAY and the rest.
extern char** environ;

namespace platform {
namespace {

// Uses HOME only when it is absolute, else the real user's home folder from the password database;
// it returns empty when neither gives an absolute path, and UserLibraryPath then reports no
// Library folder.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  // 16384 bytes for the record's strings; when getpwuid_r needs more, it fails and the result is
  // empty.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
      result && result->pw_dir && result->pw_dir[0] == '/')
    return result->pw_dir;
  return "";
}

// Searches each PATH entry in order for a file named name that the user may execute, storing the
// first hit in *found; without PATH it searches /usr/bin, then /bin, and empty entries are
// skipped.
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

// Runs argv (no shell) with the signal dispositions reset and waits for it.
// Returns false when it could not be started.
bool RunAndWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnAttributes attr;
  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);

  pid_t pid;
  // Returns true as soon as the child has run and been reaped, whatever its exit status, so
  // MessageBox falls back to the log only when no dialog could be started.
  if (posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ) != 0)
    return false;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

class PosixEnv : public Env {
 public:
  double NowLocalTotalSeconds() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return LocalTotalSecondsFromUnix(ts.tv_sec, ts.tv_nsec);
  }

  void DebugLog(const std::string& line) override {
    // syslog is opened once, on the first line, tagged with the short program name and the pid.
    if (!log_open_) {
      openlog(program_invocation_short_name, LOG_PID, LOG_USER);
      log_open_ = true;
    }
    // The line is passed as the argument of "%s", so a percent sign in it is printed rather than
    // read as a format.
    syslog(LOG_NOTICE, "%s", line.c_str());
    std::string out = line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    // Writes to standard error until every byte is out, resuming after partial writes and
    // interrupted calls; any other error drops the rest.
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

  void MessageBox(const std::string& text) override {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool graphical = (display && *display) || (wayland && *wayland);
    std::string zenity;
    // With --no-markup the text shows as written; when there is no graphical session, no zenity on
    // PATH, or the start fails, the text goes to the log instead.
    if (graphical && ExecutableOnPath("zenity", &zenity) &&
        RunAndWait({zenity, "--warning", "--no-markup", "--title=Dustvane Helper",
                    "--text=" + text})) {
      return;
    }
    DebugLog(text);
  }

  std::string UserLibraryPath() override {
    std::string home = HomeFolder();
    if (home.empty()) return "";
    // Drops one trailing slash: HOME "/home/u/" gives "/home/u/Library", and HOME "/" gives
    // "/Library".
    if (home.back() == '/') home.pop_back();
    return home + "/Library";
  }

  std::string ApplicationsPath() override { return "/Applications"; }

  // Lists the numeric /proc entries whose folder belongs to the real user, sorted ascending for
  // ProcessMBS; a process that ends before its stat is left out, and an unreadable /proc gives an
  // empty list.
  std::vector<int> ListProcessIds() override {
    std::vector<int> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    uid_t me = getuid();
    while (struct dirent* e = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Skips names that are not wholly a positive decimal number, such as "self".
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
    // readlink does not end the text with a NUL; a result that fills the whole buffer may be cut
    // short, so it is refused.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
    path->assign(buf.data(), static_cast<size_t>(n));
    return true;
  }

 private:
  bool log_open_ = false;
};

}  // namespace

Env* Env::Posix() {
  // Made once on the first call, thread-safely as a function-local static, and never deleted.
  static PosixEnv* env = new PosixEnv;
  return env;
}

}  // namespace platform
