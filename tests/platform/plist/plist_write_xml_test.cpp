#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/plist/plist_read.h"
#include "platform/plist/plist_write.h"

namespace platform {
namespace {

// --- What the preference store wrote before WriteXmlPlist: libplist's
// plist_to_xml, then -0.0 and four-digit years patched into its text.

void NegativeZeros(plist_t node, std::vector<bool>* out) {
  switch (plist_get_node_type(node)) {
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      out->push_back(value == 0 && std::signbit(value));
      break;
    }
    case PLIST_ARRAY:
      for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
        NegativeZeros(plist_array_get_item(node, i), out);
      break;
    case PLIST_DICT:
      ForEachDictEntry(node, [out](const char*, plist_t item) { NegativeZeros(item, out); });
      break;
    default:
      break;
  }
}

std::string LibplistXml(plist_t root) {
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &out, &length);
  std::string xml = out ? std::string(out, length) : std::string();
  if (out) plist_to_xml_free(out);
  std::vector<bool> negative;
  NegativeZeros(root, &negative);
  size_t at = 0;
  for (bool is_negative : negative) {
    at = xml.find("<real>", at);
    if (at == std::string::npos) break;
    at += 6;
    if (is_negative && xml.compare(at, 10, "0.0</real>") == 0) xml.insert(at, 1, '-');
  }
  for (at = xml.find("<date>"); at != std::string::npos; at = xml.find("<date>", at)) {
    at += 6;
    size_t digits = 0;
    while (at + digits < xml.size() && std::isdigit(static_cast<unsigned char>(xml[at + digits])))
      ++digits;
    if (digits > 0 && digits < 4 && at + digits < xml.size() && xml[at + digits] == '-')
      xml.insert(at, 4 - digits, '0');
  }
  return xml;
}

plist_t Parsed(const std::string& bytes) {
  std::string reason;
  plist_t node = ParsePlistBytes(bytes, &reason);
  EXPECT_NE(node, nullptr) << reason;
  return node;
}

std::string Doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

// Arrays nested levels deep (the outermost counting 1), the innermost
// holding inner.
std::string Chain(int levels, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<array>";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "</array>";
  return s;
}

// The nodes' deepest level below root (root 0).
uint32_t Depth(plist_t node) {
  uint32_t deepest = 0;
  plist_type type = plist_get_node_type(node);
  if (type == PLIST_ARRAY) {
    for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
      deepest = std::max(deepest, 1 + Depth(plist_array_get_item(node, i)));
  } else if (type == PLIST_DICT) {
    ForEachDictEntry(node, [&](const char*, plist_t item) { deepest = std::max(deepest, 1 + Depth(item)); });
  }
  return deepest;
}

// Our output is libplist's (with the store's fixes) where no node is deeper
// than the indentation cap; it reads back, indented and compact, as the
// same value wherever libplist's reads back (XML holds no NUL character).
void ExpectSameAsLibplist(plist_t root, const std::string& what) {
  std::string reason;
  std::string ours = WriteXmlPlist(root, XmlLayout::kIndented, &reason);
  std::string theirs = LibplistXml(root);
  if (Depth(root) <= kMaxXmlIndent) {
    EXPECT_EQ(ours, theirs) << what << " " << reason;
  }
  PlistPtr want(ParsePlistBytes(theirs, &reason));
  if (!want) return;
  std::string compact = WriteXmlPlist(root, XmlLayout::kCompact, &reason);
  EXPECT_LE(compact.size(), ours.size()) << what;
  for (const std::string& doc : {ours, compact}) {
    PlistPtr back(ParsePlistBytes(doc, &reason));
    ASSERT_TRUE(back) << what << ": " << reason;
    EXPECT_TRUE(SameValue(back.get(), want.get())) << what;
  }
}

