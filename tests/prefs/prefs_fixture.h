// A fresh preferences layer for each test case: a temporary home whose
// Library the fake environment names, and module state reset before and
// after.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "prefs/core_preferences_modified.h"
#include "prefs/local_preferences.h"
#include "tests/support/plist_files.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_->user_library = dir_.Sub("Library");
    env_->applications = dir_.Sub("Applications");
    env_->now = testing_support::LocalSeconds(2026, 12, 16, 14, 30);
    CorePreferencesModified::ResetForTesting();
    LocalPreferences::ResetForTesting();
  }
  void TearDown() override {
    CorePreferencesModified::ResetForTesting();
    LocalPreferences::ResetForTesting();
  }

  // The domain's property-list file.
  std::string PlistPath() const { return dir_.Sub(std::string("Library/Preferences/") + DV_DOMAIN + ".plist"); }

  testing_support::TempDir dir_;
  testing_support::ScopedFakeEnv env_;
};
