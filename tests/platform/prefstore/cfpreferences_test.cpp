#include "platform/prefstore/cfpreferences.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <functional>
#include <iostream>

#include "platform/plist/plist_read.h"
#include "tests/support/as_user.h"
#include "tests/support/binary_plist.h"
#include "tests/support/plist_files.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using plist_files::ValueXml;
using plist_files::Xml;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kDomain = "com.example.test";

// An XML document made exactly size bytes long by white space after it.
std::string PaddedTo(const std::string& xml, size_t size) {
  return xml + std::string(size - xml.size(), '\n');
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What is at the path, to show that it was left alone.
std::string Snapshot(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (std::filesystem::is_symlink(status)) return "link to " + std::filesystem::read_symlink(path).string();
  if (std::filesystem::is_directory(status)) return "folder";
  if (std::filesystem::is_fifo(status)) return "fifo";
  return "file " + ReadFile(path);
}

// The entries of folder, except the lock file our writers share.
size_t EntriesBesideLock(const std::string& folder) {
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".lock") != 0) ++entries;
  }
  return entries;
}

class CFPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { env_->user_library = dir_.Sub("Library"); }

  std::string PathFor(const std::string& domain = kDomain) {
    return dir_.Sub("Library/Preferences/" + domain + ".plist");
  }
  // The value under key as XML text, "<none>" when none.
  std::string Get(CFPreferencesMBS& p, const std::string& key, const std::string& domain = kDomain) {
    auto value = p.CopyAppValue(NewCFStringMBS(key), NewCFStringMBS(domain));
    return value ? plist_files::NodeXml(value->Node()) : "<none>";
  }
  void SetTrue(CFPreferencesMBS& p, const std::string& key, const std::string& domain = kDomain) {
    p.SetAppValue(NewCFStringMBS(key), NewCFBooleanMBS(true), NewCFStringMBS(domain));
  }
  bool Sync(CFPreferencesMBS& p, const std::string& domain = kDomain) {
    return p.Synchronize(NewCFStringMBS(domain), p.kCFPreferencesCurrentUser(),
                         p.kCFPreferencesAnyHost());
  }

  // The start of a race with another writer: a file at PathFor() holding
  // Old = 1, and p, with Mine set, writing through hooks (kept as given,
  // but for .at) that count each step in seen_ as it is reached and then
  // call on_step(step, times that step has been reached).
  void MineOverOld(CFPreferencesMBS& p, std::function<void(WriteStep, int)> on_step,
                   WriteHooks hooks = {}) {
    WriteFile(PathFor(), Xml("<key>Old</key><integer>1</integer>\n"));
    hooks.at = [this, on_step](WriteStep step, const std::string&) {
      on_step(step, ++seen_[step]);
    };
    p.SetWriteHooksForTesting(hooks);
    SetTrue(p, "Mine");
  }
  std::map<WriteStep, int> seen_;

  // Sets up a bad file at path, and shows that the store reads it as empty,
  // logs once, never overwrites it, keeps a pending key readable, and writes
  // it once the file is repaired (or gone).
  void ExpectBadFileHandled(const std::string& path, const std::string& reason,
                            bool fix_by_removing, const std::function<void()>& set_up_bad) {
    set_up_bad();
    std::string before = Snapshot(path);
    const std::string line = "The preferences file " + path + " could not be read (" + reason +
                             "); it is left untouched and its settings are not used.";
    CFPreferencesMBS p;
    EXPECT_EQ(Get(p, "Mine"), "<none>");
    SetTrue(p, "Mine");
    EXPECT_FALSE(Sync(p));
    EXPECT_FALSE(Sync(p));
    EXPECT_EQ(Get(p, "Mine"), "<true/>");  // pending, still readable
    EXPECT_EQ(Snapshot(path), before);
    EXPECT_EQ(env_->log, std::vector<std::string>{line});

    std::filesystem::remove(path);
    if (!fix_by_removing) WriteFile(path, Xml("<key>Theirs</key><integer>7</integer>\n"));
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

  plist_files::ReplaceByRename(PathFor(), Xml("<key>A</key><integer>2</integer>\n"), 1000);
  EXPECT_EQ(Get(p, "A"), "<integer>1</integer>");
  EXPECT_TRUE(Sync(p));
  EXPECT_EQ(Get(p, "A"), "<integer>2</integer>");

  plist_files::RewriteInPlace(PathFor(), Xml("<key>B</key><string>b</string>\n"), 2000);
  EXPECT_EQ(Get(p, "A"), "<integer>2</integer>");
  EXPECT_TRUE(Sync(p));
  EXPECT_EQ(Get(p, "A"), "<none>");
  EXPECT_EQ(Get(p, "B"), "<string>b</string>");
  EXPECT_TRUE(env_->log.empty());
}

