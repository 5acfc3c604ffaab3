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
// Only a program that no other user could have put there is started: the
// executable, and for a bundle every folder from the bundle down to it,
// must belong to the current user or root and be writable by no group and
// no other user (the rule sshd applies to the files it trusts).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/env.h"
#include "platform/folderitem.h"
#include "platform/spawn.h"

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

// Whether the item at path (links followed: what is checked is what is
// used) belongs to the current user or root and no group or other user may
// write to it.
bool Trusted(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Starts program with no arguments in a session of its own: working folder
// "/", standard input, output and error on /dev/null, no other descriptor,
// default signal dispositions and an empty signal mask, the caller's
// environment. True once it has been executed.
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
  // What must be trusted: the bundle's folders down to the program, then
  // the program itself.
  std::vector<std::string> way;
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
    way = {path_, path_ + "/Contents", path_ + "/Contents/MacOS"};
  }
  if (!IsExecutableFile(program)) {
    last_error_ = kNoExecutable;
    return;
  }
  way.push_back(program);
  for (const std::string& item : way) {
    if (!Trusted(item)) {
      last_error_ = kNotTrusted;
      return;
    }
  }
  Env::Current()->LaunchingProgram(program);
  last_error_ = SpawnDetached(program) ? 0 : kStartFailed;
}

}  // namespace platform
