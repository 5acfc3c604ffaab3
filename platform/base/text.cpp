/*
 * Provides locale-free UTF-8 text helpers. CharLength steps Len and Left through code points,
 * counting a malformed byte as one character. ScanNumber parses the decimal prefix that both Val
 * and IsNumeric use, so the two agree on what counts as a number.
 */
#include "platform/base/text.h"

#include <charconv>
#include <cmath>

namespace platform {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

// Length in bytes of the UTF-8 character starting at s[i]; 1 for a byte
// that does not start a valid sequence.
size_t CharLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte picks the length: 0xC3 shifted right 5 is 6, giving 2. A continuation byte, or
  // anything from 0xF8 up, gives 1.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3
                                                 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut short by the end of s, or with a non-continuation byte after the lead, counts
  // as one byte, so callers always move forward.
  if (len == 1 || i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}

// Scans a decimal number at the start of s. Returns the number of bytes it
// takes (0 when there is none) and stores its value.
size_t ScanNumber(std::string_view s, double* value) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const size_t start = i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // A lone sign or "." has no digits and scans as 0 bytes, so "-" and "." are no numbers.
  if (digits == 0) return 0;
  size_t end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++exp_digits;
    // An "e" without exponent digits is left out: "5e" scans as the single byte "5", and IsNumeric
    // then rejects it because 1 is not 2.
    if (exp_digits > 0) end = j;
  }
  double v = 0;
  auto res = std::from_chars(s.data() + start, s.data() + end, v,
                             std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a Double: read as infinity or zero by
    // the sign of the exponent.
    std::string_view body = s.substr(start, end - start);
    size_t e = body.find_first_of("eE");
    // With this rule "1e-400" becomes 0 and "1e400" becomes infinity.
    bool tiny = e != std::string_view::npos && e + 1 < body.size() &&
                body[e + 1] == '-';
    v = tiny ? 0.0 : HUGE_VAL;
  }
  *value = negative ? -v : v;
  return end;
}

size_t SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  return i;
}

}  // namespace

size_t Len(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += CharLength(s, i)) ++n;
  return n;
}

std::string Left(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += CharLength(s, i);
  return std::string(s.substr(0, i));
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsAsciiSpace(s[b])) ++b;
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

double Val(std::string_view s) {
  double v = 0;
  // Trailing text is ignored: "  12abc" gives 12.
  return ScanNumber(s.substr(SkipSpace(s)), &v) ? v : 0.0;
}

bool IsNumeric(std::string_view s) {
  std::string t = Trim(s);
  double v = 0;
  // The scan has to cover the whole trimmed text, so " 3.5 " passes and "3.5x" does not.
  return !t.empty() && ScanNumber(t, &v) == t.size();
}

std::string Str(int64_t n) { return std::to_string(n); }

std::string Str(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

bool TextEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; every other byte, non-ASCII included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at every position, so s comes back as a single piece.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // Splitting "a,,b" on "," gives "a", "", "b"; a trailing separator adds a final empty piece.
    start = pos + sep.size();
  }
}

}  // namespace platform