// A synchronise parses what it cannot take from a parse made before: the
// load's tree serves the write while the file has the bytes loaded, and the
// read-back of the bytes written serves the reload while the file has them.
TEST_F(CFPreferencesTest, ASynchroniseParsesOnlyBytesItHasNotParsed) {
  const std::string theirs = Xml("<key>Theirs</key><integer>2</integer>\n");
  struct Case {
    const char* name;
    bool pending;
    std::function<void(const std::string&)> meanwhile;  // another program, after the load
    uint64_t parses;  // by the synchronise
    const char* theirs;  // Theirs in memory after it
  } cases[] = {
      // The read-back check only.
      {"a pending key, file unchanged", true, nullptr, 1, "<none>"},
      {"nothing pending, file unchanged", false, nullptr, 0, "<none>"},
      // Their file is read by the write, then the read-back.
      {"a pending key, file replaced", true,
       [&](const std::string& path) { plist_files::ReplaceByRename(path, theirs, 1000); }, 2,
       "<integer>2</integer>"},
      {"nothing pending, file replaced", false,
       [&](const std::string& path) { plist_files::ReplaceByRename(path, theirs, 1000); }, 1,
       "<integer>2</integer>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(PathFor(), Xml("<key>Old</key><integer>1</integer>\n"));
    CFPreferencesMBS p;
    uint64_t before = PlistParseCount();
    EXPECT_EQ(Get(p, "Old"), "<integer>1</integer>");
    EXPECT_EQ(PlistParseCount() - before, 1u);  // the load
    if (c.pending) SetTrue(p, "Mine");
    if (c.meanwhile) c.meanwhile(PathFor());
    before = PlistParseCount();
    EXPECT_TRUE(Sync(p));
    EXPECT_EQ(PlistParseCount() - before, c.parses);
    EXPECT_EQ(Get(p, "Theirs"), c.theirs);
    EXPECT_EQ(Get(p, "Mine"), c.pending ? "<true/>" : "<none>");
    EXPECT_EQ(ValueXml(PathFor(), "Mine"), c.pending ? "<true/>" : "<none>");
    EXPECT_EQ(ValueXml(PathFor(), "Theirs"), c.theirs);
    // Memory is what a fresh load gives.
    CFPreferencesMBS fresh;
    for (const char* key : {"Old", "Theirs", "Mine"}) EXPECT_EQ(Get(p, key), Get(fresh, key)) << key;
    // Once more with nothing new: no parse.
    before = PlistParseCount();
    EXPECT_TRUE(Sync(p));
    EXPECT_EQ(PlistParseCount() - before, 0u);
    EXPECT_EQ(Get(p, "Mine"), c.pending ? "<true/>" : "<none>");
  }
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
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    CFPreferencesMBS p;
    SetTrue(p, "Mine", domain);
    p.SetAppValue(NewCFStringMBS("Gone"), nullptr, NewCFStringMBS(domain));
    EXPECT_EQ(Get(p, "Mine", domain), "<true/>");
    EXPECT_EQ(Get(p, "Gone", domain), "<none>");

    // Another program writes between our read and our synchronisation.
    plist_files::RewriteInPlace(path, encode(Xml("<key>Other</key><string>y</string>\n"
                                                 "<key>Gone</key><integer>1</integer>\n"
                                                 "<key>Third</key><real>0.5</real>\n")),
                                3000);
    EXPECT_TRUE(Sync(p, domain));
    EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
    EXPECT_EQ(ValueXml(path, "Other"), "<string>y</string>");
    EXPECT_EQ(ValueXml(path, "Third"), "<real>0.5</real>");
    EXPECT_EQ(ValueXml(path, "Gone"), "<none>");
    EXPECT_EQ(plist_files::IsBinaryFile(path), binary);
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(Get(p, "Third", domain), "<real>0.5</real>");
  }
  // No temporary file is left beside them.
  EXPECT_EQ(EntriesBesideLock(dir_.Sub("Library/Preferences")), 2u);
}

TEST_F(CFPreferencesTest, NewFileIsBinaryAndPrivateInNewPrivateFolders) {
  CFPreferencesMBS p;
  EXPECT_EQ(Get(p, "Mine"), "<none>");
  SetTrue(p, "Mine");
  EXPECT_TRUE(Sync(p));
  EXPECT_TRUE(plist_files::IsBinaryFile(PathFor()));
  EXPECT_EQ(ModeOf(PathFor()), 0600u);
  EXPECT_EQ(ModeOf(dir_.Sub("Library")), 0700u);
  EXPECT_EQ(ModeOf(dir_.Sub("Library/Preferences")), 0700u);

  CFPreferencesMBS second_reader;
  EXPECT_EQ(Get(second_reader, "Mine"), "<true/>");
  EXPECT_TRUE(env_->log.empty());
}

