// The watcher of the domain's property-list file: synchronises the store
// again whenever the file's modification date changes.
#pragma once

#include "platform/base/date.h"

namespace LocalPreferences {

// The modification date the file had at the last synchronisation made by
// Reload (the moment of the call when it did not exist then); none before
// the first.
extern platform::DatePtr LastReloadDate;

// Forms <UserLibrary>/Preferences/<domain>.plist (returns when it cannot).
// When a date is remembered and the file has none (it is missing) or the
// same TotalSeconds, returns. Otherwise logs
// "Dustvane Preferences Changed, Reloading..", remembers a copy of the
// file's modification date (the present when it has none) and calls
// CorePreferencesModified::Sync.
void Reload();

// LastReloadDate = none.
void ResetForTesting();

}  // namespace LocalPreferences
