/*
 * Tests how LocalPreferences::Reload picks up outside changes to the domain's property-list file.
 * CorePreferencesModified::Load logs one kReloading, and the test then changes the file and calls
 * Reload. The log's length counts reloads, and LastReloadDate is compared with the file's
 * modification time. A reload happens when that time differs from the last one seen, whether it is
 * later or earlier, and never when it is unchanged or the file is gone.
 */
#include "prefs/local_preferences.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files/folderitem.h"
#include "prefs/core_preferences_modified.h"
#include "tests/prefs/prefs_fixture.h"

namespace {

using plist_files::Xml;

// Logged once per reload; tests count reloads by the log's length.
const std::string kReloading = "Dustvane Preferences Changed, Reloading..";
const std::string kOn = Xml("<key>AutoQuickCleanEnabled</key><true/>\n");
const std::string kOff = Xml("<key>AutoQuickCleanEnabled</key><false/>\n");

using LocalPreferencesTest = PrefsTest;

// The file's modification time in seconds as the folder item reports it, for comparing with
// LastReloadDate.
double MtimeOf(const std::string& path) {
  return platform::FolderItem::FromPath(path)->ModificationDate()->TotalSeconds();
}

TEST_F(LocalPreferencesTest, ReloadsOnceForEachNewModificationDate) {
  // Writes the file with a set modification time of 1000000 s, so each later write can give a
  // distinct time.
  plist_files::RewriteInPlace(PlistPath(), kOff, 1000000);
  CorePreferencesModified::Load();
  EXPECT_EQ(env_->log, std::vector<std::string>{kReloading});
  ASSERT_TRUE(LocalPreferences::LastReloadDate);
  EXPECT_EQ(LocalPreferences::LastReloadDate->TotalSeconds(), MtimeOf(PlistPath()));
  // The date is unchanged since Load, so no reload happens and the log stays at one entry.
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log.size(), 1u);

  // Another program replaces the file: unseen until the next reload.
  plist_files::ReplaceByRename(PlistPath(), kOn, 1000060);
  // Memory still holds the old false until Reload reads the replaced file.
  EXPECT_FALSE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log, (std::vector<std::string>{kReloading, kReloading}));
  EXPECT_TRUE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log.size(), 2u);

  // Rewritten in place, with an earlier date: any difference counts.
  plist_files::RewriteInPlace(PlistPath(), kOff, 999000);
  // Still true from the last read; only the following Reload sees the earlier date of 999000.
  EXPECT_TRUE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log.size(), 3u);
  EXPECT_FALSE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));
  EXPECT_EQ(LocalPreferences::LastReloadDate->TotalSeconds(), MtimeOf(PlistPath()));
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log.size(), 3u);
}

TEST_F(LocalPreferencesTest, MissingFileAtStartThenCreatedThenDeleted) {
  CorePreferencesModified::Load();
  EXPECT_EQ(env_->log, std::vector<std::string>{kReloading});
  ASSERT_TRUE(LocalPreferences::LastReloadDate);
  // With no file there is no modification time, so LastReloadDate comes from the fake
  // environment's clock.
  EXPECT_EQ(LocalPreferences::LastReloadDate->TotalSeconds(), env_->now);
  EXPECT_FALSE(std::filesystem::exists(PlistPath()));  // a reload writes nothing
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log.size(), 1u);

  plist_files::RewriteInPlace(PlistPath(), kOn, 1000000);
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log.size(), 2u);
  EXPECT_TRUE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));

  std::filesystem::remove(PlistPath());
  // Neither reload logs anything: a deleted file does not count as a change.
  LocalPreferences::Reload();
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log.size(), 2u);
  // Memory keeps what was last read until a synchronisation.
  EXPECT_TRUE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));
}

TEST_F(LocalPreferencesTest, NoLibraryFolderMeansNothingHappens) {
  // An empty Library path makes Load log nothing and leaves LastReloadDate null, and the key reads
  // as false.
  env_->user_library = "";
  CorePreferencesModified::Load();
  EXPECT_TRUE(env_->log.empty());
  EXPECT_EQ(LocalPreferences::LastReloadDate, nullptr);
  EXPECT_FALSE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));
}

TEST_F(LocalPreferencesTest, DamagedFileIsReportedOnceAndKeptUntilRepaired) {
  // Half of kOn, so the file is not a valid property list.
  plist_files::RewriteInPlace(PlistPath(), kOn.substr(0, kOn.size() / 2), 1000000);
  const std::string before = testing_support::ReadFile(PlistPath());
  CorePreferencesModified::Load();
  const std::string unreadable = "The preferences file " + PlistPath() +
                                 " could not be read (it is not a property list); it is left "
                                 "untouched and its settings are not used.";
  EXPECT_EQ(env_->log, (std::vector<std::string>{kReloading, unreadable}));
  EXPECT_FALSE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));

  // Setting a value while the file is damaged leaves its bytes unchanged; the value is held in
  // memory and reads back.
  CorePreferencesModified::SetPrefsValue("AutoQuickCleanOnNextLaunch", true);
  EXPECT_EQ(testing_support::ReadFile(PlistPath()), before);
  EXPECT_TRUE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanOnNextLaunch"));
  EXPECT_EQ(env_->log.size(), 2u);

  // The main application writes a good file: the pending key joins it.
  plist_files::ReplaceByRename(PlistPath(), kOn, 1000060);
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log, (std::vector<std::string>{kReloading, unreadable, kReloading}));
  // On reload the pending AutoQuickCleanOnNextLaunch is written into the new file alongside the
  // file's own key.
  EXPECT_EQ(plist_files::ValueXml(PlistPath(), "AutoQuickCleanOnNextLaunch"), "<true/>");
  EXPECT_EQ(plist_files::ValueXml(PlistPath(), "AutoQuickCleanEnabled"), "<true/>");
  EXPECT_TRUE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));
}

TEST_F(LocalPreferencesTest, ADateThatMovesByLessThanASecondReloadsOnce) {
  plist_files::RewriteInPlace(PlistPath(), kOff, 1000000);
  CorePreferencesModified::Load();
  EXPECT_EQ(env_->log.size(), 1u);

  testing_support::WriteFile(PlistPath(), kOn);
  // Sets access and modification time to 1000000.25 s, a quarter second past the loaded date, so
  // the sub-second part alone must cause one reload.
  struct timespec times[2] = {{1000000, 250000000}, {1000000, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, PlistPath().c_str(), times, 0), 0);
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log, (std::vector<std::string>{kReloading, kReloading}));
  EXPECT_TRUE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanEnabled"));
  EXPECT_EQ(LocalPreferences::LastReloadDate->TotalSeconds(), MtimeOf(PlistPath()));
  // LastReloadDate kept the fraction, so a second Reload does not reload again.
  LocalPreferences::Reload();
  EXPECT_EQ(env_->log.size(), 2u);
}

}  // namespace