TEST_F(CFPreferencesTest, SymbolicLinkToTheFileIsKept) {
  WriteFile(dir_.Sub("elsewhere/real.plist"), Xml("<key>A</key><integer>1</integer>\n"));
  std::filesystem::create_directories(dir_.Sub("Library/Preferences"));
  ASSERT_EQ(symlink("../../elsewhere/real.plist", PathFor().c_str()), 0);
  CFPreferencesMBS p;
  SetTrue(p, "Mine");
  EXPECT_TRUE(Sync(p));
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
  EXPECT_FALSE(std::filesystem::exists(PathFor()));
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
      {"FIFO", "it is not a regular file", true, [&] {
         std::filesystem::create_directories(dir_.Sub("Library/Preferences"));
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       }},
      {"one byte over 4 MiB", "it is larger than 4 MiB", false,
       [&] { WriteFile(path, PaddedTo(good_xml, (4 << 20) + 1)); }},
      {"200000 nested arrays", "it is nested deeper than 512 levels", false, [&] {
         std::string arrays;
         for (int i = 0; i < 200000; ++i) arrays += "<array>";
         for (int i = 0; i < 200000; ++i) arrays += "</array>";
         WriteFile(path, Xml("<key>A</key>" + arrays + "\n"));
       }},
      {"shared references",
       "it expands to more than 65562 objects (65536 + 1 for every 8 bytes of the file)", true, [&] {
         plist_files::BinaryPlist b;
         plist_files::BinaryPlist::Ref inner = b.Bool(true);
         for (int i = 0; i < 40; ++i) inner = b.Array({inner, inner});
         WriteFile(path, b.Build(b.Dict({{std::string("A"), inner}})));
       }},
      {"byte above 0x7F in a one-byte string",
       "it holds a one-byte string with a byte above 0x7F", true, [&] {
         plist_files::BinaryPlist b;
         WriteFile(path, b.Build(b.Dict({{std::string("AutoQuickCleanDa\x9cWednesdayTime"),
                                          b.Int(52200)}})));
       }},
      {"NUL in a key", "it holds a dictionary key with a NUL character", true, [&] {
         plist_files::BinaryPlist b;
         WriteFile(path, b.Build(b.Dict({{std::string("Mine\0x", 6), b.Bool(false)}})));
       }},
      {"NUL byte in XML", "it holds a NUL character, which XML does not allow", false,
       [&] { WriteFile(path, Xml("<key>A</key><string>a" + std::string(1, '\0') + "b</string>\n")); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->log.clear();
    std::filesystem::remove_all(path);
    ExpectBadFileHandled(path, c.reason, c.fix_by_removing, c.set_up);
  }
}

TEST_F(CFPreferencesTest, FileWithoutReadPermissionIsNeverOverwritten) {
  std::string path = PathFor();
  auto check = [&] {
    ExpectBadFileHandled(path, "permission denied", false, [&] {
      WriteFile(path, Xml("<key>A</key><string>a</string>\n"));
      ASSERT_EQ(chmod(path.c_str(), 0), 0);
    });
  };
  if (geteuid() != 0) {
    check();
    return;
  }
  // Root reads every file whatever its permission bits: the case runs as an
  // unprivileged user in a child process, in a folder that user owns.
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
  testing_support::AsUser(kNobody, check);
}

// An unreadable file is logged once until it changes, whatever the change:
// read again as it is, nothing more is said; after each change below it is
// logged once more.
TEST_F(CFPreferencesTest, UnreadableFileIsLoggedOnceUntilItChanges) {
  const std::string path = PathFor();
  auto line = [&](const std::string& reason) {
    return "The preferences file " + path + " could not be read (" + reason +
           "); it is left untouched and its settings are not used.";
  };
  plist_files::RewriteInPlace(path, "hello\n", 1000);
  CFPreferencesMBS p;
  EXPECT_FALSE(Sync(p));
  EXPECT_FALSE(Sync(p));
  ASSERT_EQ(env_->log, std::vector<std::string>{line("it is not a property list")});

  struct Step {
    const char* name;
    std::function<void()> change;
    const char* reason;
  } steps[] = {
      {"the same bytes in place, a second later",
       [&] { plist_files::RewriteInPlace(path, "hello\n", 1001); }, "it is not a property list"},
      {"its permission bits", [&] { ASSERT_EQ(chmod(path.c_str(), 0640), 0); },
       "it is not a property list"},
      {"other bytes of the same size and time by rename",
       [&] { plist_files::ReplaceByRename(path, "jello\n", 1001); }, "it is not a property list"},
      {"another fault", [&] { WriteFile(path, ""); }, "it is empty"},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    env_->log.clear();
    step.change();
    EXPECT_FALSE(Sync(p));
    EXPECT_FALSE(Sync(p));
    EXPECT_EQ(env_->log, std::vector<std::string>{line(step.reason)});
  }
}

TEST_F(CFPreferencesTest, AFileOfExactlyTheSizeCapIsRead) {
  WriteFile(PathFor(), PaddedTo(Xml("<key>A</key><integer>1</integer>\n"), 4 << 20));
  CFPreferencesMBS p;
  EXPECT_EQ(Get(p, "A"), "<integer>1</integer>");
  EXPECT_TRUE(env_->log.empty());
}

TEST_F(CFPreferencesTest, StringsWithNulAreWrittenWholeOrNotAtAll) {
  const std::string text("a\0b", 3);
  auto set_text = [&](CFPreferencesMBS& p, const std::string& domain) {
    p.SetAppValue(NewCFStringMBS("S"), NewCFStringMBS(text), NewCFStringMBS(domain));
  };
  auto read_text = [&](const std::string& domain) {
    CFPreferencesMBS reader;
    auto value = reader.CopyAppValue(NewCFStringMBS("S"), NewCFStringMBS(domain));
    auto string = std::dynamic_pointer_cast<CFStringMBS>(value);
    return string ? string->str() : "<none>";
  };

  // Binary files hold them.
  CFPreferencesMBS p;
  set_text(p, "com.example.bin");
  EXPECT_TRUE(Sync(p, "com.example.bin"));
  EXPECT_EQ(read_text("com.example.bin"), text);

  // XML cannot: the write is refused on reading its own bytes back, the file
  // stays as it was, the key stays pending, and the log says why once.
  std::string path = PathFor("com.example.xml");
  WriteFile(path, Xml("<key>A</key><integer>1</integer>\n"));
  std::string before = ReadFile(path);
  set_text(p, "com.example.xml");
  EXPECT_FALSE(Sync(p, "com.example.xml"));
  EXPECT_FALSE(Sync(p, "com.example.xml"));
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(Get(p, "A", "com.example.xml"), "<integer>1</integer>");
  auto pending = std::dynamic_pointer_cast<CFStringMBS>(
      p.CopyAppValue(NewCFStringMBS("S"), NewCFStringMBS("com.example.xml")));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->str(), text);
  EXPECT_EQ(env_->log, std::vector<std::string>{
                           "The preferences file " + path +
                           " could not be written (its new content would not be readable: it "
                           "holds a NUL character, which XML does not allow)."});

  // A key holding a NUL is never stored.
  p.SetAppValue(NewCFStringMBS(std::string("K\0", 2)), NewCFBooleanMBS(true),
                NewCFStringMBS("com.example.bin"));
  EXPECT_EQ(p.CopyAppValue(NewCFStringMBS(std::string("K\0", 2)), NewCFStringMBS("com.example.bin")),
            nullptr);
  EXPECT_EQ(Get(p, "K", "com.example.bin"), "<none>");
}

