/*
 * Reload compares the preference file's modification date with the one remembered at the last
 * reload and synchronises the store only when they differ.
 */
#include "prefs/local_preferences.h"

#include "platform/prefstore/cfpreferences.h"
#include "platform/base/env.h"
#include "platform/files/folderitem.h"
#include "prefs/core_preferences_modified.h"

namespace LocalPreferences {

platform::DatePtr LastReloadDate;

void Reload() {
  platform::FolderItemPtr file =
      platform::PreferenceFile(CorePreferencesModified::DustvaneDomain()->str());
  if (!file) return;

  platform::DatePtr modified = file->ModificationDate();
  // With nothing remembered the call always goes on, even when the file has no date, so the first
  // Reload always synchronises.
  if (LastReloadDate) {
    if (!modified) return;
    if (LastReloadDate->TotalSeconds() == modified->TotalSeconds()) return;
  }
  platform::System::DebugLog("Dustvane Preferences Changed, Reloading..");
  LastReloadDate = platform::NewDate(modified);
  CorePreferencesModified::Sync();
}

void ResetForTesting() { LastReloadDate.reset(); }

}  // namespace LocalPreferences
