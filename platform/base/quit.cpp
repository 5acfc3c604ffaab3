/*
 * Builds the quit signal set and gives two ways to see a quit, a pending-set check and a signalfd,
 * that both leave the signal pending.
 */
#include "platform/base/quit.h"

#include <sys/signalfd.h>

namespace platform {

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

bool QuitPending() {
  sigset_t pending;
  // When sigpending fails, the answer is that no quit is pending.
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
         sigismember(&pending, SIGHUP) == 1;
}

int OpenQuitSignalFd() {
  sigset_t set = QuitSignals();
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace platform
