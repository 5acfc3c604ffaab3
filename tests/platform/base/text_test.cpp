/*
 * Checks the text helpers: Len and Left count UTF-8 characters and count malformed bytes singly,
 * and Trim strips only ASCII white space. Val reads a leading decimal number while IsNumeric
 * demands that the whole trimmed text is one, and both ignore the C locale, as Str does. Str
 * prints integers and the shortest double that reads back exactly. TextEquals folds only ASCII
 * case, and Split cuts at each exact separator.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

namespace platform {
namespace {

TEST(TextTest, LenAndLeftCountCharactersNotBytes) {
  EXPECT_EQ(Len(""), 0u);
  EXPECT_EQ(Len("abc"), 3u);
  EXPECT_EQ(Len("h\xC3\xA9llo"), 5u);          // é is two bytes
  EXPECT_EQ(Len("\xF0\x9F\x98\x80x"), 2u);     // one four-byte character
  EXPECT_EQ(Len("\xFF\xC3"), 2u);              // broken bytes count singly
  EXPECT_EQ(Left("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(Left("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  // A count past the end gives the whole string rather than failing.
  EXPECT_EQ(Left("ab", 512), "ab");
}

TEST(TextTest, TrimTakesAsciiWhiteSpaceOnly) {
  EXPECT_EQ(Trim(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim("\xC2\xA0x"), "\xC2\xA0x");  // no-break space stays
}

// val is what Val returns even when numeric is false: Val keeps the leading number and drops the
// rest ("12abc" gives 12, "1e" gives 1, "0x10" gives 0).
struct NumberCase {
  const char* text;
  double val;
  bool numeric;
};

TEST(TextTest, ValAndIsNumeric) {
  // Spellings such as "inf", "nan" and hex are refused and read 0, while an exponent that
  // overflows still counts as numeric and reads HUGE_VAL, and one that underflows reads 0.
  const NumberCase cases[] = {
      {"0", 0, true},          {"0.0", 0, true},       {"-1", -1, true},
      {"+2.5", 2.5, true},     {"3600", 3600, true},   {"52200.5", 52200.5, true},
      {".5", 0.5, true},       {"5.", 5, true},        {"1e3", 1000, true},
      {"1E-2", 0.01, true},    {" 42 ", 42, true},     {"\t7\n", 7, true},
      {"12abc", 12, false},    {"1e", 1, false},       {"abc", 0, false},
      {"", 0, false},          {"-", 0, false},        {".", 0, false},
      {"inf", 0, false},       {"nan", 0, false},      {"0x10", 0, false},
      {"1,5", 1, false},       {"1e999", HUGE_VAL, true}, {"1e-999", 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Val(c.text), c.val) << c.text;
    EXPECT_EQ(IsNumeric(c.text), c.numeric) << c.text;
  }
}

TEST(TextTest, NumbersIgnoreTheLocale) {
  // A locale whose decimal separator is a comma (scripts/deps generates it).
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/deps generates it)";
  }
  // Confirms that the locale really uses a comma, so the two checks below would fail on a
  // locale-dependent parse or print.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(Val("0.5"), 0.5);
  EXPECT_EQ(Str(0.5), "0.5");
  std::setlocale(LC_NUMERIC, "C");
}

TEST(TextTest, StrGivesShortestRoundTrip) {
  EXPECT_EQ(Str(int64_t{-43}), "-43");
  EXPECT_EQ(Str(int64_t{0}), "0");
  EXPECT_EQ(Str(3600.0), "3600");
  EXPECT_EQ(Str(0.1), "0.1");
  // One third has no short decimal form, so this checks that Str prints enough digits to read back
  // the same double.
  EXPECT_EQ(Val(Str(1.0 / 3.0)), 1.0 / 3.0);
  EXPECT_EQ(Str(HUGE_VAL), "inf");
}

TEST(TextTest, TextEqualsIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(TextEquals("FALSE", "false"));
  EXPECT_TRUE(TextEquals("File://", "file://"));
  EXPECT_FALSE(TextEquals("false ", "false"));
  EXPECT_FALSE(TextEquals("\xC3\x89", "\xC3\xA9"));  // É and é differ
}

TEST(TextTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a b", " "), (V{"a", "b"}));
  // Adjacent separators leave an empty piece between them, and empty input gives one empty piece,
  // not none.
  EXPECT_EQ(Split("a  b", " "), (V{"a", "", "b"}));
  // The separator is matched as exact text, so a tab does not split on " ".
  EXPECT_EQ(Split("a\tb", " "), (V{"a\tb"}));
  EXPECT_EQ(Split("", " "), (V{""}));
}

}  // namespace
}  // namespace platform