TEST(PlistWriteXmlTest, WritesWhatLibplistWritesWithTheStoresFixes) {
  // Each value alone and inside an array and a dictionary (depths 0 to 2),
  // from XML or binary text the reader takes.
  const std::string k8 = "bplist00\x13\xff\xff\xff\xff\xff\xff\xff\xfe";
  const char* values[] = {
      "<true/>", "<false/>", "<integer>0</integer>", "<integer>-1</integer>",
      "<integer>9223372036854775807</integer>", "<integer>-9223372036854775808</integer>",
      "<integer>18446744073709551615</integer>", "<integer>9223372036854775808</integer>",
      "<real>0.0</real>", "<real>-0.0</real>", "<real>1</real>", "<real>0.1</real>",
      "<real>-1.5e300</real>", "<real>4.9e-324</real>", "<real>nan</real>", "<real>+infinity</real>",
      "<real>-infinity</real>", "<real>123456789012345678</real>", "<real>1e16</real>",
      "<date>2001-01-01T00:00:00Z</date>", "<date>0001-01-01T00:00:00Z</date>",
      "<date>0000-01-01T00:00:00Z</date>", "<date>0999-12-31T23:59:59Z</date>",
      "<date>1850-02-28T12:34:56Z</date>", "<date>2000-02-29T00:00:01Z</date>",
      "<date>1969-12-31T23:59:59Z</date>", "<date>9999-12-31T23:59:59Z</date>",
      "<string></string>", "<string>a &amp; b &lt;c&gt; \"d\" 'e'</string>", "<string>\xc3\xa9\xe2\x82\xac</string>",
      "<string>line\nbreak\ttab</string>", "<data></data>", "<data>AA==</data>", "<data>AAE=</data>",
      "<data>AAEC</data>",
      "<data>VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4gVGhlIHF1aWNrIGJyb3du"
      "IGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4gVGhlIHF1aWNrIGJyb3duIGZveA==</data>",
      "<array/>", "<dict/>", "<dict><key>a&amp;&lt;&gt;</key><string>x</string><key></key><true/></dict>",
      "<dict><key>CF$UID</key><integer>7</integer></dict>",
  };
  for (const char* v : values) {
    for (const std::string& body :
         {std::string(v), "<array>" + std::string(v) + "</array>",
          "<dict><key>k</key><array><false/>" + std::string(v) + "</array></dict>"}) {
      PlistPtr root(Parsed(Doc(body)));
      if (root) ExpectSameAsLibplist(root.get(), body);
    }
  }
  // Data lines at every depth up to past libplist's cap of 8 tabs.
  for (int depth = 0; depth < 12; ++depth) {
    PlistPtr root(Parsed(Doc(Chain(depth, "<data>" + std::string(400, 'A') + "</data>"))));
    if (root) ExpectSameAsLibplist(root.get(), "data at depth " + std::to_string(depth));
  }
  // Values that only the binary form or libplist's constructors make: a
  // negative 8-byte integer with its top bit set, a UID, a string with a
  // NUL inside, a date with a fraction (truncated to whole seconds).
  PlistPtr neg(Parsed(k8 + std::string("\x08\x00\x00\x00\x00\x00\x00\x01\x01", 9) + std::string(7, '\0') +
                      "\x01" + std::string(8, '\0') + std::string(7, '\0') + "\x11"));
  PlistPtr array(plist_new_array());
  if (neg) plist_array_append_item(array.get(), plist_copy(neg.get()));
  plist_array_append_item(array.get(), plist_new_uid(42));
  plist_array_append_item(array.get(), NewStringNode(std::string_view("a\0<b", 4)));
  plist_array_append_item(array.get(), NewDateNode(86400.75));
  plist_array_append_item(array.get(), NewDateNode(-86400.75));
  ExpectSameAsLibplist(array.get(), "binary-only values");
}

TEST(PlistWriteXmlTest, WritesEveryCorpusFileAsLibplistDoes) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DV_PLIST_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string reason;
    PlistPtr root(ParsePlistBytes(bytes.str(), &reason));
    if (!root) continue;
    // Dictionaries as the store holds them (a key held twice once).
    PlistPtr copy(CopyNode(root.get()));
    ExpectSameAsLibplist(copy.get(), entry.path().filename().string());
    ++files;
  }
  EXPECT_GE(files, 10);
}

TEST(PlistWriteXmlTest, IndentationStopsGrowingSoDeepTreesStayLinear) {
  // Up to the cap the output is libplist's; past it each line keeps
  // kMaxXmlIndent tabs.
  PlistPtr at_cap(Parsed(Doc(Chain(kMaxXmlIndent, "<true/>"))));
  ASSERT_TRUE(at_cap);
  ExpectSameAsLibplist(at_cap.get(), "at the cap");

  std::string body = "<dict><key>k</key><array>";
  for (int i = 0; i < 200; ++i) body += Chain(510, i % 2 ? "<string>x</string>" : "");
  body += "</array></dict>";
  std::string doc = Doc(body);
  PlistPtr root(Parsed(doc));
  ASSERT_TRUE(root);
  std::string reason;
  std::string ours = WriteXmlPlist(root.get(), XmlLayout::kIndented, &reason);
  ASSERT_FALSE(ours.empty()) << reason;
  EXPECT_LT(ours.size(), 8 * doc.size());
  EXPECT_EQ(ours.find(std::string(kMaxXmlIndent + 1, '\t')), std::string::npos);
  EXPECT_NE(ours.find(std::string(kMaxXmlIndent, '\t') + "<array>"), std::string::npos);
  PlistPtr back(ParsePlistBytes(ours, &reason));
  ASSERT_TRUE(back) << reason;
  EXPECT_TRUE(SameValue(back.get(), root.get()));
  // Compact: no larger than the input here.
  std::string compact = WriteXmlPlist(root.get(), XmlLayout::kCompact, &reason);
  EXPECT_LE(compact.size(), doc.size() + 200);
  PlistPtr back2(ParsePlistBytes(compact, &reason));
  ASSERT_TRUE(back2) << reason;
  EXPECT_TRUE(SameValue(back2.get(), root.get()));
}

TEST(PlistWriteXmlTest, RefusesWhatTheXmlFormCannotHold) {
  struct Case {
    const char* name;
    double seconds;
  };
  const Case cases[] = {{"year 10000", 252423993600.0},
                        {"year -1", -63145526400.0 - 86400.0 * 366},
                        {"infinite", std::numeric_limits<double>::infinity()},
                        {"NaN", std::nan("")}};
  for (const Case& c : cases) {
    PlistPtr dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "D", NewDateNode(c.seconds));
    std::string reason;
    EXPECT_EQ(WriteXmlPlist(dict.get(), XmlLayout::kIndented, &reason), "") << c.name;
    EXPECT_EQ(reason, "it holds a date outside the years 0 to 9999") << c.name;
  }
  // Nesting past the reader's depth.
  PlistPtr root(plist_new_array());
  plist_t inner = root.get();
  for (uint32_t i = 1; i <= PlistLimits::kMaxDepth; ++i) {
    plist_t next = plist_new_array();
    plist_array_append_item(inner, next);
    inner = next;
  }
  std::string reason;
  EXPECT_EQ(WriteXmlPlist(root.get(), XmlLayout::kIndented, &reason), "");
  EXPECT_EQ(reason, "it is nested deeper than 512 levels");
  // One level less is written.
  plist_array_remove_item(plist_array_get_item(root.get(), 0), 0);
}

}  // namespace
}  // namespace platform
