/*
 * Tests the static getters and setter of CorePreferencesModified against a preferences file that
 * each test writes itself. Every test writes a property list to PlistPath() and then calls Load(),
 * so the getters answer from that file. Values that a getter cannot convert show a message in
 * env_->messages, and env_->log counts logged lines. The tests cover each stored kind through the
 * bool, date, binary and file getters, the exact message text and its 512-character cut, writes
 * that reach the file and a second reader at once, the domain, and strings that hold NUL
 * characters.
 */
#include "prefs/core_preferences_modified.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/prefstore/cfpreferences.h"
#include "platform/base/text.h"
#include "tests/support/binary_plist.h"
#include "tests/prefs/prefs_fixture.h"

namespace {

using plist_files::Xml;
using testing_support::WriteFile;

// Stands in for the date getter's seconds where a real value is infinite.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");
// The XML prelude that the XML part of each conversion message is expected to begin with.
constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

using CorePreferencesTest = PrefsTest;

// Every kind of stored value through every getter.
TEST_F(CorePreferencesTest, EveryKindThroughEveryGetter) {
  // "/tmp/x" and a file URL as stored data.
  const std::string path_b64 = "L3RtcC94";                          // /tmp/x
  const std::string url_b64 = "ZmlsZTovLy90bXAveSUyMHo=";           // file:///tmp/y%20z
  // One stored key and what each getter is expected to return for it.
  struct Case {
    const char* key;
    std::string stored;   // XML of the value; empty for nothing stored
    bool boolean;
    double seconds;       // TotalSeconds of the date getter
    // The bytes the binary getter returns, which are empty for every kind but data.
    std::string binary;
    std::string file;     // path, or "<none>"
    bool message;         // the bool and the date getter each show one box
  } cases[] = {
      {"StrEmpty", "<string></string>", false, 0, "", "<none>", false},
      {"StrFalse", "<string>false</string>", false, 0, "", "<none>", false},
      {"StrNoCaps", "<string>NO</string>", false, 0, "", "<none>", false},
      {"StrZero", "<string>0.0</string>", false, 0, "", "<none>", false},
      {"Str900", "<string>900</string>", true, 900, "", "<none>", false},
      {"StrSpaceFalse", "<string> false</string>", true, 0, "", "<none>", false},
      {"StrWord", "<string>yes</string>", true, 0, "", "<none>", false},
      {"StrPath", "<string>/tmp/x</string>", true, 0, "", "<none>", false},
      {"IntZero", "<integer>0</integer>", false, 0, "", "<none>", false},
      {"Int900", "<integer>900</integer>", true, 900, "", "<none>", false},
      {"IntNegative", "<integer>-1</integer>", true, -1, "", "<none>", false},
      {"IntBeyond2p53", "<integer>9007199254740993</integer>", true, 9007199254740992.0, "",
       "<none>", false},
      {"RealHalf", "<real>52200.5</real>", true, 52200.5, "", "<none>", false},
      {"RealQuarter", "<real>0.25</real>", true, 0.25, "", "<none>", false},
      {"RealInf", "<real>inf</real>", true, kInf, "", "<none>", false},
      {"RealNaN", "<real>nan</real>", true, kNaN, "", "<none>", false},
      {"BoolTrue", "<true/>", true, 1, "", "<none>", false},
      {"BoolFalse", "<false/>", false, 0, "", "<none>", false},
      {"DataPath", "<data>" + path_b64 + "</data>", false, 0, "/tmp/x", "/tmp/x", true},
      {"DataUrl", "<data>" + url_b64 + "</data>", false, 0, "file:///tmp/y%20z", "/tmp/y z", true},
      {"DataEmpty", "<data></data>", false, 0, "", "<none>", true},
      {"Date", "<date>2020-01-02T03:04:05Z</date>", false, 0, "", "<none>", true},
      {"Array", "<array><integer>1</integer></array>", false, 0, "", "<none>", true},
      {"Dict", "<dict><key>a</key><true/></dict>", false, 0, "", "<none>", true},
  };
  // All cases go into one dictionary under their own keys, so a single Load serves the whole
  // table.
  std::string body;
  for (const Case& c : cases) body += std::string("<key>") + c.key + "</key>" + c.stored + "\n";
  // The file is written before Load, so the loaded values are the ones in this table.
  WriteFile(PlistPath(), Xml(body));
  CorePreferencesModified::Load();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    env_->messages.clear();
    EXPECT_EQ(CorePreferencesModified::GetPrefsBoolValue(c.key), c.boolean);
    // Kinds that cannot become a boolean (data, date, array, dict) show exactly one box, and no
    // other kind shows one.
    EXPECT_EQ(env_->messages.size(), c.message ? 1u : 0u);
    platform::DatePtr date = CorePreferencesModified::GetPrefsDateValue(c.key, nullptr);
    ASSERT_TRUE(date);
    if (std::isnan(c.seconds)) EXPECT_TRUE(std::isnan(date->TotalSeconds()));
    else EXPECT_EQ(date->TotalSeconds(), c.seconds);
    // The date getter adds a second box for the same kinds, and the count is still zero for all
    // others.
    EXPECT_EQ(env_->messages.size(), c.message ? 2u : 0u);
    EXPECT_EQ(CorePreferencesModified::GetPrefsBinaryValue(c.key), c.binary);
    platform::FolderItemPtr file = CorePreferencesModified::GetPrefsFileValue(c.key);
    EXPECT_EQ(file ? file->UnixpathMBS() : "<none>", c.file);
    // The binary and file getters add no box, even for kinds they cannot read.
    EXPECT_EQ(env_->messages.size(), c.message ? 2u : 0u);
  }

