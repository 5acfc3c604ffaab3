// FolderItem::Launch: opens an application bundle or an executable file as
// a program of its own, detached from the caller.
//
// The program is started through a short-lived forked intermediate that
// calls posix_spawn and exits at once with its result; the caller reaps the
// intermediate straight away, so the program is re-parented to init (or the
// session's subreaper) and is never left as a zombie of the caller, with no
// SIGCHLD handling and no polling. glibc's posix_spawn returns only once the
// program has been executed (or has failed to be), so the intermediate's
// exit status tells whether the start succeeded.
//
// Only a program that no other user could have put there, or could swap
// for another, is started. The rule:
//  1. The executable's path (for a bundle, Contents/MacOS/<CFBundleExecutable>)
//     is resolved once, every link on it followed (realpath). A link anywhere
//     on the way is fine; only what it resolves to counts.
//  2. The resolved path is walked from "/" by descriptors, each part opened
//     relative to the folder before it (O_PATH, no link followed), and each
//     item met is checked with fstat:
//     - it must belong to the current (effective) user or root;
//     - it must be writable by no group and no other user, except a folder
//       with the sticky bit (as /tmp), which others may write to: there
//       nobody but its owner and the owner of an entry can rename or remove
//       that entry, and the entry below it on the path belongs to the user
//       or root by the first point;
//     - a link met on the walk (the path changed since it was resolved) is
//       followed as the kernel would, its target walked and checked the
//       same way; the link itself must belong to the user or root;
//     - the last item must be a regular file, which is then opened for
//       reading, from the folder checked before it.
//  3. When that file starts with "#!", the interpreter named there (as the
//     kernel reads the line: its first 256 bytes; a relative name from "/",
//     the program's working folder) is walked and checked by step 2 as
//     written, links included, since the kernel resolves it itself at the
//     start; and so on for an interpreter that is itself a script, as far
//     as the kernel follows (five interpreters). What such an interpreter
//     goes on to open (a program that /usr/bin/env looks up on PATH, shared
//     libraries) is outside the check. A file that cannot be read cannot be
//     checked, and is refused.
//  4. The resolved path is started. Every folder and link on the way to it
//     and to its interpreters being the user's or root's and closed to
//     others (or sticky, with an entry of the user or root below), no other
//     user can rename, replace or redirect anything along them, so what
//     runs is what was checked.
// The program is started by its path rather than through a descriptor
// (/proc/self/fd/N or execveat): a script's interpreter opens its script
// by the path it is given, after every close-on-exec descriptor is gone.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/bundle.h"
#include "platform/base/env.h"
#include "platform/files/folderitem.h"
#include "platform/base/spawn.h"

extern char** environ;

