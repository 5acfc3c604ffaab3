// Fuzz target of the binary and XML writers: what the reader accepts is
// written with WriteBinaryPlist and WriteXmlPlist and read back.
//
// What it asserts on top of "no fault": every tree the reader gives is
// written in binary (it keeps the reader's depth), but for XML text that is
// not UTF-8, which libplist's XML reader keeps and the binary form cannot
// hold; and the bytes read back, through the same checks, as the same
// value. In XML every tree is written but for dates outside the years 0 to
// 9999; it reads back but for a string holding a NUL (which XML does not
// allow); what it reads back as is written again byte for byte (XML holds
// a NaN without its sign and payload and a date in whole seconds, so a
// value can change once, never twice; a binary dictionary may hold a key
// twice, which XML reads back once); and the compact layout reads back
// as the same value as the indented one, never larger.
#include <plist/plist.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "platform/plist/plist_read.h"
#include "platform/plist/plist_write.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "plist_write_fuzz: %s\n", what);
    std::abort();
  }
}

void CheckXml(plist_t copy);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string reason;
  platform::PlistPtr root(platform::ParsePlistBytes(bytes, &reason));
  if (!root) return 0;
  // A dictionary that holds a key twice (a binary document can) keeps its
  // last value only in the store's copies: the copy is what gets written.
  platform::PlistPtr copy(platform::CopyNode(root.get()));
  CheckXml(copy.get());
  std::string why;
  std::string written = platform::WriteBinaryPlist(copy.get(), &why);
  if (written.empty()) {
    Require(!bytes.starts_with("bplist00") && why == "it holds text that is not UTF-8",
            "a tree the reader gave could not be written");
    return 0;
  }
  platform::PlistPtr back(platform::ParsePlistBytes(written, &reason));
  Require(back != nullptr, "what was written could not be read back");
  Require(platform::SameValue(back.get(), copy.get()), "what was written read back as another value");
  return 0;
}

namespace {

// Whether a dictionary under node holds a key twice.
bool ReadsBackOtherwise(plist_t node) {
  bool twice = false;
  if (plist_get_node_type(node) == PLIST_ARRAY) {
    for (uint32_t i = 0, n = plist_array_get_size(node); i < n && !twice; ++i)
      twice = ReadsBackOtherwise(plist_array_get_item(node, i));
  } else if (plist_get_node_type(node) == PLIST_DICT) {
    std::set<std::string> keys;
    platform::ForEachDictEntry(node, [&](const char* key, plist_t item) {
      twice = twice || !keys.insert(key).second || ReadsBackOtherwise(item);
    });
  }
  return twice;
}

// The XML writer's checks on copy (see the top).
void CheckXml(plist_t copy) {
  using platform::XmlLayout;
  std::string why, reason;
  std::string xml = platform::WriteXmlPlist(copy, XmlLayout::kIndented, &why);
  if (xml.empty()) {
    Require(why == "it holds a date outside the years 0 to 9999", "a tree could not be written as XML");
    return;
  }
  platform::PlistPtr back(platform::ParsePlistBytes(xml, &reason));
  if (!back) {
    Require(reason == "it holds a NUL character, which XML does not allow", "XML written could not be read back");
    return;
  }
  if (!ReadsBackOtherwise(copy))
    Require(platform::WriteXmlPlist(back.get()) == xml, "XML read back was written otherwise");
  std::string compact = platform::WriteXmlPlist(copy, XmlLayout::kCompact, &why);
  Require(compact.size() <= xml.size(), "the compact XML is larger");
  platform::PlistPtr compact_back(platform::ParsePlistBytes(compact, &reason));
  Require(compact_back && platform::SameValue(compact_back.get(), back.get()),
          "the compact XML read back as another value");
}

}  // namespace