  // Nothing stored: the fallbacks, and no message.
  env_->messages.clear();
  auto fallback = std::make_shared<platform::Date>(123.0);
  EXPECT_FALSE(CorePreferencesModified::GetPrefsBoolValue("Missing"));
  EXPECT_EQ(CorePreferencesModified::GetPrefsDateValue("Missing", fallback), fallback);
  EXPECT_EQ(CorePreferencesModified::GetPrefsDateValue("Missing", nullptr), nullptr);
  EXPECT_EQ(CorePreferencesModified::GetPrefsBinaryValue("Missing"), "");
  EXPECT_EQ(CorePreferencesModified::GetPrefsFileValue("Missing"), nullptr);
  EXPECT_TRUE(env_->messages.empty());
}

// Checks the exact text of both messages for a stored date. The date getter tries an integer
// conversion, and the bool getter tries a boolean one.
TEST_F(CorePreferencesTest, ConversionMessageByteForByte) {
  WriteFile(PlistPath(), Xml("<key>AutoQuickCleanDayWednesdayTime</key>"
                             "<date>2020-01-02T03:04:05Z</date>\n"));
  CorePreferencesModified::Load();
  // The shared tail of both messages: the type name, a type ID, then the value's XML wrapped in a
  // full property list.
  const std::string rest = std::string("\n\nType: CFDate\nType ID: 42\nXML: ") + kHeader +
                           "<date>2020-01-02T03:04:05Z</date>\n</plist>\n";

  platform::DatePtr date =
      CorePreferencesModified::GetPrefsDateValue("AutoQuickCleanDayWednesdayTime", nullptr);
  ASSERT_TRUE(date);
  // A value that cannot be converted still yields a date, at 0 seconds.
  EXPECT_EQ(date->TotalSeconds(), 0.0);
  EXPECT_FALSE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanDayWednesdayTime"));
  // The boxes appear in call order, so index 0 is the date getter's integer message and index 1
  // the bool getter's.
  ASSERT_EQ(env_->messages.size(), 2u);
  EXPECT_EQ(env_->messages[0],
            "Failed to convert the CFObject \"AutoQuickCleanDayWednesdayTime\" into an integer" +
                rest);
  EXPECT_EQ(env_->messages[1],
            "Failed to convert the CFObject \"AutoQuickCleanDayWednesdayTime\" into a boolean" +
                rest);
  EXPECT_TRUE(env_->log.size() == 1u) << "only the reload line is logged";
}

