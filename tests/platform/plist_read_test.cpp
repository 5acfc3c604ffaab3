/*
 * Checks that ParsePlistBytes refuses documents past its depth, object-count, expanded-size and
 * dictionary-size bounds, reads strings with every byte or refuses them, and that CopyNode,
 * SameValue and the string makers keep bytes after a NUL. The builders produce XML and binary
 * documents. ReasonOf and StringOf turn each parse into one comparable string, so the table-driven
 * cases can check either the refusal reason or the value read. Every root that parses is released
 * with plist_free.
 */
#include "platform/plist_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/cf.h"
#include "tests/platform/binary_plist.h"
#include "tests/platform/plist_files.h"

namespace platform {
namespace {

using plist_files::BinaryPlist;
using plist_files::Xml;

// Wraps inner in levels nested arrays. For example, Nested(2, "x") gives
// "<array><array>x</array></array>"; with the default inner the innermost array is empty.
std::string Nested(int levels, const std::string& inner = "") {
  std::string doc;
  for (int i = 0; i < levels; ++i) doc += "<array>";
  doc += inner;
  for (int i = 0; i < levels; ++i) doc += "</array>";
  return doc;
}

// Arrays inside arrays, binary, the outermost under key "k" of a dictionary.
std::string BinaryNested(int levels) {
  // The innermost array is empty, and the loop starts at 1, so levels arrays are made in all.
  // BinaryNested(3) gives one empty array wrapped twice.
  BinaryPlist b;
  BinaryPlist::Ref inner = b.Array({});
  for (int i = 1; i < levels; ++i) inner = b.Array({inner});
  return b.Build(b.Dict({{std::string("k"), inner}}));
}

// Two-element arrays whose both elements are the same next array.
std::string Shared(int levels) {
  BinaryPlist b;
  // Each level refers twice to the one object below it, so the file stays small while the
  // expansion doubles. Objects under k number 2^(levels+1) - 1; with the root and its key,
  // Shared(18) gives 2^19 + 1.
  BinaryPlist::Ref inner = b.Bool(true);
  for (int i = 0; i < levels; ++i) inner = b.Array({inner, inner});
  return b.Build(b.Dict({{std::string("k"), inner}}));
}

// Makes keys k0 to k(keys-1), each set to true, in a dictionary under key d. This sits exactly at
// and one past the 10000-entry bound.
std::string XmlDictWithKeys(int keys) {
  std::string body;
  for (int i = 0; i < keys; ++i) body += "<key>k" + std::to_string(i) + "</key><true/>";
  return Xml("<key>d</key><dict>" + body + "</dict>\n");
}

// Gives "<read>" when the bytes parse and the reason otherwise. The root is freed first; after
// that only its null test is used.
std::string ReasonOf(const std::string& bytes) {
  std::string reason;
  plist_t root = ParsePlistBytes(bytes, &reason);
  if (root) plist_free(root);
  return root ? "<read>" : reason;
}

TEST(PlistReadTest, DocumentsPastABoundAreRefusedBeforeLibplistSeesThem) {
  const std::string deep = "it is nested deeper than 512 levels";
  const std::string many = "it expands to more than 1000000 objects";
  BinaryPlist big_data;
  // The file holds the 1 MiB data once, but 40 references expand to 40 MiB, past the 32 MiB bound.
  BinaryPlist::Ref data = big_data.Data(std::string(1 << 20, 'x'));
  std::vector<BinaryPlist::Ref> copies(40, data);
  std::string shared_data = big_data.Build(big_data.Dict({{std::string("k"), big_data.Array(copies)}}));
  BinaryPlist cycle;
  BinaryPlist::Ref loop = cycle.Array({cycle.Bool(true)});
  // Replaces the array's only item with the array itself, so the reference graph has a loop.
  cycle.SetItems(loop, {loop});
  std::string cyclic = cycle.Build(cycle.Dict({{std::string("k"), loop}}));

  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      // The root dictionary is the first level.
      {"XML 511 arrays in the root", Xml("<key>k</key>" + Nested(511) + "\n"), "<read>"},
      {"XML 512 arrays in the root", Xml("<key>k</key>" + Nested(512) + "\n"), deep},
      {"XML 200000 arrays", Xml("<key>k</key>" + Nested(200000) + "\n"), deep},
      {"XML end tags inside comments do not count", [] {
         std::string body = "<key>k</key>";
         // The end tags inside comments must not close anything, so 600 arrays are really open,
         // past the 512-level bound.
         for (int i = 0; i < 600; ++i) body += "<array><!-- </array> -->";
         for (int i = 0; i < 600; ++i) body += "</array>";
         return Xml(body + "\n");
       }(), deep},
      {"binary 511 arrays in the root", BinaryNested(511), "<read>"},
      {"binary 512 arrays in the root", BinaryNested(512), deep},
      {"binary 100000 arrays", BinaryNested(100000), deep},
      {"18 levels of shared halves", Shared(18), "<read>"},  // 2^19 + 1 objects
      {"19 levels of shared halves", Shared(19), many},
      {"40 levels of shared halves", Shared(40), many},
      {"1 MiB data referred to 40 times", shared_data,
       "its text and data expand to more than 32 MiB"},
      {"dictionary of 10000 keys", XmlDictWithKeys(10000), "<read>"},
      {"dictionary of 10001 keys", XmlDictWithKeys(10001), "its dictionaries hold too many entries"},
      {"cycle", cyclic, "it is not a property list"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name, since the loop shares one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReasonOf(c.bytes), c.reason);
  }
}

// The string of a one-entry document read back, or the reason it was not.
std::string StringOf(const std::string& bytes) {
  std::string reason;
  plist_t root = ParsePlistBytes(bytes, &reason);
  if (!root) return "refused: " + reason;
  // Node is null when k is missing. The length-taking getter keeps NULs that a C-string read would
  // cut off.
  plist_t node = plist_dict_get_item(root, "k");
  uint64_t length = 0;
  const char* p = node ? plist_get_string_ptr(node, &length) : nullptr;
  std::string text = p ? std::string(p, length) : "<no string>";
  plist_free(root);
  return text;
}

// The value is made by the same builder that builds the document, because references belong to the
// builder that made them.
std::string WithString(const std::function<BinaryPlist::Ref(BinaryPlist&)>& make) {
  BinaryPlist b;
  BinaryPlist::Ref value = make(b);
  return b.Build(b.Dict({{std::string("k"), value}}));
}

TEST(PlistReadTest, StringsAreReadWholeOrTheDocumentIsRefused) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"UTF-16 with NUL", WithString([](BinaryPlist& b) { return b.Utf16(u"1\0abcdefghijklmn"s); }),
       "1\0abcdefghijklmn"s},
      {"one-byte with NUL", WithString([](BinaryPlist& b) { return b.Ascii("1\0abc"s); }), "1\0abc"s},
      {"long one-byte with NUL",
       WithString([](BinaryPlist& b) { return b.Ascii("\0"s + std::string(300, 'z') + "\0"s); }),
       "\0"s + std::string(300, 'z') + "\0"s},
      {"empty UTF-16", WithString([](BinaryPlist& b) { return b.Utf16(u""); }), ""},
      {"UTF-16 pair", WithString([](BinaryPlist& b) { return b.Utf16(u"\U0001F600"); }),
       "\xF0\x9F\x98\x80"},
      {"one-byte above 0x7F", WithString([](BinaryPlist& b) { return b.Ascii("caf\xe9"); }),
       "refused: it holds a one-byte string with a byte above 0x7F"},
      {"lone lead surrogate", WithString([](BinaryPlist& b) { return b.Utf16(u"a\xD800" u"b"s); }),
       "refused: it holds a UTF-16 string with a lone surrogate"},
      {"lone trail surrogate", WithString([](BinaryPlist& b) { return b.Utf16(u"\xDC00"s); }),
       "refused: it holds a UTF-16 string with a lone surrogate"},
      {"XML with a NUL byte", Xml("<key>k</key><string>a\0b</string>\n"s),
       "refused: it holds a NUL character, which XML does not allow"},
      {"XML character data", Xml("<key>k</key><string>a<![CDATA[<&>]]>&amp;</string>\n"), "a<&>&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StringOf(c.bytes), c.expected);
  }

  BinaryPlist b;
  // The key is refused even though its bytes before the NUL form an ordinary name.
  BinaryPlist::Ref key = b.Ascii("AutoQuickCleanEnabled\0junk"s);
  std::string nul_key = b.Build(b.Dict({{key, b.Bool(true)}}));
  EXPECT_EQ(StringOf(nul_key), "refused: it holds a dictionary key with a NUL character");
}