TEST_F(CFPreferencesTest, AnotherProgramsFileThatArrivesDuringAWriteIsMergedNotLost) {
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "replacing a file" : "creating the file");
    std::string domain = exists ? "com.example.replace" : "com.example.create";
    std::string path = PathFor(domain);
    if (exists) WriteFile(path, Xml("<key>Old</key><integer>1</integer>\n"));
    CFPreferencesMBS p;
    int calls = 0;
    // Right before our file goes in place, another program puts its own
    // there, once.
    WriteHooks hooks;
    hooks.at = [&](WriteStep step, const std::string& target) {
      if (step != WriteStep::kBeforeCheck || calls++ > 0) return;
      EXPECT_EQ(target, path);
      plist_files::ReplaceByRename(
          path, Xml("<key>Old</key><integer>1</integer>\n<key>Theirs</key><true/>\n"), 5000);
    };
    p.SetWriteHooksForTesting(hooks);
    SetTrue(p, "Mine", domain);
    EXPECT_TRUE(Sync(p, domain));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
    EXPECT_EQ(ValueXml(path, "Theirs"), "<true/>");
    EXPECT_EQ(ValueXml(path, "Old"), "<integer>1</integer>");
    EXPECT_EQ(Get(p, "Theirs", domain), "<true/>");
  }
  // Nothing is left beside the files.
  EXPECT_EQ(EntriesBesideLock(dir_.Sub("Library/Preferences")), 2u);
  EXPECT_TRUE(env_->log.empty());
}

// The bits of the real under key in path, as read by libplist.
uint64_t RealBitsAt(const std::string& path, const std::string& key, const std::string& index = "") {
  plist_files::Plist root = plist_files::Load(path);
  plist_t item = root ? plist_dict_get_item(root.get(), key.c_str()) : nullptr;
  if (item && !index.empty()) item = plist_array_get_item(item, std::stoi(index));
  double value = 1;
  if (item) plist_get_real_val(item, &value);
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Has another program rename its file (bytes) over path once, right
// before p's write checks the file.
void ReplaceOnceBeforeCheck(CFPreferencesMBS& p, const std::string& path, const std::string& bytes) {
  WriteHooks hooks;
  auto calls = std::make_shared<int>(0);
  hooks.at = [=](WriteStep step, const std::string&) {
    if (step == WriteStep::kBeforeCheck && (*calls)++ == 0) plist_files::ReplaceByRename(path, bytes, 5000);
  };
  p.SetWriteHooksForTesting(hooks);
}

TEST_F(CFPreferencesTest, ValuesThatLibplistWouldWriteChangedNeverBlockAWrite) {
  // libplist writes -0.0 as "0.0" in XML; the file keeps it exactly.
  const uint64_t kNegativeZero = uint64_t{1} << 63;
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    std::string domain = binary ? "com.example.bin" : "com.example.xml";
    std::string path = PathFor(domain);
    std::string xml = Xml("<key>Z</key><real>-0.0</real>\n"
                          "<key>L</key><array><real>0.0</real><real>-0</real><real>0.5</real></array>\n"
                          "<key>S</key><string>&lt;real&gt;0.0&lt;/real&gt;</string>\n"
                          "<key>D</key><date>0001-01-01T00:00:00Z</date>\n"
                          "<key>R&#13;</key><string>a&#13;b\r\nc</string>\n");
    WriteFile(path, binary ? plist_files::ToBinary(xml) : xml);
    CFPreferencesMBS p;
    SetTrue(p, "Mine", domain);
    EXPECT_TRUE(Sync(p, domain));
    EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
    EXPECT_EQ(RealBitsAt(path, "Z"), kNegativeZero);
    EXPECT_EQ(RealBitsAt(path, "L", "0"), 0u);
    EXPECT_EQ(RealBitsAt(path, "L", "1"), kNegativeZero);
    EXPECT_EQ(ValueXml(path, "S"), "<string>&lt;real&gt;0.0&lt;/real&gt;</string>");
    // A CR from a reference stays a CR; a CR LF in XML text is one LF
    // (the binary file holds both as libplist read them).
    EXPECT_EQ(ValueXml(path, "R\r"), binary ? "<string>a\rb\r\nc</string>" : "<string>a\rb\nc</string>");
    EXPECT_EQ(plist_files::IsBinaryFile(path), binary);
    // libplist writes the year as "1"; other readers need four digits.
    if (!binary) {
      EXPECT_NE(ReadFile(path).find("<date>0001-01-01T00:00:00Z</date>"), std::string::npos);
    }
  }
  // XML holds neither a NaN's sign nor a date's fraction of a second: such
  // values, merged from a binary file that another program puts in place
  // during a write to an XML file, are written as XML holds them.
  std::string path = PathFor("com.example.xml");
  plist_files::Plist theirs(plist_new_dict());
  plist_dict_set_item(theirs.get(), "D", plist_new_date(100, 500000));
  plist_dict_set_item(theirs.get(), "N", plist_new_real(-NAN));
  std::string binary = plist_files::ToBinary(theirs);
  CFPreferencesMBS p;
  ReplaceOnceBeforeCheck(p, path, binary);
  SetTrue(p, "Later", "com.example.xml");
  EXPECT_TRUE(Sync(p, "com.example.xml"));
  EXPECT_FALSE(plist_files::IsBinaryFile(path));
  EXPECT_EQ(ValueXml(path, "D"), "<date>2001-01-01T00:01:40Z</date>");
  EXPECT_EQ(ValueXml(path, "N"), "<real>nan</real>");
  EXPECT_EQ(ValueXml(path, "Later"), "<true/>");
  EXPECT_EQ(env_->log, std::vector<std::string>{});
}

