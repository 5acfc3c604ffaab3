#include "platform/plist/plist_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/cf.h"
#include "tests/support/binary_plist.h"
#include "tests/support/plist_files.h"

namespace platform {
namespace {

using plist_files::BinaryPlist;
using plist_files::Xml;

std::string Nested(int levels, const std::string& inner = "") {
  std::string doc;
  for (int i = 0; i < levels; ++i) doc += "<array>";
  doc += inner;
  for (int i = 0; i < levels; ++i) doc += "</array>";
  return doc;
}

// Arrays inside arrays, binary, the outermost under key "k" of a dictionary.
std::string BinaryNested(int levels) {
  BinaryPlist b;
  BinaryPlist::Ref inner = b.Array({});
  for (int i = 1; i < levels; ++i) inner = b.Array({inner});
  return b.Build(b.Dict({{std::string("k"), inner}}));
}

// Two-element arrays whose both elements are the same next array.
std::string Shared(int levels) {
  BinaryPlist b;
  BinaryPlist::Ref inner = b.Bool(true);
  for (int i = 0; i < levels; ++i) inner = b.Array({inner, inner});
  return b.Build(b.Dict({{std::string("k"), inner}}));
}

// libplist's hash of a key (djb2 over signed chars; its bucket is the low
// 12 bits), or the hash over unsigned chars when as_unsigned.
uint32_t Djb2(const std::string& key, bool as_unsigned) {
  uint32_t h = 5381;
  for (char c : key)
    h = h * 33 + (as_unsigned ? static_cast<unsigned char>(c) : static_cast<uint32_t>(static_cast<int32_t>(c)));
  return h;
}

// n distinct keys of length bytes that all fall into bucket 7 (taking
// bytes as unsigned when as_unsigned); each holds a number of 2-byte
// characters that varies with it, so that the two ways differ.
std::vector<std::string> CollidingKeys(size_t n, size_t length, bool as_unsigned = false,
                                       bool wide = true) {
  static const std::string kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::string> keys;
  for (size_t i = 0; keys.size() < n; ++i) {
    std::string base = std::to_string(i) + ".";
    for (size_t k = 0; wide && k < i % 8; ++k) base += "\xC3\xA9";  // U+00E9
    base += std::string(length - 3 - base.size(), 'p');
    // The hash is h * 33 + c for each byte: three last bytes pick the bucket.
    uint32_t h = Djb2(base, as_unsigned);
    for (size_t t = 0; t < 62 * 62 * 62; ++t) {
      char a = kChars[t % 62], b = kChars[t / 62 % 62], c = kChars[t / 3844];
      if (((((h * 33 + a) * 33 + b) * 33 + static_cast<uint32_t>(c)) & 0xFFF) == 7) {
        std::string key = base + a + b + c;
        EXPECT_EQ(Djb2(key, as_unsigned) & 0xFFF, 7u);
        keys.push_back(key);
        break;
      }
    }
  }
  return keys;
}

std::string XmlDictOf(const std::vector<std::string>& keys) {
  std::string body;
  for (const std::string& key : keys) body += "<key>" + key + "</key><true/>";
  return Xml("<key>d</key><dict>" + body + "</dict>\n");
}

std::string XmlDictWithKeys(int keys) {
  std::vector<std::string> names;
  for (int i = 0; i < keys; ++i) names.push_back("k" + std::to_string(i));
  return XmlDictOf(names);
}

std::string ReasonOf(const std::string& bytes) {
  std::string reason;
  plist_t root = ParsePlistBytes(bytes, &reason);
  if (root) plist_free(root);
  return root ? "<read>" : reason;
}

// An array of n references to one object, under key "k".
std::string SharedTimes(size_t n, const std::function<BinaryPlist::Ref(BinaryPlist&)>& make) {
  BinaryPlist b;
  BinaryPlist::Ref one = make(b);
  return b.Build(b.Dict({{std::string("k"), b.Array(std::vector<BinaryPlist::Ref>(n, one))}}));
}

TEST(PlistReadTest, DocumentsPastABoundAreRefusedBeforeLibplistSeesThem) {
  const std::string deep = "it is nested deeper than 512 levels";
  auto many = [](const std::string& doc) {
    return "it expands to more than " + std::to_string(PlistLimits::MaxObjects(doc.size())) +
           " objects (65536 + 1 for every 8 bytes of the file)";
  };
  auto much = [](const std::string& doc) {
    return "its text and data expand to more than " +
           std::to_string(PlistLimits::MaxPayloadBytes(doc.size())) +
           " bytes (1 MiB + 4 times the file's size)";
  };
  // 1 MiB of data referred to 8 times: more than 1 MiB + 4 x 1 MiB.
  std::string shared_data = SharedTimes(8, [](BinaryPlist& b) { return b.Data(std::string(1 << 20, 'x')); });
  std::string shared_data_4 = SharedTimes(4, [](BinaryPlist& b) { return b.Data(std::string(1 << 20, 'x')); });
  // One object referred to from an array by 1-byte references: n + 3
  // objects from about n bytes pass the bound 65536 + n / 8 up to n = 74,894.
  std::string shared_70k = SharedTimes(70000, [](BinaryPlist& b) { return b.Bool(true); });
  std::string shared_80k = SharedTimes(80000, [](BinaryPlist& b) { return b.Bool(true); });
  BinaryPlist cycle;
  BinaryPlist::Ref loop = cycle.Array({cycle.Bool(true)});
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
         for (int i = 0; i < 600; ++i) body += "<array><!-- </array> -->";
         for (int i = 0; i < 600; ++i) body += "</array>";
         return Xml(body + "\n");
       }(), deep},
      {"binary 511 arrays in the root", BinaryNested(511), "<read>"},
      {"binary 512 arrays in the root", BinaryNested(512), deep},
      {"binary 100000 arrays", BinaryNested(100000), deep},
      {"15 levels of shared halves", Shared(15), "<read>"},  // 2^16 + 1 objects
      {"16 levels of shared halves", Shared(16), many(Shared(16))},
      {"40 levels of shared halves", Shared(40), many(Shared(40))},
      {"one object referred to 70000 times", shared_70k, "<read>"},
      {"one object referred to 80000 times", shared_80k, many(shared_80k)},
      {"1 MiB data referred to 4 times", shared_data_4, "<read>"},
      {"1 MiB data referred to 8 times", shared_data, much(shared_data)},
      {"cycle", cyclic, "it is not a property list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReasonOf(c.bytes), c.reason);
  }
}