namespace platform {
namespace {

constexpr int kNoSuchItem = -43;
constexpr int kNoExecutable = -10827;
constexpr int kStartFailed = -10810;
constexpr int kNotTrusted = -10826;

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// The absolute path that path names with every link followed; empty when
// it cannot be resolved (a part is missing or cannot be searched).
std::string Resolved(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return "";
  std::string out = resolved;
  free(resolved);
  return out;
}

// A descriptor closed with the object.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool OwnedByUserOrRoot(const struct stat& st) {
  return st.st_uid == geteuid() || st.st_uid == 0;
}

// Whether an item met on the walk passes the rule at the top of this file:
// the user's or root's, and writable by no group and no other user unless
// it is a sticky folder (or a link, whose own mode means nothing).
bool TrustedItem(const struct stat& st) {
  if (!OwnedByUserOrRoot(st)) return false;
  if (S_ISLNK(st.st_mode)) return true;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_write || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

// The kernel's limit on links followed in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

enum class Walk { kTrusted, kNotTrusted, kMissing };

// Walks path as the kernel resolves it for a program started with working
// folder "/" (a relative path starts there), by descriptors from "/": each
// part opened relative to the folder before it without following a link,
// ".." going back to the folder before, a link followed by walking its
// target from its folder (or "/"). Every item met, folders, links and the
// file, must pass TrustedItem, and the last one must be a regular file.
// kTrusted with *file that file opened for reading; kNotTrusted when an
// item fails the rule, the file cannot be read, or there are more than
// kMaxLinks links; kMissing when a part is not there (or not a folder
// where one is needed).
Walk OpenTrusted(const std::string& path, Descriptor* file) {
  std::vector<Descriptor> folders;  // from "/" to the present folder
  auto from_root = [&folders]() {
    folders.clear();
    folders.emplace_back(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    return folders.back().get() >= 0 && fstat(folders.back().get(), &st) == 0 &&
           S_ISDIR(st.st_mode) && TrustedItem(st);
  };
  if (!from_root()) return Walk::kNotTrusted;
  std::string rest = path;  // what is left to walk, from the present folder
  int links = 0;
  for (;;) {
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) return Walk::kMissing;  // ends on a folder
    const size_t end = std::min(rest.find('/', start), rest.size());
    const std::string part = rest.substr(start, end - start);
    rest.erase(0, end);
    if (part == ".") continue;
    if (part == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    Descriptor next(openat(folders.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (next.get() < 0) return errno == ENOENT ? Walk::kMissing : Walk::kNotTrusted;
    if (fstat(next.get(), &st) != 0) return Walk::kNotTrusted;
    if (!TrustedItem(st)) return Walk::kNotTrusted;
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Walk::kNotTrusted;
      char target[PATH_MAX];
      const ssize_t n = readlinkat(next.get(), "", target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return Walk::kNotTrusted;
      rest = std::string(target, static_cast<size_t>(n)) + rest;
      if (target[0] == '/' && !from_root()) return Walk::kNotTrusted;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (last) return Walk::kMissing;  // a folder where the file should be
      folders.push_back(std::move(next));
      continue;
    }
    if (!last) return Walk::kMissing;  // a file halfway
    if (!S_ISREG(st.st_mode)) return Walk::kNotTrusted;
    // Opened again for reading, from the same folder: the same file, or
    // nothing (someone who may write that folder is the user or root).
    Descriptor readable(openat(folders.back().get(), part.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat again;
    if (readable.get() < 0 || fstat(readable.get(), &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino)
      return Walk::kNotTrusted;
    *file = std::move(readable);
    return Walk::kTrusted;
  }
}

// What the kernel reads of a file to start it: its first 256 bytes
// (BINPRM_BUF_SIZE), the rest zero.
constexpr size_t kFirstBytes = 256;

enum class FirstLine { kNoScript, kInterpreter, kNotRunnable, kUnreadable };

// The interpreter that the "#!" line of the file open at fd names, read as
// the kernel reads it (fs/binfmt_script.c): from the first 256 bytes, the
// name after "#!" and any spaces or tabs, up to a space, tab, NUL or the
// line's end. kNoScript when the file does not start with "#!";
// kNotRunnable when the kernel would refuse the line (no name, or no line
// end and no space or tab after the name within the 256 bytes, so that the
// name may be cut short); kUnreadable when reading fails.
FirstLine ReadInterpreter(int fd, std::string* interpreter) {
  char buf[kFirstBytes] = {};
  size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t n = pread(fd, buf + have, sizeof buf - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FirstLine::kUnreadable;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have < 2 || buf[0] != '#' || buf[1] != '!') return FirstLine::kNoScript;
  auto space_or_tab = [](char c) { return c == ' ' || c == '\t'; };
  const char* const buf_end = buf + sizeof buf;
  const char* line_end = static_cast<const char*>(memchr(buf, '\n', sizeof buf));
  const char* name = buf + 2;
  while (name < buf_end && space_or_tab(*name)) ++name;
  if (!line_end) {
    // The kernel then wants a space, tab or NUL after the name's start.
    const char* p = name;
    while (p < buf_end && !space_or_tab(*p) && *p != '\0') ++p;
    if (name == buf_end || p == buf_end) return FirstLine::kNotRunnable;
    line_end = buf_end;
  }
  if (name >= line_end) return FirstLine::kNotRunnable;
  const char* name_end = name;
  while (name_end < line_end && !space_or_tab(*name_end) && *name_end != '\0') ++name_end;
  if (name_end == name) return FirstLine::kNotRunnable;
  interpreter->assign(name, name_end);
  return FirstLine::kInterpreter;
}

// How many interpreters the kernel follows, each a script naming the next,
// before it gives up (ELOOP).
constexpr int kMaxInterpreters = 5;

// Checks program (resolved) and the chain of interpreters that starting it
// runs. 0 when all pass; otherwise the launch's error code: kNotTrusted
// when an item fails the rule, cannot be read, or the chain is longer than
// the kernel follows; kStartFailed when an interpreter is not there or the
// kernel would refuse a "#!" line (nothing is started then, so that no
// unchecked program runs); kNoExecutable when the program has gone.
int CheckWhatRuns(const std::string& program) {
  std::string file = program;
  for (int interpreters = 0;; ++interpreters) {
    Descriptor fd;
    const Walk walk = OpenTrusted(file, &fd);
    if (walk == Walk::kMissing) return interpreters == 0 ? kNoExecutable : kStartFailed;
    if (walk != Walk::kTrusted) return kNotTrusted;
    std::string interpreter;
    switch (ReadInterpreter(fd.get(), &interpreter)) {
      case FirstLine::kNoScript:
        return 0;
      case FirstLine::kUnreadable:
        return kNotTrusted;
      case FirstLine::kNotRunnable:
        return kStartFailed;
      case FirstLine::kInterpreter:
        break;
    }
    if (interpreters == kMaxInterpreters) return kNotTrusted;
    file = interpreter;
  }
}

// Starts program with no arguments in a session of its own: working folder
// "/", standard input, output and error on /dev/null, no other descriptor,
// default signal dispositions and an empty signal mask, the caller's
// environment. True once it has been executed. The caller must not have
// SIGCHLD ignored (the agent's run loop sets it to its default): the
// outcome comes from the intermediate child's exit status.
bool SpawnDetached(const std::string& program) {
  // Everything that allocates happens before fork, so the intermediate
  // only calls posix_spawn and _exit.
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  SpawnAttributes attr(POSIX_SPAWN_SETSID);
  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  posix_spawn_file_actions_addchdir_np(actions.get(), "/");

  bool started = false;
  pid_t intermediate = fork();
  if (intermediate == 0) {
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv, environ);
    _exit(rc == 0 ? 0 : 1);
  }
  if (intermediate > 0) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(intermediate, &status, 0);
    } while (r < 0 && errno == EINTR);
    started = r == intermediate && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return started;
}

}  // namespace

void FolderItem::Launch(bool /*activate: there are no windows to bring forward*/) {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    last_error_ = kNoSuchItem;
    return;
  }
  std::string program = path_;
  if (S_ISDIR(st.st_mode)) {
    // A bundle: its CFBundleExecutable, a plain file name inside
    // Contents/MacOS (a name that would lead elsewhere is refused).
    BundleInfo info;
    if (!ReadBundleInfo(path_, &info) || info.executable.empty() ||
        info.executable == "." || info.executable == ".." ||
        info.executable.find('/') != std::string::npos) {
      last_error_ = kNoExecutable;
      return;
    }
    program = path_ + "/Contents/MacOS/" + info.executable;
  }
  // Resolved once: everything below checks and starts this path.
  program = Resolved(program);
  if (program.empty() || !IsExecutableFile(program)) {
    last_error_ = kNoExecutable;
    return;
  }
  if (int code = CheckWhatRuns(program); code != 0) {
    last_error_ = code;
    return;
  }
  Env::Current()->LaunchingProgram(program);
  last_error_ = SpawnDetached(program) ? 0 : kStartFailed;
}

}  // namespace platform
