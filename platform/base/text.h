// Text functions over UTF-8 std::string. Lengths and cuts count characters
// (code points); number reading and writing ignore the locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The line ending appended by EndOfLine: one line feed.
inline constexpr const char* kEndOfLine = "\n";
inline std::string EndOfLine() { return kEndOfLine; }

// Number of characters (code points) in s. A byte that is not valid UTF-8
// counts as one character.
size_t Len(std::string_view s);

// The first n characters of s, or all of s when shorter; never splits a
// character.
std::string Left(std::string_view s, size_t n);

// s without leading and trailing ASCII white space (space, tab, carriage
// return, line feed, vertical tab, form feed).
std::string Trim(std::string_view s);

// The longest leading decimal number of s after leading white space
// (optional sign, digits, optional fraction, optional exponent), or 0 when
// there is none. "inf" and "nan" are no numbers.
double Val(std::string_view s);

// True when the whole of s, white space around it aside, is such a number.
bool IsNumeric(std::string_view s);

// Decimal text of an integer: digits with a leading minus when negative.
std::string Str(int64_t n);

// The shortest text that reads back as the same Double ("0.5", "3600",
// "1e+20"); "inf", "-inf" or "nan" for values that are not finite.
std::string Str(double d);

// Text equality with ASCII letter case ignored: the one comparison rule of
// the agent ("FALSE" equals "false", "FILE://" equals "file://").
bool TextEquals(std::string_view a, std::string_view b);

// The pieces of s between each occurrence of sep, in order; empty pieces
// between two separators in a row are kept. An empty s gives one empty
// piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace platform
