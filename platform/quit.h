// The quit signals SIGTERM, SIGINT and SIGHUP. The agent's run loop keeps
// them blocked and takes them synchronously, so that a quit that arrives
// while an event handler works stays pending; the platform's long waits
// (a command's answer, the message box) watch for it and give up at once,
// and a launch is not begun once a quit is pending.
#pragma once

#include <signal.h>

namespace platform {

// SIGTERM, SIGINT and SIGHUP.
sigset_t QuitSignals();

// Whether a quit signal is pending (blocked and not yet taken). One system
// call. Any caller, any time.
bool QuitPending();

// A new signalfd (close-on-exec, non-blocking) that is readable while a quit
// signal is pending; -1 when none can be had. It does not take the signal:
// the run loop still does. The caller polls it and closes it.
int OpenQuitSignalFd();

}  // namespace platform