TEST(PlistReadTest, CopiesAndNewStringsKeepEveryByte) {
  using namespace std::string_literals;
  BinaryPlist b;
  // One NUL-holding string is referred to both from the array and, through inner, from a nested
  // dictionary, so the copy must keep it whole at each place.
  BinaryPlist::Ref nul = b.Utf16(u"x\0y"s);
  BinaryPlist::Ref inner = b.Dict({{"s"s, nul}, {"n"s, b.Int(7)}});
  BinaryPlist::Ref array = b.Array({nul, inner, b.Ascii("plain")});
  std::string doc = b.Build(b.Dict({{"a"s, array}, {"d"s, b.Data("\0\1"s)}}));
  std::string reason;
  plist_t root = ParsePlistBytes(doc, &reason);
  ASSERT_TRUE(root) << reason;
  // SameValue compares the whole tree, so copies that dropped bytes after a NUL would differ.
  plist_t copy = CopyNode(root);
  EXPECT_TRUE(SameValue(root, copy));
  // The copy stands alone: its strings are whole after the original is gone.
  plist_free(root);
  plist_t item = plist_array_get_item(plist_dict_get_item(copy, "a"), 0);
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(item, &length);
  EXPECT_EQ(std::string(p, length), "x\0y"s);
  // The XML text of the copy must hold the NUL inside the string element, not end at it.
  std::string xml = CFObjectFromNode(copy)->XML()->Str();
  EXPECT_NE(xml.find("<string>x\0y</string>"s), std::string::npos) << xml;
  plist_free(copy);

  // These std::string arguments carry their length, so the NUL and what follows it reach the CF
  // string. The last call takes a plain C string.
  EXPECT_EQ(NewCFStringMBS("a\0b"s)->str(), "a\0b"s);
  EXPECT_EQ(NewCFStringMBS("\0"s)->str(), "\0"s);
  EXPECT_EQ(NewCFStringMBS("plain")->str(), "plain");

  // Values that differ only after a NUL differ.
  plist_t one = NewStringNode("a\0b"s);
  plist_t other = NewStringNode("a\0c"s);
  // A comparison that stopped at the first NUL would call these two equal.
  EXPECT_FALSE(SameValue(one, other));
  plist_free(one);
  plist_free(other);
}

}  // namespace
}  // namespace platform
