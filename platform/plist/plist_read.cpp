/*
 * Holds the helpers shared by the binary and XML checkers (reason texts, saturating arithmetic,
 * big-endian reading and writing, UTF-8 decoding and dictionary key cost) and the two entry
 * points. CheckPlistBytes picks a checker by the "bplist00" magic. ParsePlistBytes checks the
 * document first, then gives libplist either the original bytes or the checker's fixed copy.
 * DictKeyCost gathers one dictionary's keys through Add, and Take returns their cost and empties
 * it for the next dictionary.
 */
#include "platform/plist/plist_read.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/plist/plist_read_internal.h"

namespace platform {
namespace plist_internal {

const std::string kNotAPlist = "it is not a property list";
const std::string kTooCostlyKeys =
    "its dictionary keys would cost too many comparisons (too many keys of the same hash)";

std::string TooDeep() {
  return "it is nested deeper than " + std::to_string(PlistLimits::kMaxDepth) + " levels";
}
std::string TooManyObjects(uint64_t document_size) {
  // The reason states the bound for this size; for an 8000-byte document, 65536 + 1000 = 66536.
  return "it expands to more than " + std::to_string(PlistLimits::MaxObjects(document_size)) +
         " objects (65536 + 1 for every 8 bytes of the file)";
}
std::string TooMuchText(uint64_t document_size) {
  return "its text and data expand to more than " +
         std::to_string(PlistLimits::MaxPayloadBytes(document_size)) +
         " bytes (1 MiB + 4 times the file's size)";
}

uint64_t AddCapped(uint64_t a, uint64_t b) {
  constexpr uint64_t kCap = uint64_t{1} << 62;
  // Each operand is below 2^62 when this reaches the sum, so a + b stays below 2^63 and cannot
  // wrap.
  return a >= kCap || b >= kCap || a + b >= kCap ? kCap : a + b;
}

uint64_t ReadBigEndian(const unsigned char* p, unsigned n) {
  // For n > 8, the leading n - 8 bytes must be zero; otherwise UINT64_MAX is returned, which the
  // binary checker's range tests reject.
  unsigned lead = n > 8 ? n - 8 : 0;
  for (unsigned i = 0; i < lead; ++i)
    if (p[i] != 0) return UINT64_MAX;
  uint64_t v = 0;
  for (unsigned i = lead; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void AppendBigEndian(std::string* out, uint64_t v, unsigned n) {
  // Writes the n low bytes, most significant first; 0x1234 with n = 2 appends 0x12 then 0x34.
  for (unsigned i = n; i-- > 0;) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

size_t Utf8At(std::string_view text, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
  // continuation byte or 0xF8 and above give 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > text.size() - i) return 0;
  uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = v << 6 | (cc & 0x3F);
  }
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF and
  // surrogates; on 0, *cp is left untouched.
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

unsigned BytesFor(uint64_t v) {
  // The smallest of 1, 2, 4 or 8 bytes that holds v; 300 needs 2.
  return v < (uint64_t{1} << 8) ? 1 : v < (uint64_t{1} << 16) ? 2 : v < (uint64_t{1} << 32) ? 4 : 8;
}

namespace {

// a * b, saturating at 2^62.
uint64_t MulCapped(uint64_t a, uint64_t b) {
  constexpr uint64_t kCap = uint64_t{1} << 62;
  if (a == 0 || b == 0) return 0;
  // The comparison is made before multiplying so the product cannot wrap; a = b = 2^31 gives a >=
  // kCap / b, so the result is capped.
  return a >= kCap / b ? kCap : a * b;
}

// Each packed key keeps its length in the low 48 bits and 12 hash bits above them.
constexpr uint64_t kLengthMask = (uint64_t{1} << 48) - 1;
constexpr size_t kLinearKeys = 251;  // looked up one by one before hashing

// The cost of comparing every pair of keys in [begin, end), sorted by
// length: a pair costs its shorter length plus the overhead.
uint64_t PairCost(const uint64_t* begin, const uint64_t* end) {
  uint64_t m = static_cast<uint64_t>(end - begin), sum = 0;
  // Sorted ascending, key i is the shorter in each of its m - 1 - i pairs with later keys. For
  // lengths 1, 2, 3 and overhead h, the cost is 2(1 + h) + (2 + h).
  for (uint64_t i = 0; i < m; ++i)
    sum = AddCapped(sum, MulCapped((begin[i] & kLengthMask) + DictKeyCost::kComparisonOverhead,
                                   m - 1 - i));
  return sum;
}

}  // namespace

void DictKeyCost::Add(const KeyText& key) {
  // Clamping the length keeps it out of the hash bits.
  keys_.push_back(uint64_t{key.hash & 0xFFFu} << 48 | std::min(key.length, kLengthMask));
}

uint64_t DictKeyCost::Take() {
  uint64_t cost = 0;
  size_t n = keys_.size();
  if (n >= 2) {
    // The first keys, each compared with all before it.
    size_t linear = std::min(n, kLinearKeys);
    std::vector<uint64_t> first(linear);
    for (size_t i = 0; i < linear; ++i) first[i] = keys_[i] & kLengthMask;
    std::sort(first.begin(), first.end());
    cost = PairCost(first.data(), first.data() + linear);
  }
  // Sorting the packed values groups keys by hash bucket and orders each bucket by length.
  if (n >= kLinearKeys) {
    // Past 250 entries: pairs within a bucket, walked twice.
    std::sort(keys_.begin(), keys_.end());  // by bucket, then length
    for (size_t i = 0; i < n;) {
      size_t j = i;
      while (j < n && keys_[j] >> 48 == keys_[i] >> 48) ++j;
      cost = AddCapped(cost, MulCapped(2, PairCost(keys_.data() + i, keys_.data() + j)));
      i = j;
    }
  }
  // Emptied so the next dictionary starts with no keys.
  keys_.clear();
  return cost;
}

}  // namespace plist_internal

using plist_internal::kMagicSize;
using plist_internal::kNotAPlist;

PlistCheck CheckPlistBytes(std::string_view bytes) {
  if (bytes.size() >= kMagicSize && std::memcmp(bytes.data(), "bplist00", kMagicSize) == 0)
    return plist_internal::CheckBinaryPlist(bytes);
  // An empty input is refused here without reaching the XML checker.
  if (bytes.empty()) {
    PlistCheck empty;
    empty.reason = kNotAPlist;
    return empty;
  }
  return plist_internal::CheckXmlPlist(bytes);
}

namespace {
// Relaxed ordering, since the counter orders no other data.
std::atomic<uint64_t> parse_count{0};
}  // namespace

uint64_t PlistParseCount() { return parse_count.load(std::memory_order_relaxed); }

plist_t ParsePlistBytes(std::string_view bytes, std::string* reason) {
  parse_count.fetch_add(1, std::memory_order_relaxed);
  // libplist takes a 32-bit length, as the casts below show, so longer input is refused.
  if (bytes.size() > UINT32_MAX) {
    *reason = kNotAPlist;
    return nullptr;
  }
  PlistCheck check = CheckPlistBytes(bytes);
  if (!check.ok) {
    *reason = check.reason;
    return nullptr;
  }
  std::string_view input = check.fixed.empty() ? bytes : std::string_view(check.fixed);
  plist_t root = nullptr;
  // The magic is tested again on input; a fixed binary copy keeps its first bytes, so it still
  // reads as binary.
  if (input.size() >= kMagicSize && std::memcmp(input.data(), "bplist00", kMagicSize) == 0)
    plist_from_bin(input.data(), static_cast<uint32_t>(input.size()), &root);
  else
    plist_from_xml(input.data(), static_cast<uint32_t>(input.size()), &root);
  // A libplist failure after a passed check still reports the generic reason.
  if (!root) *reason = kNotAPlist;
  return root;
}

}  // namespace platform
