// Shared pieces of the property-list reader: the reasons it gives, byte
// helpers, the cost of libplist's dictionary-key comparisons, and the two
// checkers (binary, XML) that CheckPlistBytes dispatches to.
//
// Internal to platform/plist/plist_read*.cpp and
// platform/plist/plist_values.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/plist_read.h"

namespace platform::plist_internal {

constexpr size_t kMagicSize = 8;

extern const std::string kNotAPlist;
std::string TooDeep();
std::string TooManyObjects(uint64_t document_size);
std::string TooMuchText(uint64_t document_size);
extern const std::string kTooCostlyKeys;

// a + b, saturating at 2^62.
uint64_t AddCapped(uint64_t a, uint64_t b);

// The n-byte big-endian number at p (any n from 1 to 255, as libplist reads
// them); UINT64_MAX when n is past 8 and a leading byte is not zero, where
// libplist reads only the last 8 bytes and so gets another number.
uint64_t ReadBigEndian(const unsigned char* p, unsigned n);
void AppendBigEndian(std::string* out, uint64_t v, unsigned n);
// The fewest of 1, 2, 4 or 8 bytes that hold v.
unsigned BytesFor(uint64_t v);

// The UTF-8 sequence that starts at text[i]: its length (1 to 4) with *cp
// its code point; 0 when the bytes there are not UTF-8 (a stray or cut-off
// sequence, an overlong form, a surrogate, past U+10FFFF).
size_t Utf8At(std::string_view text, size_t i, uint32_t* cp);

// Tells, of PLIST_UINT nodes with the top bit set, a large unsigned number
// (libplist's 16-byte integer) from a negative one. libplist's interface
// shows this only in the XML form, which is made once for each value:
// further nodes of the value are compared with the first
// (plist_compare_node_value tells the two kinds apart). The nodes must
// outlive the object; one object per walk of a tree.
class TopBitIntegers {
 public:
  bool IsLargeUnsigned(plist_t node, uint64_t value);

 private:
  // Values met: the first node and whether it is unsigned.
  std::map<uint64_t, std::pair<plist_t, bool>> seen_;
};

// Appends cp (at most U+10FFFF, no surrogate) to out as UTF-16 code units.
template <typename Units>
void AppendUtf16(Units* out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<typename Units::value_type>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<typename Units::value_type>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<typename Units::value_type>(cp));
  }
}

// libplist 2.2's hash of a dictionary key: djb2 over the key's UTF-8 bytes
// taken as signed chars, of which the table uses the low 12 bits.
inline uint32_t KeyHashStep(uint32_t hash, unsigned char byte) {
  return hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
}
constexpr uint32_t kKeyHashStart = 5381;

// A dictionary key's hash and length in bytes, built from its UTF-8 bytes
// in order.
struct KeyText {
  uint32_t hash = kKeyHashStart;
  uint64_t length = 0;

  void Byte(unsigned char b) {
    hash = KeyHashStep(hash, b);
    ++length;
  }
  // The UTF-8 bytes of cp (at most 0x10FFFF).
  void CodePoint(uint32_t cp) {
    if (cp < 0x80) {
      Byte(static_cast<unsigned char>(cp));
    } else if (cp < 0x800) {
      Byte(static_cast<unsigned char>(0xC0 | cp >> 6));
      Byte(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      Byte(static_cast<unsigned char>(0xE0 | cp >> 12));
      Byte(static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F)));
      Byte(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    } else {
      Byte(static_cast<unsigned char>(0xF0 | cp >> 18));
      Byte(static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F)));
      Byte(static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F)));
      Byte(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
    }
  }
};

// The work libplist 2.2 does comparing the keys of one dictionary, from its
// keys in document order. Its reader looks every key up before inserting
// it: through the first 251 keys by comparing with each key before it
// (strcmp); past 250 entries through a table of 4,096 buckets
// (hash & 0xFFF) whose lists it walks twice per key (lookup, then insert).
// A comparison costs at most the shorter key's length plus a fixed
// overhead, counted here as kComparisonOverhead bytes.
class DictKeyCost {
 public:
  static constexpr uint64_t kComparisonOverhead = 128;
  void Add(const KeyText& key);
  // The cost of the keys added so far; clears them.
  uint64_t Take();

 private:
  std::vector<uint64_t> keys_;  // bucket << 48 | length (capped)
};

// The checks of CheckPlistBytes for a binary document (bytes start with
// "bplist00") and for any other document, which is read as XML.
PlistCheck CheckBinaryPlist(std::string_view bytes);
PlistCheck CheckXmlPlist(std::string_view bytes);

}  // namespace platform::plist_internal
