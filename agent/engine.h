// Engine: makes the main application Dustvane run its quick clean. Tells a
// running instance to do so over its command channel, or finds the
// application bundle, sets AutoQuickCleanOnNextLaunch and launches it. Every
// attempt, the way taken and the outcome go to the debug log.
//
// Module state lives on the agent's one thread; nothing here is thread-safe.
#pragma once

#include <string>

#include "platform/base/date.h"
#include "platform/files/folderitem.h"

namespace Engine {

// The command sent to a running Dustvane: six spaces, the tell line, CR, six
// spaces, BeginSweep, CR, six spaces, end tell. No line feed anywhere and
// nothing after "end tell".
extern const std::string kCommandScript;

// The outcome of the last search of DustvaneAppFile, whether or not it
// exists; none before the first search.
extern platform::FolderItemPtr mDustvaneAppFile;

// The moment of the last launch decision. Written only by
// TimerCheckTime::CheckForLaunch, just before it calls LaunchOrRunDustvane;
// none until then.
extern platform::DatePtr LastDustvaneLaunch;

// The main application's bundle. Gives mDustvaneAppFile at the cost of one
// existence test while that item exists (no log line). Otherwise searches,
// in this order, stopping at the first item that exists: the stored
// AutoQuickCleanLastAppLocation, the bundle that the application lookup
// (platform/desktop/process.h) finds for the preference domain, Dustvane.app in the
// Applications folder; logs "Found Dustvane: <path>" or "Failed to locate the Dustvane executable.",
// stores the outcome (also a missing item or none) in mDustvaneAppFile and
// gives it. Needs CorePreferencesModified::Load to have run.
platform::FolderItemPtr DustvaneAppFile();

// Logs "Running Dustvane for Scheduled Clean Cleanup", then: when a process
// of the current user carries the preference domain as bundle identifier,
// sends it kCommandScript (logging the error code when it is not 0);
// otherwise locates the bundle through DustvaneAppFile, writes
// AutoQuickCleanOnNextLaunch = true (synchronised), launches the bundle and
// logs the outcome; when a quit signal is already pending at that point it
// does neither (and logs nothing more), so that the agent ends with no
// launch half done. Failures are logged, never raised. Called by
// TimerCheckTime::CheckForLaunch on the agent's thread, after
// CorePreferencesModified::Load.
void LaunchOrRunDustvane();

// Drops mDustvaneAppFile and LastDustvaneLaunch: a fresh start for the next
// test case. Tests only.
void ResetForTesting();

}  // namespace Engine
