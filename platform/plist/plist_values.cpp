// Property-list values: whole-string nodes, copies and comparison.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/plist_read.h"
#include "platform/plist/plist_read_internal.h"

namespace platform {
namespace {

using plist_internal::AppendBigEndian;
using plist_internal::AppendUtf16;
using plist_internal::Utf8At;
using plist_internal::kMagicSize;

// UTF-16 code units of text; bytes that are not UTF-8 become U+FFFD.
std::u16string Utf16Of(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0xFFFD;
    size_t n = Utf8At(text, i, &cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    AppendUtf16(&out, cp);
    i += n;
  }
  return out;
}

double RealBits(plist_t node, uint64_t* bits) {
  double d = 0;
  plist_get_real_val(node, &d);
  std::memcpy(bits, &d, sizeof d);
  return d;
}

// The node that libplist reads from doc, the magic and one object's
// encoding, once the offset table and trailer are appended; null when
// libplist reads none.
plist_t NodeOfOneObject(std::string doc) {
  uint64_t table = doc.size();
  AppendBigEndian(&doc, kMagicSize, 8);
  doc.append(6, '\0');
  doc.push_back(8);
  doc.push_back(1);
  AppendBigEndian(&doc, 1, 8);
  AppendBigEndian(&doc, 0, 8);
  AppendBigEndian(&doc, table, 8);
  plist_t node = nullptr;
  plist_from_bin(doc.data(), static_cast<uint32_t>(doc.size()), &node);
  return node;
}

}  // namespace

namespace plist_internal {

bool TopBitIntegers::IsLargeUnsigned(plist_t node, uint64_t value) {
  auto it = seen_.find(value);
  if (it != seen_.end())
    return plist_compare_node_value(node, it->second.first) ? it->second.second : !it->second.second;
  PlistPtr copy(plist_copy(node));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(copy.get(), &xml, &length);
  bool negative = xml && std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
  if (xml) plist_to_xml_free(xml);
  seen_.emplace(value, std::make_pair(node, !negative));
  return !negative;
}

}  // namespace plist_internal

plist_t NewStringNode(std::string_view text) {
  if (!std::memchr(text.data(), 0, text.size())) return plist_new_string(std::string(text).c_str());
  // A one-object binary document holding the text as UTF-16, which libplist
  // reads at its full length.
  std::u16string units = Utf16Of(text);
  std::string doc = "bplist00";
  if (units.size() < 15) {
    doc.push_back(static_cast<char>(0x60 | units.size()));
  } else {
    doc.push_back(static_cast<char>(0x6F));
    doc.push_back(static_cast<char>(0x13));
    AppendBigEndian(&doc, units.size(), 8);
  }
  for (char16_t u : units) AppendBigEndian(&doc, u, 2);
  plist_t node = NodeOfOneObject(std::move(doc));
  return node ? node : plist_new_string("");
}

double DateSeconds(plist_t node) {
  if (plist_get_node_type(node) != PLIST_DATE) return 0;
  // The one-object binary document of the date: its marker 0x33 and the
  // eight bytes of the big-endian double right after the magic.
  PlistPtr copy(plist_copy(node));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(copy.get(), &out, &length);
  double seconds = 0;
  if (out && length >= kMagicSize + 9 && static_cast<unsigned char>(out[kMagicSize]) == 0x33) {
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = bits << 8 | static_cast<unsigned char>(out[kMagicSize + 1 + i]);
    std::memcpy(&seconds, &bits, sizeof seconds);
  }
  if (out) plist_to_bin_free(out);
  return seconds;
}

plist_t NewDateNode(double seconds) {
  uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  std::string doc = "bplist00";
  doc.push_back(static_cast<char>(0x33));
  AppendBigEndian(&doc, bits, 8);
  plist_t node = NodeOfOneObject(std::move(doc));
  return node ? node : plist_new_date(0, 0);
}

namespace {

// The copy of node when its subtree holds a string with a NUL character
// (rebuilt, those strings made anew); null when plist_copy copies it
// faithfully.
plist_t CopyHoldingNul(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* p = plist_get_string_ptr(node, &length);
      if (!p || !std::memchr(p, 0, length)) return nullptr;
      return NewStringNode(std::string_view(p, length));
    }
    case PLIST_ARRAY: {
      std::vector<std::pair<plist_t, plist_t>> items;  // original, copy or null
      bool any = false;
      ForEachArrayItem(node, [&](plist_t item) {
        items.emplace_back(item, CopyHoldingNul(item));
        any = any || items.back().second;
      });
      if (!any) return nullptr;
      plist_t out = plist_new_array();
      for (auto& [item, copy] : items) plist_array_append_item(out, copy ? copy : plist_copy(item));
      return out;
    }
    case PLIST_DICT: {
      struct Entry {
        std::string key;
        plist_t item;
        plist_t copy;
      };
      std::vector<Entry> entries;
      bool any = false;
      ForEachDictEntry(node, [&](const char* key, plist_t item) {
        entries.push_back(Entry{key, item, CopyHoldingNul(item)});
        any = any || entries.back().copy;
      });
      if (!any) return nullptr;
      plist_t out = plist_new_dict();
      for (Entry& e : entries)
        plist_dict_set_item(out, e.key.c_str(), e.copy ? e.copy : plist_copy(e.item));
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace

plist_t CopyNode(plist_t node) {
  plist_t copy = CopyHoldingNul(node);
  return copy ? copy : plist_copy(node);
}

bool SameValue(plist_t a, plist_t b) {
  plist_type type = plist_get_node_type(a);
  if (type != plist_get_node_type(b)) return false;
  switch (type) {
    case PLIST_BOOLEAN: {
      uint8_t x = 0, y = 0;
      plist_get_bool_val(a, &x);
      plist_get_bool_val(b, &y);
      return (x != 0) == (y != 0);
    }
    case PLIST_UINT: {
      uint64_t x = 0, y = 0;
      plist_get_uint_val(a, &x);
      plist_get_uint_val(b, &y);
      if (x != y) return false;
      if (static_cast<int64_t>(x) >= 0) return true;
      // A top bit set is a negative number or a large unsigned one; the XML
      // form tells them apart.
      PlistPtr ca(plist_copy(a)), cb(plist_copy(b));
      char *xa = nullptr, *xb = nullptr;
      uint32_t la = 0, lb = 0;
      plist_to_xml(ca.get(), &xa, &la);
      plist_to_xml(cb.get(), &xb, &lb);
      bool same = xa && xb && la == lb && std::memcmp(xa, xb, la) == 0;
      if (xa) plist_to_xml_free(xa);
      if (xb) plist_to_xml_free(xb);
      return same;
    }
    case PLIST_REAL: {
      uint64_t x = 0, y = 0;
      RealBits(a, &x);
      RealBits(b, &y);
      return x == y;
    }
    case PLIST_DATE: {
      // Bit for bit, as reals (plist_get_date_val narrows the seconds to 32
      // bits and drops the sign of a fraction). libplist's comparison looks
      // at the stored bits, in constant time, and at a stored length that
      // differs between its constructors: its "equal" holds, its "not
      // equal" is checked on the whole values.
      if (plist_compare_node_value(a, b)) return true;
      double x = DateSeconds(a), y = DateSeconds(b);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case PLIST_UID: {
      uint64_t x = 0, y = 0;
      plist_get_uid_val(a, &x);
      plist_get_uid_val(b, &y);
      return x == y;
    }
    case PLIST_STRING: {
      uint64_t la = 0, lb = 0;
      const char* pa = plist_get_string_ptr(a, &la);
      const char* pb = plist_get_string_ptr(b, &lb);
      return pa && pb && la == lb && std::memcmp(pa, pb, la) == 0;
    }
    case PLIST_DATA: {
      uint64_t la = 0, lb = 0;
      const char* pa = plist_get_data_ptr(a, &la);
      const char* pb = plist_get_data_ptr(b, &lb);
      return la == lb && (la == 0 || (pa && pb && std::memcmp(pa, pb, la) == 0));
    }
    case PLIST_ARRAY: {
      if (plist_array_get_size(a) != plist_array_get_size(b)) return false;
      plist_array_iter ia = nullptr, ib = nullptr;
      plist_array_new_iter(a, &ia);
      plist_array_new_iter(b, &ib);
      bool same = true;
      while (same) {
        plist_t x = nullptr, y = nullptr;
        plist_array_next_item(a, ia, &x);
        plist_array_next_item(b, ib, &y);
        if (!x || !y) {
          same = !x && !y;
          break;
        }
        same = SameValue(x, y);
      }
      free(ia);
      free(ib);
      return same;
    }
    case PLIST_DICT: {
      if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
      plist_dict_iter ia = nullptr, ib = nullptr;
      plist_dict_new_iter(a, &ia);
      plist_dict_new_iter(b, &ib);
      bool same = true;
      while (same) {
        char *ka = nullptr, *kb = nullptr;
        plist_t x = nullptr, y = nullptr;
        plist_dict_next_item(a, ia, &ka, &x);
        plist_dict_next_item(b, ib, &kb, &y);
        if (!x || !y) {
          same = !x && !y;
        } else {
          same = ka && kb && std::strcmp(ka, kb) == 0 && SameValue(x, y);
        }
        free(ka);
        free(kb);
        if (!x || !y) break;
      }
      free(ia);
      free(ib);
      return same;
    }
    default:
      return false;
  }
}

}  // namespace platform
