// The quit signals SIGTERM, SIGINT and SIGHUP, and what each part of the
// agent does with them. This is the one place that tells the whole story.
//
// - The run loop (platform/desktop/application.cpp) blocks the three signals for
//   the whole life of the process and takes them only in its own wait
//   between ticks (sigtimedwait). A signal that arrives while a tick works
//   therefore interrupts nothing: it stays pending, and the loop takes it
//   right after the tick, before any further tick, and returns so that the
//   program exits with status 0.
// - The waits that can last long inside a tick give up at once when a
//   quit is pending, by polling OpenQuitSignalFd beside what they wait for:
//   a command to a running application over the session bus ends with
//   -128 (platform/desktop/applescript.cpp), and an open message box is closed
//   (platform/base/env_posix.cpp: zenity gets SIGTERM, SIGKILL half a second
//   later, and is reaped); with a quit already pending no box is opened
//   and its text goes to the log.
// - The launch of the application (agent/engine.cpp) asks QuitPending just
//   before it would write the launch flag: with a quit pending nothing is
//   written and nothing started, silently. A quit that comes after that
//   point lets the flag and the launch finish.
// So SIGTERM in the middle of a tick ends the agent within about a second,
// after at most the tick's remaining short work, and never leaves a flag
// written without its launch. Children start with every signal at its
// default and unblocked (platform/base/spawn.h).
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