// A preference file as another program writes it (libplist's writers):
// D, a date of seconds since 2001, and N = n.
std::string DateFile(double seconds, int n, bool binary) {
  plist_files::Plist root(plist_new_dict());
  plist_dict_set_item(root.get(), "D", NewDateNode(seconds));
  plist_dict_set_item(root.get(), "N", plist_new_uint(n));
  return binary ? plist_files::ToBinary(root) : plist_files::ToXml(root);
}

// The date under key D in path, bit for bit (as it would read the bits of
// a real); ~0 when there is none.
uint64_t DateBitsAt(const std::string& path) {
  plist_files::Plist root = plist_files::Load(path);
  plist_t item = root ? plist_dict_get_item(root.get(), "D") : nullptr;
  if (plist_get_node_type(item) != PLIST_DATE) return ~uint64_t{0};
  double seconds = DateSeconds(item);
  uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  return bits;
}

uint64_t Bits(double seconds) {
  uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  return bits;
}

TEST_F(CFPreferencesTest, AnotherProgramsChangeOfADateIsKeptAtAnyDistanceFrom2001) {
  // Right before our file goes in place, another program changes D and N.
  // Dates are compared whole: not as 32-bit seconds, nor without the sign
  // of their fraction.
  struct Case {
    const char* name;
    double before, after;  // seconds since 2001-01-01 UTC
    bool xml;              // whether XML can hold the two apart
  };
  const Case cases[] = {
      {"2080 to 2090", 2492985600.0, 2821651200.0, true},
      {"1850 to 1800", -4765132800.0, -6342969600.0, true},
      {"the year-4001 \"never\" to 3001", 63113904000.0, 31556908800.0, true},
      {"half a second before 2001 to half a second after", -0.5, 0.5, false},
      {"half a second after 2001 to half a second before", 0.5, -0.5, false},
      {"unchanged, far from 2001", 63113904000.0, 63113904000.0, true},
      {"unchanged, near 2001", 0.25, 0.25, false},
  };
  int file = 0;
  for (bool binary : {true, false}) {
    for (const Case& c : cases) {
      if (!binary && !c.xml) continue;
      SCOPED_TRACE(std::string(binary ? "binary: " : "XML: ") + c.name);
      std::string domain = "com.example.date" + std::to_string(file++);
      std::string path = PathFor(domain);
      WriteFile(path, DateFile(c.before, 1, binary));
      CFPreferencesMBS p;
      ReplaceOnceBeforeCheck(p, path, DateFile(c.after, 2, binary));
      SetTrue(p, "Mine", domain);
      EXPECT_TRUE(Sync(p, domain));
      EXPECT_EQ(DateBitsAt(path), Bits(c.after));
      EXPECT_EQ(ValueXml(path, "N"), "<integer>2</integer>");
      EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
      EXPECT_EQ(plist_files::IsBinaryFile(path), binary);
    }
  }
  EXPECT_EQ(env_->log, std::vector<std::string>{});

  // A date that the XML form does not hold (the year 10000), merged from
  // a binary file of theirs during a write to an XML file: that write is
  // refused, their file stays, and the next write keeps its format and the
  // date.
  std::string path = PathFor();
  WriteFile(path, DateFile(0, 1, false));
  const double kYear10000 = 252423993600.0;
  std::string theirs = DateFile(kYear10000, 2, true);
  CFPreferencesMBS p;
  ReplaceOnceBeforeCheck(p, path, theirs);
  SetTrue(p, "Mine");
  EXPECT_FALSE(Sync(p));
  EXPECT_EQ(ReadFile(path), theirs);
  EXPECT_EQ(env_->log, std::vector<std::string>{"The preferences file " + path +
                                                " could not be written (its new content cannot "
                                                "be written in the XML form: it holds a date "
                                                "outside the years 0 to 9999)."});
  EXPECT_TRUE(Sync(p));
  EXPECT_EQ(DateBitsAt(path), Bits(kYear10000));
  EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
  EXPECT_TRUE(plist_files::IsBinaryFile(path));
}

