/*
 * Tests the binary plist writer by writing values with WriteBinaryPlist, reading them back with
 * ParsePlistBytes and comparing them with SameValue. Helpers build one-object binary documents by
 * hand, which gives integers that only the binary form carries. Other helpers read the 32-byte
 * trailer to check the object count and the byte widths of references and offsets. The tests cover
 * every value kind, sharing of equal scalars, width choice, refusal of too-deep nesting and of
 * non-UTF-8 text, and whether CPython's plistlib reads the output as meant.
 */
#include "platform/plist/plist_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/plist/plist_read.h"
#include "tests/support/console_caller.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

// Reads n bytes of s from at as one big-endian unsigned number; for example, bytes 01 02 with n 2
// give 258. The caller keeps at + n within s.
uint64_t BigEndian(const std::string& s, size_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The trailer fields these tests check: the byte width of each offset-table entry, the byte width
// of each object reference, and the object count.
struct Trailer {
  unsigned offset_size, ref_size;
  uint64_t objects;
};
Trailer TrailerOf(const std::string& doc) {
  // The trailer is the last 32 bytes: byte 6 holds the offset width, byte 7 the reference width,
  // and bytes 8 to 15 the big-endian object count. doc must hold at least 32 bytes or this
  // subtraction wraps.
  size_t t = doc.size() - 32;
  return Trailer{static_cast<unsigned char>(doc[t + 6]), static_cast<unsigned char>(doc[t + 7]),
                 BigEndian(doc, t + 8, 8)};
}

// A one-object binary document of the integer encoded in bytes (marker and
// value), as libplist reads it: 0x13 is a negative number where its top
// bit is set, 0x14 (16 bytes) a large unsigned one.
plist_t IntegerNode(const std::string& encoded) {
  // The layout is the header, the object at offset 8, a one-entry offset table pointing at 8, then
  // the trailer; for the 9-byte k8 object the table starts at 17.
  std::string doc = "bplist00" + encoded;
  size_t table = doc.size();
  doc += '\x08';
  doc.append(6, '\0');
  // Offset-table entries and object references are each one byte wide.
  doc += "\x01\x01";
  // One object, and the top object is index 0.
  doc += std::string("\0\0\0\0\0\0\0\x01", 8) + std::string(8, '\0');
  // The offset of the offset table, most significant byte first.
  for (int i = 7; i >= 0; --i) doc += static_cast<char>(table >> (8 * i));
  std::string reason;
  plist_t node = ParsePlistBytes(doc, &reason);
  EXPECT_NE(node, nullptr) << reason;
  return node;
}

// Reinterprets the exact bits, so that a chosen sign and NaN payload reach the node unchanged.
plist_t Real(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return plist_new_real(d);
}

// root written, then read back by the checked reader: the same value.
std::string RoundTrip(plist_t root) {
  // The written bytes are returned so callers can read the trailer. An empty write or a failed
  // read is reported, but the bytes are still returned.
  std::string doc = WriteBinaryPlist(root);
  EXPECT_FALSE(doc.empty());
  std::string reason;
  PlistPtr back(ParsePlistBytes(doc, &reason));
  EXPECT_TRUE(back) << reason;
  if (back) {
    EXPECT_TRUE(SameValue(back.get(), root));
  }
  return doc;
}

TEST(PlistWriteTest, EveryKindOfValueReadsBackAsWritten) {
  const std::string k8("\x13\xff\xff\xff\xff\xff\xff\xff\xff", 9);  // -1
  // Marker 0x14 with 16 value bytes: the upper 8 are zero and the lower 8 are all 0xff, read as
  // unsigned 2^64 - 1. Its low 64 bits match k8.
  const std::string k16 = std::string("\x14", 1) + std::string(8, '\0') + std::string(8, '\xff');
  struct Case {
    const char* name;
    plist_t value;
  };
  std::vector<Case> cases = {
      {"false", plist_new_bool(0)},
      {"true", plist_new_bool(1)},
      {"0", plist_new_uint(0)},
      {"255", plist_new_uint(255)},
      {"256", plist_new_uint(256)},
      {"65536", plist_new_uint(65536)},
      {"2^32", plist_new_uint(uint64_t{1} << 32)},
      {"int64 max", plist_new_uint(INT64_MAX)},
      {"-1", IntegerNode(k8)},
      {"int64 min", plist_new_uint(uint64_t{1} << 63)},
      {"2^64 - 1 unsigned", IntegerNode(k16)},
      {"2^63 unsigned", IntegerNode(std::string("\x14", 1) + std::string(8, '\0') + "\x80" + std::string(7, '\0'))},
      {"0.5", plist_new_real(0.5)},
      {"0.1", plist_new_real(0.1)},
      {"-0.0", plist_new_real(-0.0)},
      {"NaN", plist_new_real(std::nan(""))},
      {"NaN with sign and payload", Real(0xFFF8000000000123ull)},
      {"infinity", plist_new_real(-std::numeric_limits<double>::infinity())},
      {"1e300", plist_new_real(1e300)},
      {"smallest subnormal", plist_new_real(std::numeric_limits<double>::denorm_min())},
      {"date 2001", NewDateNode(0)},
      {"date -0.5", NewDateNode(-0.5)},
      {"date +0.5", NewDateNode(0.5)},
      {"date 4001", NewDateNode(63113904000.0)},
      {"date 1850", NewDateNode(-4765132800.0)},
      {"date fraction", NewDateNode(1234567.25)},
      {"empty data", plist_new_data("", 0)},
      {"data", plist_new_data("\0\x01\xff\x80 bytes", 10)},
      {"empty string", plist_new_string("")},
      {"14 chars", plist_new_string("abcdefghijklmn")},
      {"15 chars", plist_new_string("abcdefghijklmno")},
      {"NUL inside", NewStringNode(std::string("a\0b\0", 4))},
      {"non-ASCII", plist_new_string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
      {"non-ASCII with NUL", NewStringNode(std::string("\xc3\xa9\0x", 4))},
      {"70,000 chars", plist_new_string(std::string(70000, 'x').c_str())},
      {"UID 0", plist_new_uid(0)},
      {"UID 300", plist_new_uid(300)},
      {"UID 2^32 - 1", plist_new_uid(0xFFFFFFFFu)},
      {"empty array", plist_new_array()},
      {"empty dictionary", plist_new_dict()},
  };
  PlistPtr all(plist_new_dict());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlistPtr one(plist_new_dict());
    // A copy goes here because c.value itself is handed to all below, which then holds it.
    plist_dict_set_item(one.get(), "v", CopyNode(c.value));
    RoundTrip(one.get());
    plist_dict_set_item(all.get(), c.name, c.value);
  }
  // Nested containers, non-ASCII keys, every value again in an array.
  PlistPtr nested(plist_new_array());
  // A copy is needed because nested is later put into all itself.
  plist_array_append_item(nested.get(), CopyNode(all.get()));
  PlistPtr inner(plist_new_dict());
  plist_dict_set_item(inner.get(), "cl\xc3\xa9", plist_new_uint(7));
  plist_array_append_item(nested.get(), inner.release());
  plist_dict_set_item(all.get(), "nested", nested.release());
  RoundTrip(all.get());

  // A negative number and a large unsigned one of the same 64 bits stay
  // apart, however often each appears.
  PlistPtr pair(plist_new_array());
  for (int i = 0; i < 3; ++i) {
    plist_array_append_item(pair.get(), IntegerNode(k8));
    plist_array_append_item(pair.get(), IntegerNode(k16));
  }
  std::string doc = RoundTrip(pair.get());
  // Three objects are expected: the array, one -1 and one 2^64 - 1. The six items share two
  // objects, yet the two values stay apart despite equal bits.
  EXPECT_EQ(TrailerOf(doc).objects, 3u);
}

TEST(PlistWriteTest, ReferencesAndOffsetsTakeTheFewestBytesAndEqualScalarsAreStoredOnce) {
  struct Case {
    int distinct;
    unsigned ref_size, offset_size;
  };
  // Each case has distinct integers plus the array. With 10 there are 11 objects, so both widths
  // are 1. With 200, indices up to 200 still fit one byte, but the integers' bytes push later
  // offsets past 255, so offsets take 2. With 300, index 300 needs 2-byte references. With 70000,
  // the 70001 objects exceed 65535, so both widths are 4.
  for (Case c : {Case{10, 1, 1}, Case{200, 1, 2}, Case{300, 2, 2}, Case{70000, 4, 4}}) {
    SCOPED_TRACE(c.distinct);
    PlistPtr array(plist_new_array());
    for (int i = 0; i < c.distinct; ++i) plist_array_append_item(array.get(), plist_new_uint(i + 1000));
    std::string doc = RoundTrip(array.get());
    Trailer t = TrailerOf(doc);
    EXPECT_EQ(t.objects, static_cast<uint64_t>(c.distinct) + 1);
    EXPECT_EQ(t.ref_size, c.ref_size);
    EXPECT_EQ(t.offset_size, c.offset_size);
  }
  // Equal strings (keys too), numbers, data and dates are one object each;
  // containers and values of other kinds are never merged.
  PlistPtr dict(plist_new_dict());
  PlistPtr items(plist_new_array());
  for (int i = 0; i < 1000; ++i) {
    plist_array_append_item(items.get(), plist_new_string("same"));
    plist_array_append_item(items.get(), plist_new_uint(1));
    plist_array_append_item(items.get(), plist_new_real(1));
    plist_array_append_item(items.get(), plist_new_bool(1));
    plist_array_append_item(items.get(), plist_new_data("d", 1));
    plist_array_append_item(items.get(), NewDateNode(1));
    plist_array_append_item(items.get(), plist_new_array());
  }
  plist_dict_set_item(dict.get(), "same", items.release());
  std::string doc = RoundTrip(dict.get());
  // The count is 2 for the dictionary and the array, plus 6 for one string (shared with the key),
  // integer, real, bool, data and date. The remaining 1000 are the empty arrays, each kept
  // separate.
  EXPECT_EQ(TrailerOf(doc).objects, 2u + 6u + 1000u);
}

TEST(PlistWriteTest, NestingToTheReadersDepthIsWrittenAndWhatTheFormCannotHoldIsRefused) {
  for (uint32_t depth : {PlistLimits::kMaxDepth, PlistLimits::kMaxDepth + 1}) {
    PlistPtr root(plist_new_dict());
    plist_t inner = plist_new_array();
    // The chain holds depth - 1 arrays, and the root dictionary makes depth levels in all.
    for (uint32_t i = 2; i < depth; ++i) {
      plist_t outer = plist_new_array();
      plist_array_append_item(outer, inner);
      inner = outer;
    }
    plist_dict_set_item(root.get(), "k", inner);
    if (depth == PlistLimits::kMaxDepth) {
      RoundTrip(root.get());
    } else {
      std::string reason;
      EXPECT_EQ(WriteBinaryPlist(root.get(), &reason), "");
      EXPECT_EQ(reason, "it is nested deeper than 512 levels");
    }
  }
  // Text that is not UTF-8 (libplist's XML reader keeps such bytes), as a
  // value and as a key.
  for (bool as_key : {false, true}) {
    // The lone byte 0xE9 begins a multi-byte UTF-8 sequence that has no continuation bytes here.
    std::string text = "caf\xe9";
    PlistPtr root(plist_new_dict());
    plist_dict_set_item(root.get(), as_key ? text.c_str() : "k", plist_new_string(as_key ? "v" : text.c_str()));
    std::string reason;
    EXPECT_EQ(WriteBinaryPlist(root.get(), &reason), "");
    EXPECT_EQ(reason, "it holds text that is not UTF-8");
  }
}

// CPython's plistlib reads what we write as we meant it: every kind, key
// order, two-byte references, shared objects.
TEST(PlistWriteTest, PlistlibReadsOurOutputAsWritten) {
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "text", plist_new_string("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  plist_dict_set_item(root.get(), "nul", NewStringNode(std::string("a\0b", 3)));
  plist_dict_set_item(root.get(), "negative", IntegerNode(std::string("\x13\xff\xff\xff\xff\xff\xff\xff\xfe", 9)));
  plist_dict_set_item(root.get(), "unsigned",
                      IntegerNode(std::string("\x14", 1) + std::string(8, '\0') + std::string(8, '\xff')));
  plist_dict_set_item(root.get(), "zero", plist_new_real(-0.0));
  plist_dict_set_item(root.get(), "tenth", plist_new_real(0.1));
  // 63113904000.5 seconds after the start of 2001 is 4001-01-01 plus half a second, as the script
  // expects.
  plist_dict_set_item(root.get(), "date", NewDateNode(63113904000.5));
  plist_dict_set_item(root.get(), "data", plist_new_data("\0\xff", 2));
  plist_dict_set_item(root.get(), "uid", plist_new_uid(300));
  plist_dict_set_item(root.get(), "flag", plist_new_bool(1));
  plist_t many = plist_new_array();
  // The odd indices give 200 distinct integers, and every even one shares a single 70000 object.
  // That pushes the object count past 255, so references need two bytes.
  for (int i = 0; i < 400; ++i) plist_array_append_item(many, plist_new_uint(i % 2 ? i : 70000));
  plist_dict_set_item(root.get(), "many", many);
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.Sub("out.plist"), RoundTrip(root.get()));
  const std::string script = R"(
import datetime, plistlib, struct, sys
with open(sys.argv[1], 'rb') as f:
    got = plistlib.load(f)
want = {'text': 'caf\u00e9 \U0001F600', 'nul': 'a\0b', 'negative': -2,
        'unsigned': 2**64 - 1, 'zero': -0.0, 'tenth': 0.1,
        'date': datetime.datetime(4001, 1, 1, 0, 0, 0, 500000), 'data': b'\0\xff',
        'uid': plistlib.UID(300), 'flag': True,
        'many': [i if i % 2 else 70000 for i in range(400)]}
same = (got == want and list(got) == list(want) and
        struct.pack('>d', got['zero']) == struct.pack('>d', -0.0))
print('same' if same else repr(got))
)";
  // env looks python3 up on PATH and exits 127 when it cannot find it, which is taken as python3
  // being absent. The script also compares key order, and compares -0.0 by its packed bits because
  // -0.0 == 0.0.
  auto r = testing_support::RunAsCaller("/usr/bin/env", {"env", "python3", "-c", script, dir.Sub("out.plist")});
  if (r.status == 127) GTEST_SKIP() << "no python3";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "same\n") << r.err;
}

}  // namespace
}  // namespace platform
