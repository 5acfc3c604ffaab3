/*
 * Tests CFPreferencesMBS, which reads a domain's plist from Library/Preferences under the fake
 * environment's user library, keeps SetAppValue changes pending, and at Synchronize merges them
 * into the file as it then stands. A value read is cached until Synchronize, which also picks up
 * other writers' changes. Synchronize keeps the file's format, mode and symbolic link, creates new
 * files as binary with private permissions, and supports only the current user with any host. A
 * file that cannot be read counts as empty, is never overwritten and is logged once.
 */
#include "platform/cfpreferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/platform/plist_files.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using plist_files::ValueXml;
using plist_files::Xml;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kDomain = "com.example.test";

// lstat reports a symbolic link's own mode rather than its target's. The mask keeps permission and
// setuid/setgid/sticky bits but drops the file type, and a failed lstat gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What is at the path, to show that it was left alone.
std::string Snapshot(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, and its error_code form does not throw when nothing is
  // at the path.
  auto status = std::filesystem::symlink_status(path, ec);
  // The link's target text is kept, so a link pointed elsewhere or replaced by a file shows as a
  // change.
  if (std::filesystem::is_symlink(status)) return "link to " + std::filesystem::read_symlink(path).string();
  if (std::filesystem::is_directory(status)) return "folder";
  return "file " + ReadFile(path);
}

class CFPreferencesTest : public ::testing::Test {
 protected:
  // Points the store at a Library inside this test's temporary folder, so each test starts with no
  // preferences files.
  void SetUp() override { env_->user_library = dir_.Sub("Library"); }

  std::string PathFor(const std::string& domain = kDomain) {
    return dir_.Sub("Library/Preferences/" + domain + ".plist");
  }
  // The value under key as XML text, "<none>" when none.
  std::string Get(CFPreferencesMBS& p, const std::string& key, const std::string& domain = kDomain) {
    auto value = p.CopyAppValue(NewCFStringMBS(key), NewCFStringMBS(domain));
    if (!value) return "<none>";
    std::string xml = value->XML()->Str();
    // 22 is the length of the plist opening line with its newline; the -1 drops the newline before
    // </plist>, so a document holding a lone true value gives "<true/>".
    size_t start = xml.find("<plist version=\"1.0\">\n") + 22;
    return xml.substr(start, xml.rfind("</plist>") - start - 1);
  }
  void SetTrue(CFPreferencesMBS& p, const std::string& key, const std::string& domain = kDomain) {
    p.SetAppValue(NewCFStringMBS(key), NewCFBooleanMBS(true), NewCFStringMBS(domain));
  }
  // Current user with any host is the only pair Synchronize accepts, as
  // OnlyTheCurrentUserAndAnyHostAreSupported shows.
  bool Sync(CFPreferencesMBS& p, const std::string& domain = kDomain) {
    return p.Synchronize(NewCFStringMBS(domain), p.kCFPreferencesCurrentUser(),
                         p.kCFPreferencesAnyHost());
  }

  // Sets up a bad file at path, and shows that the store reads it as empty,
  // logs once, never overwrites it, keeps a pending key readable, and writes
  // it once the file is repaired (or gone).
  void ExpectBadFileHandled(const std::string& path, const std::string& reason,
                            bool fix_by_removing, const std::function<void()>& set_up_bad) {
    // The bad file must exist before the snapshot and before the store is made, so that the
    // store's first read meets it.
    set_up_bad();
    std::string before = Snapshot(path);
    const std::string line = "The preferences file " + path + " could not be read (" + reason +
                             "); it is left untouched and its settings are not used.";
    CFPreferencesMBS p;
    EXPECT_EQ(Get(p, "Mine"), "<none>");
    SetTrue(p, "Mine");
    EXPECT_FALSE(Sync(p));
    // A second failing Synchronize must add no log line; the single-entry check below proves the
    // message is given once per store, not once per attempt.
    EXPECT_FALSE(Sync(p));
    EXPECT_EQ(Get(p, "Mine"), "<true/>");  // pending, still readable
    EXPECT_EQ(Snapshot(path), before);
    EXPECT_EQ(env_->log, std::vector<std::string>{line});

    // remove takes away a file, a link or an empty folder, which covers every bad case set up
    // here.
    std::filesystem::remove(path);
    // Cases fixed by removal leave the path empty, so the store creates the file itself, and
    // "Theirs" is then absent.
    if (!fix_by_removing) WriteFile(path, Xml("<key>Theirs</key><integer>7</integer>\n"));
    // Once the file is good again, the pending key is written and merged with what the file holds.
    // The log stays at one line, so recovering logs nothing new.
    EXPECT_TRUE(Sync(p));
    EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
    EXPECT_EQ(ValueXml(path, "Theirs"), fix_by_removing ? "<none>" : "<integer>7</integer>");
    EXPECT_EQ(env_->log.size(), 1u);
  }