TEST_F(CFPreferencesTest, ANewValueThatWouldNotReadBackAsWrittenIsRefused) {
  // The binary form cannot hold a string that is not UTF-8: the write is
  // refused, the file stays as it was and the key stays pending.
  std::string path = PathFor();
  WriteFile(path, plist_files::ToBinary(Xml("<key>A</key><integer>1</integer>\n")));
  std::string before = ReadFile(path);
  CFPreferencesMBS p;
  p.SetAppValue(NewCFStringMBS("S"), NewCFStringMBS("a\xff\xfez"), NewCFStringMBS(kDomain));
  SetTrue(p, "Mine");
  EXPECT_FALSE(Sync(p));
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(Get(p, "Mine"), "<true/>");
  EXPECT_EQ(env_->log, std::vector<std::string>{"The preferences file " + path +
                                                " could not be written (its new content cannot "
                                                "be written in the binary form: it holds text "
                                                "that is not UTF-8)."});
}

// Another program's way of putting a new version of the file in place.
void TheirRename(const std::string& path, const std::string& keys, time_t mtime) {
  plist_files::ReplaceByRename(path, Xml("<key>Old</key><integer>1</integer>\n" + keys), mtime);
}

TEST_F(CFPreferencesTest, AFileReplacedBeforeTheIdentityCheckIsMergedWithoutTakingItOut) {
  std::string path = PathFor();
  CFPreferencesMBS p;
  MineOverOld(p, [&](WriteStep step, int n) {
    if (n == 1 && step == WriteStep::kBeforeIdentity)
      TheirRename(path, "<key>T1</key><true/>\n", 5000);  // same moment as the content check
  });
  EXPECT_TRUE(Sync(p));
  EXPECT_EQ(seen_[WriteStep::kBeforePutBack], 0) << "their file was taken out of place";
  EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
  EXPECT_EQ(ValueXml(path, "T1"), "<true/>");
}

TEST_F(CFPreferencesTest, EveryFileOfTheirsThatTheExchangeTakesOutIsPutBack) {
  // Their first file comes in after our last check, and a newer one while
  // the first is being put back: neither may be dropped.
  std::string path = PathFor();
  CFPreferencesMBS p;
  MineOverOld(p, [&](WriteStep step, int n) {
    if (step == WriteStep::kBeforeExchange && n == 1)
      TheirRename(path, "<key>T1</key><true/>\n", 5000);
    if (step == WriteStep::kBeforePutBack && n == 1)
      TheirRename(path, "<key>T1</key><true/>\n<key>T2</key><true/>\n", 6000);
  });
  EXPECT_TRUE(Sync(p));
  EXPECT_EQ(seen_[WriteStep::kBeforePutBack], 2);
  EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
  EXPECT_EQ(ValueXml(path, "T1"), "<true/>");
  EXPECT_EQ(ValueXml(path, "T2"), "<true/>");
  EXPECT_EQ(ValueXml(path, "Old"), "<integer>1</integer>");
  EXPECT_EQ(EntriesBesideLock(dir_.Sub("Library/Preferences")), 1u);
}

TEST_F(CFPreferencesTest, TheirChangesThatCouldNotBePutBackGoWithOursWhenTheWriteFails) {
  std::string path = PathFor();
  // Their file cannot go back, and the next exchange fails too.
  WriteHooks failing;
  failing.exchange_error = [&](WriteStep step) {
    if (step == WriteStep::kBeforePutBack) return EIO;
    return step == WriteStep::kBeforeExchange && seen_[step] >= 2 ? EIO : 0;
  };
  CFPreferencesMBS p;
  MineOverOld(p, [&](WriteStep step, int n) {
    if (n == 1 && step == WriteStep::kBeforeExchange)
      TheirRename(path, "<key>T1</key><true/>\n", 5000);
  }, failing);
  EXPECT_FALSE(Sync(p));
  EXPECT_EQ(Get(p, "T1"), "<true/>");  // carried with ours, readable meanwhile
  EXPECT_EQ(EntriesBesideLock(dir_.Sub("Library/Preferences")), 1u);

  p.SetWriteHooksForTesting(WriteHooks{});
  EXPECT_TRUE(Sync(p));
  EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
  EXPECT_EQ(ValueXml(path, "T1"), "<true/>");
  EXPECT_EQ(ValueXml(path, "Old"), "<integer>1</integer>");
}

