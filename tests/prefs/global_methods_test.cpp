/*
 * Checks GlobalMethods::CBool on text and number variants. A text is false only when it is empty,
 * one of false/no/off in any letter case, or a number equal to zero, with surrounding spaces
 * allowed as " 0 " shows. Any other text is true, including " false", "0x" and "nan". A number is
 * false only for zero of either sign, while NaN and the infinities are true.
 */
#include "prefs/global_methods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(CBoolTest, TextsAndNumbers) {
  struct TextCase {
    const char* text;
    bool expected;
  } texts[] = {
      {"", false},       {"false", false}, {"no", false},      {"off", false},
      {"FALSE", false},  {"Off", false},   {"0", false},       {"0.0", false},
      {"-0", false},     {" 0 ", false},   {"0e5", false},     {"true", true},
      {"yes", true},     {"on", true},     {"1", true},        {"2.5", true},
      {" false", true},  {"false ", true}, {"falsely", true},  {"nope", true},
      {"0x", true},      {"nan", true},    {"inf", true},
  };
  for (const TextCase& c : texts) {
    EXPECT_EQ(GlobalMethods::CBool(platform::Variant(c.text)), c.expected) << '"' << c.text << '"';
  }
  const double inf = std::numeric_limits<double>::infinity();
  struct NumberCase {
    double number;
    bool expected;
  } numbers[] = {
      {0.0, false}, {-0.0, false}, {1.0, true},  {-1.0, true}, {0.25, true},
      {1e-300, true}, {inf, true}, {-inf, true}, {std::nan(""), true},
  };
  for (const NumberCase& c : numbers) {
    EXPECT_EQ(GlobalMethods::CBool(platform::Variant(c.number)), c.expected) << c.number;
  }
}

}  // namespace