  testing_support::TempDir dir_;
  testing_support::ScopedFakeEnv env_;
};

TEST_F(CFPreferencesTest, AnotherWritersChangesAreSeenOnlyAfterSynchronize) {
  WriteFile(PathFor(), Xml("<key>A</key><integer>1</integer>\n"));
  CFPreferencesMBS p;
  EXPECT_EQ(Get(p, "A"), "<integer>1</integer>");

  // A file replaced by rename is not seen by Get until Synchronize, so reads stay on the cached
  // contents.
  plist_files::ReplaceByRename(PathFor(), Xml("<key>A</key><integer>2</integer>\n"), 1000);
  EXPECT_EQ(Get(p, "A"), "<integer>1</integer>");
  EXPECT_TRUE(Sync(p));
  EXPECT_EQ(Get(p, "A"), "<integer>2</integer>");

  plist_files::RewriteInPlace(PathFor(), Xml("<key>B</key><string>b</string>\n"), 2000);
  EXPECT_EQ(Get(p, "A"), "<integer>2</integer>");
  // With nothing pending, Synchronize takes the rewritten file as it is, so A, which the new file
  // lacks, reads as absent.
  EXPECT_TRUE(Sync(p));
  EXPECT_EQ(Get(p, "A"), "<none>");
  EXPECT_EQ(Get(p, "B"), "<string>b</string>");
  // Ordinary reloads must log nothing.
  EXPECT_TRUE(env_->log.empty());
}

TEST_F(CFPreferencesTest, PendingKeysAreMergedIntoTheFileKeepingFormatAndMode) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    std::string domain = binary ? "com.example.bin" : "com.example.xml";
    std::string path = PathFor(domain);
    auto encode = [binary](const std::string& xml) {
      return binary ? plist_files::ToBinary(xml) : xml;
    };
    WriteFile(path, encode(Xml("<key>Other</key><string>x</string>\n"
                               "<key>Gone</key><integer>1</integer>\n")));
    // An unusual mode, to show that the merge keeps it instead of applying the default for new
    // files.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    CFPreferencesMBS p;
    SetTrue(p, "Mine", domain);
    // Setting nullptr removes the key, and the pending removal hides it from Get at once.
    p.SetAppValue(NewCFStringMBS("Gone"), nullptr, NewCFStringMBS(domain));
    EXPECT_EQ(Get(p, "Mine", domain), "<true/>");
    EXPECT_EQ(Get(p, "Gone", domain), "<none>");

    // Another program writes between our read and our synchronisation.
    plist_files::RewriteInPlace(path, encode(Xml("<key>Other</key><string>y</string>\n"
                                                 "<key>Gone</key><integer>1</integer>\n"
                                                 "<key>Third</key><real>0.5</real>\n")),
                                3000);
    // The merge starts from the file as the other program left it: its Other and Third survive,
    // Mine is added and Gone is removed.
    EXPECT_TRUE(Sync(p, domain));
    EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
    EXPECT_EQ(ValueXml(path, "Other"), "<string>y</string>");
    EXPECT_EQ(ValueXml(path, "Third"), "<real>0.5</real>");
    EXPECT_EQ(ValueXml(path, "Gone"), "<none>");
    EXPECT_EQ(plist_files::IsBinaryFile(path), binary);
    EXPECT_EQ(ModeOf(path), 0640u);
    // After Synchronize the store reads the merged file, so the other writer's key is visible.
    EXPECT_EQ(Get(p, "Third", domain), "<real>0.5</real>");
  }
  // No temporary file is left beside them.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.Sub("Library/Preferences"))) {
    (void)e;
    ++entries;
  }
  // Exactly the two domain files: any temporary file left from writing would raise the count.
  EXPECT_EQ(entries, 2u);
}

TEST_F(CFPreferencesTest, NewFileIsBinaryAndPrivateInNewPrivateFolders) {
  CFPreferencesMBS p;
  EXPECT_EQ(Get(p, "Mine"), "<none>");
  SetTrue(p, "Mine");
  EXPECT_TRUE(Sync(p));
  EXPECT_TRUE(plist_files::IsBinaryFile(PathFor()));
  // A file created by the store is private to the user, as are the Library and Preferences folders
  // it had to create.
  EXPECT_EQ(ModeOf(PathFor()), 0600u);
  EXPECT_EQ(ModeOf(dir_.Sub("Library")), 0700u);
  EXPECT_EQ(ModeOf(dir_.Sub("Library/Preferences")), 0700u);

  // A fresh store reads the file back, so the binary written is one the store itself accepts.
  CFPreferencesMBS second_reader;
  EXPECT_EQ(Get(second_reader, "Mine"), "<true/>");
  EXPECT_TRUE(env_->log.empty());
}