TEST_F(CFPreferencesTest, ALinkAtThePathReplacedDuringAWriteIsNoLostWrite) {
  for (WriteStep when : {WriteStep::kBeforeCheck, WriteStep::kBeforeExchange}) {
    SCOPED_TRACE(when == WriteStep::kBeforeCheck ? "before the check" : "before the exchange");
    std::filesystem::remove_all(dir_.Sub("Library"));
    std::filesystem::remove_all(dir_.Sub("elsewhere"));
    WriteFile(dir_.Sub("elsewhere/real.plist"), Xml("<key>A</key><integer>1</integer>\n"));
    std::filesystem::create_directories(dir_.Sub("Library/Preferences"));
    ASSERT_EQ(symlink("../../elsewhere/real.plist", PathFor().c_str()), 0);
    CFPreferencesMBS p;
    int calls = 0;
    WriteHooks hooks;
    hooks.at = [&](WriteStep step, const std::string&) {
      if (step == when && calls++ == 0)  // the link becomes a file of their own
        plist_files::ReplaceByRename(PathFor(), Xml("<key>Theirs</key><true/>\n"), 5000);
    };
    p.SetWriteHooksForTesting(hooks);
    SetTrue(p, "Mine");
    EXPECT_TRUE(Sync(p));
    EXPECT_FALSE(std::filesystem::is_symlink(PathFor()));
    EXPECT_EQ(ValueXml(PathFor(), "Mine"), "<true/>");
    EXPECT_EQ(ValueXml(PathFor(), "Theirs"), "<true/>");
    // Seen before the exchange, the file the link led to is left alone.
    if (when == WriteStep::kBeforeCheck) {
      EXPECT_EQ(ValueXml(dir_.Sub("elsewhere/real.plist"), "Mine"), "<none>");
    }
  }
}

TEST_F(CFPreferencesTest, OurWritersAreSerialisedWhereTheFileSystemCannotExchange) {
  std::string path = PathFor();
  WriteFile(path, Xml("<key>Old</key><integer>1</integer>\n"));
  WriteHooks no_exchange;
  no_exchange.exchange_error = [](WriteStep) { return EINVAL; };
  no_exchange.lock_tries = 1;
  CFPreferencesMBS mine, theirs;
  theirs.SetWriteHooksForTesting(no_exchange);
  bool theirs_synced = true;
  WriteHooks hooks = no_exchange;
  int calls = 0;
  hooks.at = [&](WriteStep step, const std::string&) {
    // Our second store writes in the moment between our last check and
    // our rename.
    if (step != WriteStep::kBeforeExchange || calls++ > 0) return;
    SetTrue(theirs, "Theirs");
    theirs_synced = Sync(theirs);
  };
  mine.SetWriteHooksForTesting(hooks);
  SetTrue(mine, "Mine");
  EXPECT_TRUE(Sync(mine));
  EXPECT_FALSE(theirs_synced);  // it waited for the lock, and its key stays pending
  EXPECT_TRUE(Sync(theirs));
  EXPECT_EQ(ValueXml(path, "Mine"), "<true/>");
  EXPECT_EQ(ValueXml(path, "Theirs"), "<true/>");
  EXPECT_EQ(ValueXml(path, "Old"), "<integer>1</integer>");
  EXPECT_EQ(env_->log, std::vector<std::string>{"The preferences file " + path +
                                                " could not be written (another writer kept it "
                                                "locked)."});
}

// Another writer as the main application is: read, change, write a new file
// and rename it over, n times, each time setting its own key Theirs<i>.
void RenamingWriter(const std::string& path, int n) {
  for (int i = 0; i < n; ++i) {
    plist_files::Plist root = plist_files::Load(path);
    if (!root) root.reset(plist_new_dict());
    plist_dict_set_item(root.get(), ("Theirs" + std::to_string(i)).c_str(), plist_new_bool(1));
    std::string tmp = path + ".theirs";
    WriteFile(tmp, plist_files::ToBinary(root));
    ::rename(tmp.c_str(), path.c_str());
    // A fraction of a millisecond before its next read, as any program
    // that does something between two writes: a writer that reads again
    // within microseconds of its own rename can read ours in the moment it
    // is out of place (see the README's limits).
    usleep(200);
  }
}

int Missing(const std::string& path, const std::string& prefix, int n) {
  plist_files::Plist root = plist_files::Load(path);
  int missing = 0;
  for (int i = 0; i < n; ++i)
    if (!root || !plist_dict_get_item(root.get(), (prefix + std::to_string(i)).c_str())) ++missing;
  return missing;
}

