#include "prefs/folder_item_extension_modified.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/prefs/prefs_fixture.h"

namespace {

using FolderItemExtensionModified::GetRelFolderItemHSW;
using FolderItemExtensionModified::GetSubFolderItem;
using platform::FolderItem;
using platform::FolderItemPtr;

std::string PathOf(const FolderItemPtr& f) { return f ? f->UnixpathMBS() : "<none>"; }

TEST(LocationTextTest, EachReadingInTurn) {
  const std::string saved = FolderItem::FromPath("/Applications/Dust vane.app")->GetSaveInfo();
  std::string damaged = saved;
  // Changes the last character to a different one ('p' becomes 'q', anything else becomes 'p'), so
  // the length stays the same but the saved text no longer matches and must give none.
  damaged[damaged.size() - 1] = damaged.back() == 'p' ? 'q' : 'p';
  std::string other_version = saved;
  // Replaces the 9-character prefix "~dvloc/1/" with "~dvloc/2/"; the ASSERT below checks that
  // saved starts with exactly that prefix.
  other_version.replace(0, 9, "~dvloc/2/");
  ASSERT_EQ(saved.rfind("~dvloc/1/", 0), 0u);
  // Each case pairs a text with the expected path. The table accepts file URLs with an empty host
  // or localhost in any letter case, decodes percent escapes and drops doubled or trailing
  // slashes. It rejects other hosts, bad or NUL escapes, one-slash URLs, relative and tilde paths,
  // and embedded NULs.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "<none>"},
      {saved, "/Applications/Dust vane.app"},
      {damaged, "<none>"},
      {other_version, "<none>"},
      {"file:///Applications/Dustvane.app", "/Applications/Dustvane.app"},
      {"file:///Applications/Dust%20vane.app/", "/Applications/Dust vane.app"},
      {"file://localhost/Applications/Dustvane.app", "/Applications/Dustvane.app"},
      {"FILE:///Applications/Dustvane.app", "/Applications/Dustvane.app"},
      {"File://LOCALHOST/x", "/x"},
      {"file://otherhost/Applications/Dustvane.app", "<none>"},
      {"file:///bad%zzescape", "<none>"},
      {"file:///nul%00here", "<none>"},
      {"file:/Applications/Dustvane.app", "<none>"},
      {"file:/", "<none>"},
      {"/Applications/Dustvane.app", "/Applications/Dustvane.app"},
      {"/Applications//Dustvane.app/", "/Applications/Dustvane.app"},
      {"Applications/Dustvane.app", "<none>"},
      {"~/Applications", "<none>"},
      {std::string("/Applications\0/x", 16), "<none>"},
      {std::string("file:///a\0b", 11), "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathOf(GetRelFolderItemHSW(c.text)), c.expected) << c.text;
  }
}

using SubFolderItemTest = PrefsTest;

TEST_F(SubFolderItemTest, WalksAndTestsTheContainingFolder) {
  // Only Applications/Tools is created, so Applications exists and Applications/Missing does not.
  std::filesystem::create_directories(dir_.Sub("Applications/Tools"));
  FolderItemPtr apps = platform::SpecialFolder::Applications();
  ASSERT_TRUE(apps);

  FolderItemPtr app = GetSubFolderItem(apps, "Dustvane.app");
  EXPECT_EQ(PathOf(app), dir_.Sub("Applications/Dustvane.app"));
  // The item is still given although Dustvane.app is absent: only its containing folder has to
  // exist.
  EXPECT_FALSE(app->Exists());

  EXPECT_EQ(PathOf(GetSubFolderItem(apps, "Tools", "x")), dir_.Sub("Applications/Tools/x"));
  EXPECT_EQ(GetSubFolderItem(apps, "Missing", "x"), nullptr);     // containing folder missing
  EXPECT_EQ(GetSubFolderItem(apps, "..", "x"), nullptr);          // a step that gives none
  EXPECT_EQ(GetSubFolderItem(nullptr, "Dustvane.app"), nullptr);
  EXPECT_EQ(PathOf(GetSubFolderItem(apps)), dir_.Sub("Applications"));
  // An empty name list behaves like no names and gives the folder itself.
  EXPECT_EQ(PathOf(GetSubFolderItem(apps, std::vector<std::string>{})), dir_.Sub("Applications"));
  // With no names the folder itself is checked, and its containing folder "nowhere" does not
  // exist, so the result is none.
  EXPECT_EQ(GetSubFolderItem(FolderItem::FromPath(dir_.Sub("nowhere/deeper"))), nullptr);
  EXPECT_EQ(GetSubFolderItem(platform::Volume(0)), nullptr);       // "/" has no containing folder
}

}  // namespace