TEST_F(CFPreferencesTest, SymbolicLinkToTheFileIsKept) {
  WriteFile(dir_.Sub("elsewhere/real.plist"), Xml("<key>A</key><integer>1</integer>\n"));
  std::filesystem::create_directories(dir_.Sub("Library/Preferences"));
  // The relative target is resolved from Library/Preferences, two levels up, to
  // elsewhere/real.plist.
  ASSERT_EQ(symlink("../../elsewhere/real.plist", PathFor().c_str()), 0);
  CFPreferencesMBS p;
  SetTrue(p, "Mine");
  EXPECT_TRUE(Sync(p));
  // The write goes through the link to its target, which keeps A; the link itself is not replaced
  // by a file.
  EXPECT_TRUE(std::filesystem::is_symlink(PathFor()));
  EXPECT_EQ(ValueXml(dir_.Sub("elsewhere/real.plist"), "Mine"), "<true/>");
  EXPECT_EQ(ValueXml(dir_.Sub("elsewhere/real.plist"), "A"), "<integer>1</integer>");
}

TEST_F(CFPreferencesTest, OnlyTheCurrentUserAndAnyHostAreSupported) {
  CFPreferencesMBS p;
  SetTrue(p, "Mine");
  EXPECT_FALSE(p.Synchronize(NewCFStringMBS(kDomain), NewCFStringMBS("root"),
                             p.kCFPreferencesAnyHost()));
  EXPECT_FALSE(p.Synchronize(NewCFStringMBS(kDomain), p.kCFPreferencesCurrentUser(),
                             NewCFStringMBS("kCFPreferencesCurrentHost")));
  // Both refused calls return false before writing anything, so the pending key never reaches the
  // file.
  EXPECT_FALSE(std::filesystem::exists(PathFor()));
  // The two constants are strings that carry their own names.
  EXPECT_EQ(p.kCFPreferencesCurrentUser()->str(), "kCFPreferencesCurrentUser");
  EXPECT_EQ(p.kCFPreferencesAnyHost()->str(), "kCFPreferencesAnyHost");
}

TEST_F(CFPreferencesTest, UnreadableFilesAreNeverOverwrittenAndLoggedOnce) {
  std::string path = PathFor();
  std::string good_binary = plist_files::ToBinary(Xml("<key>A</key><string>0123456789</string>\n"));
  std::string good_xml = Xml("<key>A</key><string>a</string>\n");
  struct Case {
    const char* name;
    std::string reason;
    bool fix_by_removing;
    std::function<void()> set_up;
  } cases[] = {
      {"not a plist", "it is not a property list", false, [&] { WriteFile(path, "hello world\n"); }},
      {"empty", "it is empty", false, [&] { WriteFile(path, ""); }},
      {"binary cut off", "it is not a property list", true,
       [&] { WriteFile(path, good_binary.substr(0, good_binary.size() / 2)); }},
      {"XML cut off", "it is not a property list", false,
       [&] { WriteFile(path, good_xml.substr(0, good_xml.size() - 20)); }},
      {"root not a dict", "its root is not a dictionary", false,
       [&] { WriteFile(path, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"); }},
      {"folder", "it is a folder", true, [&] { std::filesystem::create_directories(path); }},
      {"dangling symlink", "it is a symbolic link to nothing", true, [&] {
         std::filesystem::create_directories(dir_.Sub("Library/Preferences"));
         ASSERT_EQ(symlink("nowhere.plist", path.c_str()), 0);
       }},
  };
  // Each case starts clean: a previous case may have left a folder or link at the path, hence
  // remove_all, and its log line, hence the clear.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->log.clear();
    std::filesystem::remove_all(path);
    ExpectBadFileHandled(path, c.reason, c.fix_by_removing, c.set_up);
  }
}

TEST_F(CFPreferencesTest, FileWithoutReadPermissionIsNeverOverwritten) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file whatever its permission bits";
  std::string path = PathFor();
  ExpectBadFileHandled(path, "permission denied", false, [&] {
    WriteFile(path, Xml("<key>A</key><string>a</string>\n"));
    // Mode 0 makes the file unreadable to the owner; the fix writes a fresh readable file in its
    // place.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
  });
}

}  // namespace
}  // namespace platform