double ProcessCpuSeconds() {
  struct timespec t = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Binary files whose values share libplist's writer's hash buckets, which
// made its write quadratic (4.2 s and over 6 s of CPU against a read of
// 0.13 s and 0.02 s): a synchronise with a pending key, which reads the file
// four times, costs about what its reads cost. The bound, 6 reads of the
// same file in the same run plus some slack, follows the machine's speed
// and load, and stays far below the quadratic writer's cost.
TEST_F(CFPreferencesTest, AWriteCostsAboutWhatItsReadsCostWhateverTheValues) {
#ifdef __SANITIZE_ADDRESS__
  constexpr double kSlack = 2.0;  // the sanitizers slow the writer's own steps
#else
  constexpr double kSlack = 0.5;
#endif
  struct Shape {
    const char* name;
    int entries;
    bool colliding_strings;
  };
  for (Shape shape : {Shape{"130,000 number keys", 130000, false},
                      Shape{"65,536 strings of aa and b@ blocks", 65536, true}}) {
    SCOPED_TRACE(shape.name);
    plist_files::BinaryPlist b;
    std::vector<std::pair<std::string, plist_files::BinaryPlist::Ref>> entries;
    for (int i = 0; i < shape.entries; ++i) {
      std::string text;  // 16 blocks, each "aa" or "b@": all equal under djb2
      for (int bit = 0; bit < 16; ++bit) text += (i >> bit & 1) ? "b@" : "aa";
      entries.emplace_back(std::to_string(i), shape.colliding_strings ? b.Ascii(text) : b.Int(i));
    }
    std::string file = b.Build(b.Dict(entries));
    // One read of the file, the least of three, beside the synchronise.
    double read = 1e9;
    for (int i = 0; i < 3; ++i) {
      double before = ProcessCpuSeconds();
      std::string reason;
      PlistPtr(ParsePlistBytes(file, &reason));
      read = std::min(read, ProcessCpuSeconds() - before);
    }
    double cpu = 1e9;  // the least of two
    for (int i = 0; i < 2; ++i) {
      WriteFile(PathFor(), file);
      double start = ProcessCpuSeconds();
      {
        CFPreferencesMBS p;
        EXPECT_EQ(Get(p, "Mine"), "<none>");
        SetTrue(p, "Mine");
        EXPECT_TRUE(Sync(p));
      }
      cpu = std::min(cpu, ProcessCpuSeconds() - start);
    }
    EXPECT_LT(cpu, kSlack + 6 * read);
    std::cout << shape.name << ": " << cpu << " s of CPU, a read " << read << " s" << std::endl;
    EXPECT_EQ(ValueXml(PathFor(), "Mine"), "<true/>");
    std::string last(32, '\0');
    for (int bit = 0; bit < 16; ++bit) last.replace(2 * bit, 2, "b@");
    EXPECT_EQ(ValueXml(PathFor(), "65535"),
              shape.colliding_strings ? "<string>" + last + "</string>" : "<integer>65535</integer>");
    EXPECT_EQ(ReadFile(PathFor()).compare(0, 8, "bplist00"), 0);
  }
}

// Synchronises until it succeeds (a write that met the file changing too
// often, or our other store holding the lock too long, left its keys
// pending); false when it never does.
bool SyncUntilWritten(const std::function<bool()>& sync) {
  for (int i = 0; i < 100; ++i)
    if (sync()) return true;
  return false;
}

TEST_F(CFPreferencesTest, StressAgainstAnotherWriterLosesNoneOfItsUpdates) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kWrites = 250;  // the same run, shorter: the sanitizers slow each write
#else
  constexpr int kWrites = 1000;
#endif
  // In memory where the machine has it, so that the flushes to disk of two
  // thousand writes do not make the run long.
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::string saved = old_tmpdir ? old_tmpdir : "";
  if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  testing_support::TempDir home;
  if (old_tmpdir) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  env_->user_library = home.Sub("Library");
  std::string path = home.Sub(std::string("Library/Preferences/") + kDomain + ".plist");
  // A file system that cannot exchange, as our writers meet it.
  WriteHooks no_exchange;
  no_exchange.exchange_error = [](WriteStep) { return EINVAL; };
  for (bool can_exchange : {true, false}) {
    for (bool other_is_a_store : {false, true}) {
      std::string run = std::string(other_is_a_store ? "second store" : "renaming writer") +
                        (can_exchange ? "" : ", no exchange");
      SCOPED_TRACE(run);
      std::filesystem::remove(path);
      WriteFile(path, plist_files::ToBinary(Xml("<key>Start</key><true/>\n")));
      fflush(nullptr);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (other_is_a_store) {
          CFPreferencesMBS theirs;
          if (!can_exchange) theirs.SetWriteHooksForTesting(no_exchange);
          for (int i = 0; i < kWrites; ++i) {
            SetTrue(theirs, "Theirs" + std::to_string(i));
            Sync(theirs);
          }
          // Its last keys may still be pending: it ends as a program does.
          if (!SyncUntilWritten([&] { return Sync(theirs); })) _exit(2);
        } else {
          RenamingWriter(path, kWrites);
        }
        _exit(0);
      }
      CFPreferencesMBS mine;
      if (!can_exchange) mine.SetWriteHooksForTesting(no_exchange);
      int failed = 0;
      for (int i = 0; i < kWrites; ++i) {
        SetTrue(mine, "Mine" + std::to_string(i));
        if (!Sync(mine)) ++failed;
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(SyncUntilWritten([&] { return Sync(mine); }));
      int theirs_missing = Missing(path, "Theirs", kWrites);
      int mine_missing = Missing(path, "Mine", kWrites);
      if (other_is_a_store) {
        // Our writers are serialised by their lock: neither loses anything.
        EXPECT_EQ(mine_missing, 0);
        EXPECT_EQ(theirs_missing, 0);
      } else if (can_exchange) {
        // A file of theirs that an exchange takes out is put back and merged,
        // so its last update stays whatever the timing. Earlier ones are
        // lost when it reads our file in the moment it is out of place, and
        // ours when it renames without looking (see the README's limits).
        EXPECT_EQ(ValueXml(path, "Theirs" + std::to_string(kWrites - 1)), "<true/>");
      }
      std::printf("[ figures  ] %s: %d of our %d updates lost, %d of its %d; %d writes deferred\n",
                  run.c_str(), mine_missing, kWrites, theirs_missing, kWrites, failed);
      EXPECT_EQ(ValueXml(path, "Start"), "<true/>");
    }
  }
  // Writes that met the file changing too often, or our other store's lock
  // taken too long, said so, and nothing else.
  for (const std::string& line : env_->log) {
    EXPECT_TRUE(line == "The preferences file " + path +
                            " could not be written (it kept changing while being written)." ||
                line == "The preferences file " + path +
                            " could not be written (another writer kept it locked).")
        << line;
  }
}

}  // namespace
}  // namespace platform
