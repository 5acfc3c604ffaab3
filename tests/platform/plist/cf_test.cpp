/*
 * Checks the CF wrapper classes that CFObjectFromNode makes from parsed property list nodes, and
 * the Variant text and number rules. ValueOf puts one XML value under key "k" of a document,
 * parses it with plist_files and converts that node. The tests then check each kind's type code,
 * description and dynamic class, the conversion of numbers to double, text, data and boolean
 * accessors, and the XML each value writes out as a document of its own.
 */
#include "platform/plist/cf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/variant.h"
#include "tests/support/plist_files.h"

namespace platform {
namespace {

// One value of each kind as a file holds it.
std::shared_ptr<CFObjectMBS> ValueOf(const std::string& xml_value) {
  // Only the node under "k" is converted; the root dictionary is never wrapped.
  plist_files::Plist root = plist_files::Parse(plist_files::Xml("<key>k</key>" + xml_value + "\n"));
  return CFObjectFromNode(plist_dict_get_item(root.get(), "k"));
}

TEST(CFValueTest, EveryKindHasItsClassTypeAndDescription) {
  struct Case {
    const char* xml;
    int32_t type;
    const char* description;
  } cases[] = {
      {"<string>a</string>", 7, "CFString"},
      {"<integer>1</integer>", 22, "CFNumber"},
      {"<real>0.5</real>", 22, "CFNumber"},
      {"<true/>", 21, "CFBoolean"},
      {"<data>AAE=</data>", 20, "CFData"},
      {"<date>2020-01-01T00:00:00Z</date>", 42, "CFDate"},
      {"<array/>", 19, "CFArray"},
      {"<dict/>", 18, "CFDictionary"},
  };
  for (const Case& c : cases) {
    auto value = ValueOf(c.xml);
    ASSERT_TRUE(value) << c.xml;
    EXPECT_EQ(value->Type(), c.type) << c.xml;
    EXPECT_EQ(value->TypeDescription(), c.description) << c.xml;
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<CFStringMBS>(ValueOf(cases[0].xml)));
  EXPECT_TRUE(std::dynamic_pointer_cast<CFNumberMBS>(ValueOf(cases[2].xml)));
  EXPECT_TRUE(std::dynamic_pointer_cast<CFBooleanMBS>(ValueOf(cases[3].xml)));
  EXPECT_TRUE(std::dynamic_pointer_cast<CFBinaryDataMBS>(ValueOf(cases[4].xml)));
  EXPECT_TRUE(std::dynamic_pointer_cast<CFDateMBS>(ValueOf(cases[5].xml)));
  EXPECT_TRUE(std::dynamic_pointer_cast<CFArrayMBS>(ValueOf(cases[6].xml)));
  EXPECT_TRUE(std::dynamic_pointer_cast<CFDictionaryMBS>(ValueOf(cases[7].xml)));
  EXPECT_EQ(CFObjectFromNode(nullptr), nullptr);
}

// Values past double precision round to the nearest double. 2^53 + 1 becomes 2^53, 2^63 - 1
// becomes 2^63, and 2^64 - 1 is read as unsigned and becomes 2^64 instead of wrapping to -1.
TEST(CFValueTest, NumbersConvertToTheNearestDouble) {
  struct Case {
    const char* xml;
    double expected;
  } cases[] = {
      {"<integer>3600</integer>", 3600.0},
      {"<integer>-5</integer>", -5.0},
      {"<integer>9007199254740993</integer>", 9007199254740992.0},  // 2^53 + 1
      {"<integer>9223372036854775807</integer>", 9223372036854775808.0},
      {"<integer>-9223372036854775808</integer>", -9223372036854775808.0},
      {"<integer>18446744073709551615</integer>", 18446744073709551616.0},
      {"<real>52200.5</real>", 52200.5},
      {"<real>-0.25</real>", -0.25},
      {"<real>inf</real>", std::numeric_limits<double>::infinity()},
      {"<real>-inf</real>", -std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    auto n = std::dynamic_pointer_cast<CFNumberMBS>(ValueOf(c.xml));
    ASSERT_TRUE(n) << c.xml;
    EXPECT_EQ(n->doubleValue(), c.expected) << c.xml;
  }
  // NaN compares unequal to itself, so it is checked with isnan instead of in the table.
  auto nan = std::dynamic_pointer_cast<CFNumberMBS>(ValueOf("<real>nan</real>"));
  EXPECT_TRUE(std::isnan(nan->doubleValue()));
}

// &amp; is decoded in strings, and decoded data keeps its NUL and 0xFF bytes, so Str() returns all
// 4 bytes.
TEST(CFValueTest, TextBytesAndBooleans) {
  EXPECT_EQ(std::dynamic_pointer_cast<CFStringMBS>(ValueOf("<string>Grüße &amp; co</string>"))->str(),
            "Grüße & co");
  EXPECT_EQ(std::dynamic_pointer_cast<CFBinaryDataMBS>(ValueOf("<data>AGEA/w==</data>"))->Str(),
            std::string("\0a\0\xff", 4));
  EXPECT_TRUE(std::dynamic_pointer_cast<CFBooleanMBS>(ValueOf("<true/>"))->Value());
  EXPECT_FALSE(std::dynamic_pointer_cast<CFBooleanMBS>(ValueOf("<false/>"))->Value());
  EXPECT_EQ(NewCFStringMBS("com.x")->str(), "com.x");
  EXPECT_TRUE(NewCFBooleanMBS(true)->Value());
  EXPECT_FALSE(NewCFBooleanMBS(false)->Value());
}

// A lone value is wrapped in the full XML header, DOCTYPE and plist element. Nested containers are
// indented by one tab per level, as the dictionary case shows.
TEST(CFValueTest, XmlIsTheValueAloneAsADocument) {
  EXPECT_EQ(ValueOf("<integer>-5</integer>")->XML()->Str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<integer>-5</integer>\n</plist>\n");
  std::string dict = ValueOf("<dict><key>a</key><array><true/></array></dict>")->XML()->Str();
  EXPECT_NE(dict.find("<dict>\n\t<key>a</key>\n\t<array>\n\t\t<true/>\n\t</array>\n</dict>"),
            std::string::npos)
      << dict;
}

// StringValue writes 3600.0 as "3600", keeps the sign of -0, and switches to exponent form for
// 1e20. IsNumeric is false for infinity and NaN. For text it allows surrounding spaces but refuses
// "0x".
TEST(VariantTest, TextOfADoubleAndNumericTest) {
  EXPECT_EQ(Variant(0.5).StringValue(), "0.5");
  EXPECT_EQ(Variant(3600.0).StringValue(), "3600");
  EXPECT_EQ(Variant(-0.0).StringValue(), "-0");
  EXPECT_EQ(Variant(1e20).StringValue(), "1e+20");
  EXPECT_EQ(Variant(std::nan("")).StringValue(), "nan");
  EXPECT_EQ(Variant("abc").StringValue(), "abc");
  EXPECT_TRUE(Variant(2.5).IsNumeric());
  EXPECT_FALSE(Variant(std::numeric_limits<double>::infinity()).IsNumeric());
  EXPECT_FALSE(Variant(std::nan("")).IsNumeric());
  EXPECT_TRUE(Variant(" 0.0 ").IsNumeric());
  EXPECT_FALSE(Variant("0x").IsNumeric());
}

}  // namespace
}  // namespace platform
