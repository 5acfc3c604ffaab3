// Typed access to the main application's preference domain. Load comes
// first; every other function but DustvaneDomain works on the store handle
// that Load makes (before Load they give their fallbacks and do nothing).
// All functions are called on the agent's one thread.
#pragma once

#include <memory>
#include <string>

#include "platform/plist/cf.h"
#include "platform/prefstore/cfpreferences.h"
#include "platform/base/date.h"
#include "platform/files/folderitem.h"

namespace CorePreferencesModified {

// The handle on the preferences store: none until Load.
extern std::shared_ptr<platform::CFPreferencesMBS> xPreferences;

// Makes a new store handle (replacing any earlier one), then calls
// LocalPreferences::Reload, which logs and synchronises.
void Load();

// A new string holding the preference domain (a build-time constant).
std::shared_ptr<platform::CFStringMBS> DustvaneDomain();

// The value under key through GlobalMethods::ToBooleanHSW; False when
// nothing is stored. A conversion message that no box can show is logged
// once until the preference file changes (CFPreferencesMBS::
// LogOnceUntilFileChanges); a box is shown at every call.
bool GetPrefsBoolValue(const std::string& key);

// A new Date whose TotalSeconds is GlobalMethods::ToDoubleHSW of the value
// under key; fallback itself (none too) when nothing is stored. The
// conversion message as for GetPrefsBoolValue.
platform::DatePtr GetPrefsDateValue(const std::string& key, const platform::DatePtr& fallback);

// The bytes of the data stored under key; empty when nothing or a value of
// another kind is stored (no message).
std::string GetPrefsBinaryValue(const std::string& key);

// The item that the data under key names (FolderItemExtensionModified::
// GetRelFolderItemHSW), which need not exist; none when the data is empty,
// missing, of another kind, or names nothing.
platform::FolderItemPtr GetPrefsFileValue(const std::string& key);

// Stores value as a boolean under key, then Sync, so that it is on disk
// when this returns (unless the file cannot be read or written: then it
// stays pending in the store, as the store describes).
void SetPrefsValue(const std::string& key, bool value);

// Synchronises the domain for the current user and any host. The result
// is not looked at.
void Sync();

// Drops xPreferences: a fresh state for the next test case.
void ResetForTesting();

}  // namespace CorePreferencesModified