TEST(PlistReadTest, DictionaryKeysAreBoundedByTheirRealComparisonCost) {
  std::vector<std::string> colliding = CollidingKeys(3000, 390);
  std::vector<std::string> spread = CollidingKeys(3000, 390, /*as_unsigned=*/true);
  // Fewer keys of one bucket: 2 x 2,500^2 / 2 comparisons of 390 bytes.
  std::vector<std::string> fewer(colliding.begin(), colliding.begin() + 2500);
  const std::string costly =
      "its dictionary keys would cost too many comparisons (too many keys of the same hash)";
  auto binary_of = [](const std::vector<std::string>& keys) {
    BinaryPlist b;
    std::vector<std::pair<std::string, BinaryPlist::Ref>> entries;
    for (const std::string& key : keys) entries.emplace_back(key, b.Bool(true));
    return b.Build(b.Dict({{std::string("d"), b.Dict(entries)}}));
  };
  // The same keys as UTF-16 strings (they hold ASCII and U+00E9 only).
  auto binary_utf16_of = [](const std::vector<std::string>& keys) {
    BinaryPlist b;
    std::vector<std::pair<BinaryPlist::Ref, BinaryPlist::Ref>> entries;
    for (const std::string& key : keys) {
      std::u16string units;
      for (size_t i = 0; i < key.size(); ++i) {
        units += key[i] == '\xC3' ? u'\u00E9' : static_cast<char16_t>(key[i]);
        if (key[i] == '\xC3') ++i;  // U+00E9's second byte
      }
      entries.emplace_back(b.Utf16(units), b.Bool(true));
    }
    return b.Build(b.Dict({{std::string("d"), b.Dict(entries)}}));
  };
  // The same keys with U+00E9 written as a character reference.
  std::vector<std::string> referenced = colliding;
  for (std::string& key : referenced)
    for (size_t at; (at = key.find("\xC3\xA9")) != std::string::npos;) key.replace(at, 2, "&#233;");
  // One-byte strings hold only ASCII.
  std::vector<std::string> ascii = CollidingKeys(3000, 390, false, /*wide=*/false);
  std::string binary_costly = binary_of(ascii);
  // The same dictionary referred to twice costs twice.
  BinaryPlist twice;
  std::vector<std::pair<std::string, BinaryPlist::Ref>> entries;
  for (size_t i = 0; i < 2200; ++i) entries.emplace_back(ascii[i], twice.Bool(true));
  BinaryPlist::Ref shared = twice.Dict(entries);
  std::string shared_twice = twice.Build(twice.Array({shared, shared}));
  std::string shared_once = twice.Build(twice.Array({shared}));
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"3000 keys of one bucket", XmlDictOf(colliding), costly},
      {"3000 keys of one bucket, binary", binary_costly, costly},
      // Hashed over the UTF-8 bytes libplist converts them to.
      {"3000 keys of one bucket, binary UTF-16", binary_utf16_of(colliding), costly},
      {"3000 keys of one bucket, character references", XmlDictOf(referenced), costly},
      {"2500 keys of one bucket", XmlDictOf(fewer), "<read>"},
      // Keys that would share a bucket if bytes were unsigned spread over
      // eight buckets under libplist's signed hash.
      {"3000 keys of one unsigned bucket", XmlDictOf(spread), "<read>"},
      {"2200 keys of one bucket, once", shared_once, "<read>"},
      {"2200 keys of one bucket, twice", shared_twice, costly},
      // No pair bound any more: ordinary keys of any number pass.
      {"dictionary of 10001 keys", XmlDictWithKeys(10001), "<read>"},
      {"dictionary of 200000 keys", XmlDictWithKeys(200000), "<read>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReasonOf(c.bytes), c.reason);
  }
}

