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
//  2. Every item on the resolved path, from "/" through each folder down to
//     the executable, is opened in turn relative to the one before (O_PATH,
//     no link followed) and checked with fstat:
//     - it must belong to the current (effective) user or root;
//     - it must be writable by no group and no other user, except a folder
//       with the sticky bit (as /tmp), which others may write to: there
//       nobody but its owner and the owner of an entry can rename or remove
//       that entry, and the entry below it on the path belongs to the user
//       or root by the first point;
//     - the last item must be a regular file; a link met on the walk (the
//       path has changed since it was resolved) fails the check.
//  3. The resolved path is started. Every folder on it being the user's or
//     root's and closed to others (or sticky, with an entry of the user or
//     root below), no other user can rename, replace or redirect anything
//     along it, so what runs is what was checked.
// The program is started by its path rather than through a descriptor
// (/proc/self/fd/N or execveat): a script's interpreter opens its script
// by the path it is given, after every close-on-exec descriptor is gone.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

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
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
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

// Whether program, an absolute path without links, "." or ".." parts,
// passes the rule at the top of this file: each folder from "/" down to it
// and the program itself belong to the user or root, are writable by no
// group and no other user (a sticky folder excepted, whose entry below
// belongs to the user or root as every item here does), and the program is
// a regular file. The walk goes by descriptors, each part opened relative
// to its folder without following a link.
bool TrustedWay(const std::string& program) {
  Descriptor folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return false;
  struct stat st;
  if (fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  size_t pos = 1;
  for (;;) {
    if (!OwnedByUserOrRoot(st)) return false;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) return false;
    if (pos > program.size()) return S_ISREG(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return false;  // a file (or a link) halfway
    size_t end = program.find('/', pos);
    if (end == std::string::npos) end = program.size();
    const std::string part = program.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    Descriptor next(openat(folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 || fstat(next.get(), &st) != 0) return false;
    folder = std::move(next);
    pos = end + 1;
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
  if (!TrustedWay(program)) {
    last_error_ = kNotTrusted;
    return;
  }
  Env::Current()->LaunchingProgram(program);
  last_error_ = SpawnDetached(program) ? 0 : kStartFailed;
}

}  // namespace platform
