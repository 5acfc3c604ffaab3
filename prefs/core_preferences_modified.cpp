#include "prefs/core_preferences_modified.h"

#include "platform/base/text.h"
#include "prefs/folder_item_extension_modified.h"
#include "prefs/global_methods.h"
#include "prefs/local_preferences.h"

#ifndef DV_PREFS_DOMAIN
#error "DV_PREFS_DOMAIN must name the preference domain"
#endif

namespace CorePreferencesModified {

using platform::CFObjectMBS;
using platform::CFStringMBS;

std::shared_ptr<platform::CFPreferencesMBS> xPreferences;

namespace {

// What every getter reads first: the value stored under key in the
// Dustvane domain, or none when nothing is stored there (or before Load).
std::shared_ptr<CFObjectMBS> CopyValue(const std::string& key) {
  if (!xPreferences) return nullptr;
  std::shared_ptr<CFStringMBS> key_string = platform::NewCFStringMBS(key);
  std::shared_ptr<CFStringMBS> domain = DustvaneDomain();
  return xPreferences->CopyAppValue(key_string, domain);
}

// Where a conversion message goes when no box can show it: the log, once
// until the preference file changes, so that a value read every tick does
// not repeat it every tick.
void LogConversionOnce(const std::string& text) {
  if (xPreferences) xPreferences->LogOnceUntilFileChanges(DustvaneDomain(), text);
}

}  // namespace

void Load() {
  xPreferences = std::make_shared<platform::CFPreferencesMBS>();
  LocalPreferences::Reload();
}

std::shared_ptr<CFStringMBS> DustvaneDomain() { return platform::NewCFStringMBS(DV_PREFS_DOMAIN); }

bool GetPrefsBoolValue(const std::string& key) {
  std::shared_ptr<CFObjectMBS> value = CopyValue(key);
  if (value) return GlobalMethods::ToBooleanHSW(value, key, LogConversionOnce);
  return false;
}

platform::DatePtr GetPrefsDateValue(const std::string& key, const platform::DatePtr& fallback) {
  std::shared_ptr<CFObjectMBS> value = CopyValue(key);
  if (!value) return fallback;
  platform::DatePtr date = platform::NewDate();
  date->SetTotalSeconds(GlobalMethods::ToDoubleHSW(value, key, LogConversionOnce));
  return date;
}

std::string GetPrefsBinaryValue(const std::string& key) {
  std::shared_ptr<CFObjectMBS> value = CopyValue(key);
  if (auto data = std::dynamic_pointer_cast<platform::CFBinaryDataMBS>(value)) return data->Str();
  return "";
}

platform::FolderItemPtr GetPrefsFileValue(const std::string& key) {
  std::string text = GetPrefsBinaryValue(key);
  if (platform::Len(text) == 0) return nullptr;
  return FolderItemExtensionModified::GetRelFolderItemHSW(text);
}

void SetPrefsValue(const std::string& key, bool value) {
  if (xPreferences) {
    std::shared_ptr<CFStringMBS> key_string = platform::NewCFStringMBS(key);
    std::shared_ptr<platform::CFBooleanMBS> boolean = platform::NewCFBooleanMBS(value);
    std::shared_ptr<CFStringMBS> domain = DustvaneDomain();
    xPreferences->SetAppValue(key_string, boolean, domain);
  }
  Sync();
}

void Sync() {
  if (!xPreferences) return;
  std::shared_ptr<CFStringMBS> domain = DustvaneDomain();
  std::shared_ptr<CFStringMBS> user = xPreferences->kCFPreferencesCurrentUser();
  std::shared_ptr<CFStringMBS> host = xPreferences->kCFPreferencesAnyHost();
  xPreferences->Synchronize(domain, user, host);
}

void ResetForTesting() { xPreferences.reset(); }

}  // namespace CorePreferencesModified