// The value under "k" of a document as XML text, or the reason it was not
// read.
std::string ValueOf(const std::string& bytes) {
  std::string reason;
  plist_t root = ParsePlistBytes(bytes, &reason);
  if (!root) return "refused: " + reason;
  plist_t node = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "k") : nullptr;
  std::string text = node ? plist_files::NodeXml(node) : "<no k>";
  plist_free(root);
  return text;
}

TEST(PlistReadTest, ValidDocumentsThatLibplistReadsRightPassAndMisreadOnesAreRefused) {
  auto binary = [](unsigned offset_bytes, unsigned ref_bytes) {
    BinaryPlist b;
    BinaryPlist::Ref array = b.Array({b.Int(1), b.Ascii("two")});
    return b.Build(b.Dict({{std::string("k"), array}}), offset_bytes, ref_bytes);
  };
  const std::string array = "<array>\n\t<integer>1</integer>\n\t<string>two</string>\n</array>";
  std::string misread_offset = binary(9, 1);
  misread_offset[misread_offset.size() - 32 - 9] = 1;  // the last offset's leading byte
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string body = "<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist>\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"1-byte offsets and references", binary(1, 1), array},
      {"3-byte offsets and references", binary(3, 3), array},
      {"5-byte offsets, 7-byte references", binary(5, 7), array},
      {"16-byte offsets and references", binary(16, 16), array},
      {"9-byte offset with a leading byte", misread_offset, "refused: it is not a property list"},
      {"document type with an internal subset",
       head + "<!DOCTYPE plist [ <!ENTITY e \"]>\"> <!-- c --> ]>\n" + body, "<string>v</string>"},
      {"document type with an external identifier and a subset",
       head + "<!DOCTYPE plist PUBLIC \"-//x//EN\" \"x.dtd\" [ <!ELEMENT plist ANY> ]>\n" + body,
       "<string>v</string>"},
      {"internal subset with \"]>\" in a comment",
       head + "<!DOCTYPE plist [ <!-- ]> --> ]>\n" + body,
       "refused: it holds a document type that libplist ends elsewhere than XML does"},
      {"internal subset ending in \"] >\"", head + "<!DOCTYPE plist [ ] >\n" + body,
       "refused: it is not a property list"},
      {"internal subset with a single-quoted \"]>\"",
       head + "<!DOCTYPE plist [ <!ENTITY e ']><plist><dict><key>k</key><string>w</string></dict></plist>'> ]>\n" + body,
       "refused: it holds a document type that libplist ends elsewhere than XML does"},
      {"byte-order mark", "\xEF\xBB\xBF" + head + body,
       "refused: it starts with a byte-order mark, which libplist does not read"},
      {"empty key element", Xml("<key/><string>v</string>\n"), "refused: it is not a property list"},
      {"single-quoted attribute", head + "<plist version='1.0'><dict><key>k</key><string>v</string></dict></plist>",
       "<string>v</string>"},
      {"single-quoted attribute holding >", Xml("<key>k</key><string a='>'>v</string>\n"),
       "refused: it holds a tag whose quoted attribute libplist ends elsewhere than XML does"},
      {"double-quoted attribute holding >", Xml("<key>k</key><string a=\">\">v</string>\n"),
       "<string>v</string>"},
      {"XML's entities", Xml("<key>k</key><string>&amp;&lt;&gt;&quot;&apos;&#65;&#x1F600;&#X41;</string>\n"),
       "<string>&amp;&lt;&gt;\"'A\xF0\x9F\x98\x80" "A</string>"},
      {"an entity split by a comment", Xml("<key>k</key><string>x&<!---->amp;</string>\n"),
       "<string>x&amp;amp;</string>"},
      {"a name that starts like amp", Xml("<key>k</key><string>&ampx;</string>\n"),
       "refused: it holds an entity that libplist reads wrongly or not at all: &ampx;"},
      {"a sign in a reference", Xml("<key>k</key><string>&#+65;</string>\n"),
       "refused: it holds an entity that libplist reads wrongly or not at all: &#+65;"},
      {"a surrogate reference", Xml("<key>k</key><string>&#xD800;</string>\n"),
       "refused: it holds an entity that libplist reads wrongly or not at all: &#xD800;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueOf(c.bytes), c.expected);
  }
}