// Forty copies of a word with multi-byte characters make the XML far longer than 512 characters.
TEST_F(CorePreferencesTest, XmlPartIsCutAt512Characters) {
  // Non-ASCII text makes characters and bytes differ.
  std::string items;
  for (int i = 0; i < 40; ++i) items += "<string>Grüße</string>";
  WriteFile(PlistPath(), Xml("<key>Long</key><array>" + items + "</array>\n"
                             "<key>Short</key><array><string>ü</string></array>\n"));
  CorePreferencesModified::Load();
  CorePreferencesModified::GetPrefsBoolValue("Long");
  CorePreferencesModified::GetPrefsBoolValue("Short");
  ASSERT_EQ(env_->messages.size(), 2u);
  const std::string head = "Failed to convert the CFObject \"Long\" into a boolean\n\nType: CFArray\n"
                           "Type ID: 19\nXML: ";
  ASSERT_EQ(env_->messages[0].compare(0, head.size(), head), 0) << env_->messages[0];
  std::string xml_part = env_->messages[0].substr(head.size());
  // platform::Len counts characters, so the cut holds 512 characters.
  EXPECT_EQ(platform::Len(xml_part), 512u);
  EXPECT_EQ(xml_part.rfind(kHeader, 0), 0u);
  // The byte size differs from 512 because the cut is measured in characters and ü takes more than
  // one UTF-8 byte.
  EXPECT_NE(xml_part.size(), 512u);
  // A short value is not cut, and its XML keeps the tab indentation of a written property list.
  EXPECT_EQ(env_->messages[1],
            std::string("Failed to convert the CFObject \"Short\" into a boolean\n\nType: CFArray\n"
                        "Type ID: 19\nXML: ") +
                kHeader + "<array>\n\t<string>ü</string>\n</array>\n</plist>\n");
}

// SetPrefsValue must reach the file itself, not only the loaded values.
TEST_F(CorePreferencesTest, SetPrefsValueWritesAtOnceAndASecondReaderSeesIt) {
  WriteFile(PlistPath(), Xml("<key>AutoQuickCleanEnabled</key><true/>\n"));
  CorePreferencesModified::Load();
  EXPECT_FALSE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanOnNextLaunch"));
  CorePreferencesModified::SetPrefsValue("AutoQuickCleanOnNextLaunch", true);

  // ValueXml reads the file on disk, so this passes only if the write already happened.
  EXPECT_EQ(plist_files::ValueXml(PlistPath(), "AutoQuickCleanOnNextLaunch"), "<true/>");
  // The write keeps keys that were already stored.
  EXPECT_EQ(plist_files::ValueXml(PlistPath(), "AutoQuickCleanEnabled"), "<true/>");
  EXPECT_TRUE(CorePreferencesModified::GetPrefsBoolValue("AutoQuickCleanOnNextLaunch"));
  // A separate store object reads the same domain and must see the new value as a boolean.
  platform::CFPreferencesMBS second_reader;
  auto value = second_reader.CopyAppValue(platform::NewCFStringMBS("AutoQuickCleanOnNextLaunch"),
                                          CorePreferencesModified::DustvaneDomain());
  auto boolean = std::dynamic_pointer_cast<platform::CFBooleanMBS>(value);
  ASSERT_TRUE(boolean);
  EXPECT_TRUE(boolean->Value());

  // Writing again replaces the stored value rather than adding a second entry.
  CorePreferencesModified::SetPrefsValue("AutoQuickCleanOnNextLaunch", false);
  EXPECT_EQ(plist_files::ValueXml(PlistPath(), "AutoQuickCleanOnNextLaunch"), "<false/>");
}

TEST_F(CorePreferencesTest, DomainIsTheBuildConstant) {
  EXPECT_EQ(CorePreferencesModified::DustvaneDomain()->str(), DV_DOMAIN);
  // Each call returns a new object, so the pointers differ while the text is the same.
  EXPECT_NE(CorePreferencesModified::DustvaneDomain(), CorePreferencesModified::DustvaneDomain());
}