TEST(PlistReadTest, BinaryFilesOfLibplistsWriterPastSixtyFourKiBAreRead) {
  // Past 64 KiB libplist writes 3-byte offsets.
  std::string body;
  for (int i = 0; i < 4000; ++i)
    body += "<key>key" + std::to_string(i) + "</key><string>value number " + std::to_string(i) + "</string>\n";
  std::string xml = Xml(body);
  std::string bin = plist_files::ToBinary(xml);
  ASSERT_GT(bin.size(), size_t{65536});
  ASSERT_EQ(bin[bin.size() - 26], 3);  // the offset size
  std::string reason;
  plist_t root = ParsePlistBytes(bin, &reason);
  ASSERT_TRUE(root) << reason;
  plist_files::Plist expected = plist_files::Parse(xml);
  EXPECT_TRUE(SameValue(root, expected.get()));
  plist_free(root);
}

// What CPython's plistlib reads for each of these (checked by hand), as
// libplist writes it back, or the reason the file is refused where
// plistlib refuses it or reads what the copy for libplist cannot say.
TEST(PlistReadTest, XmlValuesAreReadAsXmlReadersReadThem) {
  const std::string not_integer =
      "refused: it holds an integer that is not a whole number in decimal or 0x hexadecimal";
  const std::string out_of_range =
      "refused: it holds an integer below -2^63 or above 2^64 - 1, which a property list cannot hold";
  const std::string not_base64 = "refused: it holds data that is not base64";
  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {
      // Integers: leading zeros are decimal, references and character data
      // are text, 0x is hexadecimal, whitespace around the number is skipped.
      {"<integer>052200</integer>", "<integer>52200</integer>"},
      {"<integer>09</integer>", "<integer>9</integer>"},
      {"<integer>&#53;2200</integer>", "<integer>52200</integer>"},
      {"<integer>&#49;</integer>", "<integer>1</integer>"},
      {"<integer>+5</integer>", "<integer>5</integer>"},
      {"<integer>-0</integer>", "<integer>0</integer>"},
      {"<integer>-00</integer>", "<integer>0</integer>"},
      {"<integer>-0052</integer>", "<integer>-52</integer>"},
      {"<integer>0x1F</integer>", "<integer>31</integer>"},
      {"<integer>0X1f</integer>", "<integer>31</integer>"},
      {"<integer>0x_10</integer>", "<integer>16</integer>"},
      {"<integer>0xFFFFFFFFFFFFFFFF</integer>", "<integer>18446744073709551615</integer>"},
      {"<integer>0x1F&#x3000;</integer>", "<integer>31</integer>"},
      {"<integer> \r\n 42 \t</integer>", "<integer>42</integer>"},
      {"<integer>&#xA0;7</integer>", "<integer>7</integer>"},
      {"<integer>\xE3\x80\x80" "7\xE2\x80\xA8</integer>", "<integer>7</integer>"},
      {"<integer>1_000</integer>", "<integer>1000</integer>"},
      {"<integer>5<!-- x -->2</integer>", "<integer>52</integer>"},
      {"<integer><![CDATA[052]]></integer>", "<integer>52</integer>"},
      {"<integer>-9223372036854775808</integer>", "<integer>-9223372036854775808</integer>"},
      {"<integer>18446744073709551615</integer>", "<integer>18446744073709551615</integer>"},
      {"<integer>00018446744073709551615</integer>", "<integer>18446744073709551615</integer>"},
      // plistlib refuses these.
      {"<integer></integer>", not_integer},
      {"<integer/>", not_integer},
      {"<integer>-0x10</integer>", not_integer},
      {"<integer> 0x10</integer>", not_integer},
      {"<integer>0x</integer>", not_integer},
      {"<integer>1__0</integer>", not_integer},
      {"<integer>_1</integer>", not_integer},
      {"<integer>- 5</integer>", not_integer},
      {"<integer>12abc</integer>", not_integer},
      {"<integer>1.5</integer>", not_integer},
      {"<integer>&#x1C;5</integer>", not_integer},
      {"<integer>&bogus;</integer>",
       "refused: it holds an entity that libplist reads wrongly or not at all: &bogus;"},
      // plistlib reads these; the copy is refused rather than misread.
      {"<integer>\xD9\xA5</integer>", not_integer},  // ARABIC-INDIC DIGIT FIVE
      {"<integer>18446744073709551616</integer>", out_of_range},
      {"<integer>-9223372036854775809</integer>", out_of_range},
      // Data: base64 of the whole text, as Python's binascii decodes it.
      {"<data>QUJD</data>", "<data>QUJD</data>"},
      {"<data> QU\r\nJD\n</data>", "<data>QUJD</data>"},
      {"<data>QQ==</data>", "<data>QQ==</data>"},
      {"<data>AA<!---->AA</data>", "<data>AAAA</data>"},
      {"<data>&#65;AAA</data>", "<data>AAAA</data>"},
      {"<data><![CDATA[QUJD]]></data>", "<data>QUJD</data>"},
      {"<data>QU&amp;JD</data>", "<data>QUJD</data>"},
      {"<data>QU=JD</data>", "<data>QUJD</data>"},
      {"<data>=QUJD</data>", "<data>QUJD</data>"},
      {"<data>QUI=QUJD</data>", "<data>QUI=</data>"},
      {"<data>QUI</data>", not_base64},
      {"<data>Q</data>", not_base64},
      // Strings and keys: a CR or CR LF is a LF; a referenced CR stays.
      {"<string>a\rb\r\nc</string>", "<string>a\nb\nc</string>"},
      {"<string>&#13;\r</string>", "<string>\r\n</string>"},
      {"<string><![CDATA[a\r\nb]]></string>", "<string>a\nb</string>"},
      {"<string>a\r<!---->\nb</string>", "<string>a\n\nb</string>"},
      {"<dict><key>a\r\nb</key><true/></dict>", "<dict>\n\t<key>a\nb</key>\n\t<true/>\n</dict>"},
      // Reals and dates: references and comments are text.
      {"<real>&#49;.5</real>", "<real>1.5</real>"},
      {"<date>&#50;020-01-01T00:00:00Z</date>", "<date>2020-01-01T00:00:00Z</date>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string got = ValueOf(Xml(std::string("<key>k</key>") + c.value + "\n"));
    // libplist writes data on lines of its own.
    for (const char* space : {"\n", "\t"})
      if (got.rfind("<data>", 0) == 0)
        got.erase(std::remove(got.begin(), got.end(), *space), got.end());
    EXPECT_EQ(got, c.expected);
  }
  // An ordinary document goes to libplist as it is.
  EXPECT_TRUE(CheckPlistBytes(Xml("<key>a</key><integer>-52</integer><key>b</key><integer>0</integer>"
                                  "<key>c</key><data>\n\tQUJD\n\tQQ==\n\t</data>"
                                  "<key>d</key><string>a\nb</string>\n"))
                  .fixed.empty());
}

TEST(PlistReadTest, EntitiesAreDecodedInBoundedWorkAndReadRight) {
  // libplist moves the rest of a string for each entity: the copy it reads
  // is cut into pieces, which it reads as the same text.
  std::string many;
  for (int i = 0; i < 200000; ++i) many += i % 3 ? "&amp;" : "x&#233;";
  std::string doc = Xml("<key>k" + many + "</key><string>" + many + "</string>\n");
  PlistCheck check = CheckPlistBytes(doc);
  ASSERT_TRUE(check.ok) << check.reason;
  ASSERT_FALSE(check.fixed.empty());
  // Every piece is short, which bounds each move.
  size_t longest = 0, from = check.fixed.find("<string>");
  for (size_t at; (at = check.fixed.find("<!---->", from)) != std::string::npos; from = at + 7)
    longest = std::max(longest, at - from);
  EXPECT_LE(longest, size_t{600});
  std::string text;
  for (int i = 0; i < 200000; ++i) text += i % 3 ? "&" : "x\xC3\xA9";
  std::string reason;
  plist_t root = ParsePlistBytes(doc, &reason);
  ASSERT_TRUE(root) << reason;
  plist_t node = plist_dict_get_item(root, ("k" + text).c_str());
  ASSERT_TRUE(node);
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(node, &length);
  EXPECT_EQ(std::string(p, length), text);
  plist_free(root);
  // A few entities cost little: the document goes as it is.
  EXPECT_TRUE(CheckPlistBytes(Xml("<key>k</key><string>a&amp;b</string>\n")).fixed.empty());
}

// The string of a one-entry document read back, or the reason it was not.
std::string StringOf(const std::string& bytes) {
  std::string reason;
  plist_t root = ParsePlistBytes(bytes, &reason);
  if (!root) return "refused: " + reason;
  plist_t node = plist_dict_get_item(root, "k");
  uint64_t length = 0;
  const char* p = node ? plist_get_string_ptr(node, &length) : nullptr;
  std::string text = p ? std::string(p, length) : "<no string>";
  plist_free(root);
  return text;
}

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
  BinaryPlist::Ref key = b.Ascii("AutoQuickCleanEnabled\0junk"s);
  std::string nul_key = b.Build(b.Dict({{key, b.Bool(true)}}));
  EXPECT_EQ(StringOf(nul_key), "refused: it holds a dictionary key with a NUL character");
}

TEST(PlistReadTest, CopiesAndNewStringsKeepEveryByte) {
  using namespace std::string_literals;
  BinaryPlist b;
  BinaryPlist::Ref nul = b.Utf16(u"x\0y"s);
  BinaryPlist::Ref inner = b.Dict({{"s"s, nul}, {"n"s, b.Int(7)}});
  BinaryPlist::Ref array = b.Array({nul, inner, b.Ascii("plain")});
  std::string doc = b.Build(b.Dict({{"a"s, array}, {"d"s, b.Data("\0\1"s)}}));
  std::string reason;
  plist_t root = ParsePlistBytes(doc, &reason);
  ASSERT_TRUE(root) << reason;
  plist_t copy = CopyNode(root);
  EXPECT_TRUE(SameValue(root, copy));
  // The copy stands alone: its strings are whole after the original is gone.
  plist_free(root);
  plist_t item = plist_array_get_item(plist_dict_get_item(copy, "a"), 0);
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(item, &length);
  EXPECT_EQ(std::string(p, length), "x\0y"s);
  std::string xml = CFObjectFromNode(copy)->XML()->Str();
  EXPECT_NE(xml.find("<string>x\0y</string>"s), std::string::npos) << xml;
  plist_free(copy);

  EXPECT_EQ(NewCFStringMBS("a\0b"s)->str(), "a\0b"s);
  EXPECT_EQ(NewCFStringMBS("\0"s)->str(), "\0"s);
  EXPECT_EQ(NewCFStringMBS("plain")->str(), "plain");

  // Values that differ only after a NUL differ.
  plist_t one = NewStringNode("a\0b"s);
  plist_t other = NewStringNode("a\0c"s);
  EXPECT_FALSE(SameValue(one, other));
  plist_free(one);
  plist_free(other);
}