// Strings holding NUL characters, as a binary file can store them, through
// every getter and the conversion message: read whole, never past their end.
TEST_F(CorePreferencesTest, StringsWithNulThroughEveryGetter) {
  using namespace std::string_literals;
  // A binary property list can hold strings with embedded NUL characters, which the XML files
  // above cannot.
  plist_files::BinaryPlist b;
  auto nul16 = b.Utf16(u"1\0abcdefghijklmn"s);  // the UTF-16 string "1", NUL, 14 letters
  // Covers two-byte and one-byte strings at top level, and NUL-holding strings inside an array and
  // a dictionary.
  auto entries = std::vector<std::pair<std::string, plist_files::BinaryPlist::Ref>>{
      {"AutoQuickCleanEnabled", nul16},
      {"OneByte", b.Ascii("0\0x"s)},
      {"InArray", b.Array({b.Ascii("a\0b"s)})},
      {"InDict", b.Dict({{"k"s, b.Utf16(u"c\0d"s)}})},
  };
  WriteFile(PlistPath(), b.Build(b.Dict(entries)));
  CorePreferencesModified::Load();
  // Loading logs only its own line; the streamed last entry shows any extra line if this fails.
  ASSERT_EQ(env_->log.size(), 1u) << env_->log.back();

  // For strings, the boolean and seconds come from reading the whole text. For containers, both
  // messages must hold the inner string with its NUL.
  struct Case {
    const char* key;
    bool boolean;
    double seconds;
    std::string in_message;  // text the conversion message holds, or empty for no message
  } cases[] = {
      // Text that is not empty, not a word and not the number zero reads
      // true; Val reads the number it begins with.
      {"AutoQuickCleanEnabled", true, 1, ""},
      {"OneByte", true, 0, ""},
      {"InArray", false, 0, "<string>a\0b</string>"s},
      {"InDict", false, 0, "<string>c\0d</string>"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    env_->messages.clear();
    EXPECT_EQ(CorePreferencesModified::GetPrefsBoolValue(c.key), c.boolean);
    platform::DatePtr date = CorePreferencesModified::GetPrefsDateValue(c.key, nullptr);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->TotalSeconds(), c.seconds);
    EXPECT_EQ(CorePreferencesModified::GetPrefsBinaryValue(c.key), "");
    EXPECT_EQ(CorePreferencesModified::GetPrefsFileValue(c.key), nullptr);
    if (c.in_message.empty()) {
      EXPECT_TRUE(env_->messages.empty());
    } else {
      ASSERT_EQ(env_->messages.size(), 2u);
      // The NUL inside in_message means find succeeds only if the XML was written past the NUL.
      for (const std::string& m : env_->messages) EXPECT_NE(m.find(c.in_message), std::string::npos) << m;
    }
  }

  // Read whole through the store as well, and written back whole.
  CorePreferencesModified::SetPrefsValue("AutoQuickCleanOnNextLaunch", true);
  // A fresh reader checks that the write rewrote the file with the NUL strings still whole.
  platform::CFPreferencesMBS reader;
  auto value = std::dynamic_pointer_cast<platform::CFStringMBS>(
      reader.CopyAppValue(platform::NewCFStringMBS("AutoQuickCleanEnabled"),
                          CorePreferencesModified::DustvaneDomain()));
  ASSERT_TRUE(value);
  // The string literal with the s suffix keeps the NUL and the letters after it, so a string cut
  // at the NUL fails this check.
  EXPECT_EQ(value->str(), "1\0abcdefghijklmn"s);
  auto one_byte = std::dynamic_pointer_cast<platform::CFStringMBS>(
      reader.CopyAppValue(platform::NewCFStringMBS("OneByte"), CorePreferencesModified::DustvaneDomain()));
  ASSERT_TRUE(one_byte);
  EXPECT_EQ(one_byte->str(), "0\0x"s);
  // Neither the write nor the reads logged anything past the load line.
  EXPECT_EQ(env_->log.size(), 1u);
}

}  // namespace