TEST(PlistReadTest, DatesAreMadeReadAndComparedAtTheirWholeValue) {
  // Far from 2001, within a second before it, fractions and the sign of zero.
  const std::vector<double> all = {0.0, -0.0, -0.5, 0.5, -1e-6, 2.5e9, 6.3e10, -4.7e9, 8e12, -8e12};
  std::vector<PlistPtr> nodes;
  for (double seconds : all) {
    nodes.emplace_back(NewDateNode(seconds));
    ASSERT_EQ(plist_get_node_type(nodes.back().get()), PLIST_DATE);
    double back = DateSeconds(nodes.back().get());
    EXPECT_EQ(std::memcmp(&back, &seconds, sizeof back), 0) << seconds << " read as " << back;
  }
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = 0; j < all.size(); ++j)
      EXPECT_EQ(SameValue(nodes[i].get(), nodes[j].get()), i == j) << all[i] << " and " << all[j];
  // Equal dates made by libplist's other constructors, which store them
  // with other lengths.
  PlistPtr made(plist_new_date(100, 0)), set(plist_new_date(7, 0));
  plist_set_date_val(set.get(), 100, 0);
  PlistPtr whole(NewDateNode(100));
  EXPECT_TRUE(SameValue(made.get(), whole.get()));
  EXPECT_TRUE(SameValue(set.get(), whole.get()));
  EXPECT_TRUE(SameValue(whole.get(), set.get()));
}

}  // namespace
}  // namespace platform
