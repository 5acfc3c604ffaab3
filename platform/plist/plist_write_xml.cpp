// The XML property-list writer (platform/plist/plist_write.h).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/plist/plist_read.h"
#include "platform/plist/plist_read_internal.h"
#include "platform/plist/plist_write.h"

namespace platform {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kFoot = "</plist>\n";

// Seconds between 1970-01-01 and 2001-01-01 (UTC).
constexpr int64_t kEpoch2001 = 978307200;

class XmlWriter {
 public:
  explicit XmlWriter(XmlLayout layout) : compact_(layout == XmlLayout::kCompact) {}

  std::string Run(plist_t root, std::string* reason) {
    out_.append(kHead);
    if (!Node(root, 0)) {
      if (reason) *reason = reason_;
      return "";
    }
    out_.append(kFoot);
    return std::move(out_);
  }

 private:
  void Indent(uint32_t depth) {
    if (!compact_) out_.append(depth < kMaxXmlIndent ? depth : kMaxXmlIndent, '\t');
  }
  void EndLine() {
    if (!compact_) out_.push_back('\n');
  }

  // text with '&', '<' and '>' as entities, as libplist escapes them, and
  // a CR as a character reference: XML readers read a CR written as it is
  // as an LF.
  void Text(const char* p, uint64_t length) {
    uint64_t start = 0;
    for (uint64_t i = 0; i < length; ++i) {
      const char* entity = p[i] == '&'    ? "&amp;"
                           : p[i] == '<'  ? "&lt;"
                           : p[i] == '>'  ? "&gt;"
                           : p[i] == '\r' ? "&#13;"
                                          : nullptr;
      if (!entity) continue;
      out_.append(p + start, i - start);
      out_.append(entity);
      start = i + 1;
    }
    out_.append(p + start, length - start);
  }

  void Element(uint32_t depth, std::string_view tag, std::string_view content) {
    Indent(depth);
    out_.append("<").append(tag).append(">").append(content).append("</").append(tag).append(">");
    EndLine();
  }

  void Number(uint32_t depth, std::string_view tag, uint64_t value, bool as_unsigned) {
    char buf[32];
    auto r = as_unsigned ? std::to_chars(buf, buf + sizeof buf, value)
                         : std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
    Element(depth, tag, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }

  void Real(uint32_t depth, double value) {
    if (std::isnan(value)) return Element(depth, "real", "nan");
    if (std::isinf(value)) return Element(depth, "real", value > 0 ? "+infinity" : "-infinity");
    if (value == 0) return Element(depth, "real", std::signbit(value) ? "-0.0" : "0.0");
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17);
    Element(depth, "real", std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }

  // A date as libplist writes it: its seconds since 2001 truncated towards
  // zero, as "YYYY-MM-DDTHH:MM:SSZ" (UTC). False for a year outside 0 to
  // 9999.
  bool Date(uint32_t depth, plist_t node) {
    // A NaN fails the negated comparison below and is refused like a date out of range; 1e12
    // seconds is about 31,700 years.
    double seconds = DateSeconds(node);
    // Years 0 to 9999 lie well within these bounds (and the cast below).
    if (!(std::fabs(seconds) < 1e12)) return DateOutOfRange();
    int64_t t = static_cast<int64_t>(std::trunc(seconds)) + kEpoch2001;
    // Floor division, so a time before 1970 falls on the previous day with a positive remainder: t
    // = -1 gives days -1 and secs 86399, that is 1969-12-31T23:59:59Z. Seconds 0 give t =
    // 978307200, days 11323 and 2001-01-01T00:00:00Z.
    int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    int64_t secs = t - days * 86400;
    // The civil date of days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    // Days are counted from a year that begins in March, in eras of 146097 days (400 years), so a
    // leap day falls at the end of its year. Month and year are moved back to January-based years
    // below.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // A year of at most 9999 fits the four digits written below, two from year / 100 and two from
    // year % 100.
    if (year < 0 || year > 9999) return DateOutOfRange();
    char buf[24];
    auto two = [&](char* p, int64_t v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    two(buf, year / 100);
    two(buf + 2, year % 100);
    buf[4] = '-';
    two(buf + 5, month);
    buf[7] = '-';
    two(buf + 8, day);
    buf[10] = 'T';
    two(buf + 11, secs / 3600);
    buf[13] = ':';
    two(buf + 14, secs / 60 % 60);
    buf[16] = ':';
    two(buf + 17, secs % 60);
    buf[19] = 'Z';
    Element(depth, "date", std::string_view(buf, 20));
    return true;
  }

  bool DateOutOfRange() {
    reason_ = "it holds a date outside the years 0 to 9999";
    return false;
  }

  // Data as libplist writes it: base64 on lines of its own, each indented
  // by the node's depth up to 8 tabs and holding as many whole 3-byte groups
  // as fit 76 columns counting a tab as 8; the closing tag on a line of its
  // own.
  void Data(uint32_t depth, const char* p, uint64_t length) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Indent(depth);
    out_.append("<data>");
    EndLine();
    uint32_t indent = depth > 8 ? 8 : depth;
    // Each line holds whole 3-byte groups. At depth 2 that is (76 - 16) / 4 * 3 = 45 bytes, which
    // makes 60 base64 characters after 16 columns of tabs; at depth 0 it is 57 bytes. In compact
    // layout one run takes all the data.
    uint64_t per_line = compact_ ? length : ((76 - (indent << 3)) >> 2) * 3;
    for (uint64_t j = 0; j < length; j += per_line) {
      if (!compact_) out_.append(indent, '\t');
      // end stops at this line's last group, so only the final line can hold a partial group.
      uint64_t end = length - j < per_line ? length : j + per_line;
      for (uint64_t i = j; i < end; i += 3) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << 16;
        if (i + 1 < end) n |= static_cast<uint32_t>(static_cast<unsigned char>(p[i + 1])) << 8;
        if (i + 2 < end) n |= static_cast<unsigned char>(p[i + 2]);
        // Each group of up to 3 bytes gives 4 characters; a last group of one byte ends in "==",
        // and one of two bytes ends in "=".
        out_.push_back(kDigits[n >> 18 & 63]);
        out_.push_back(kDigits[n >> 12 & 63]);
        out_.push_back(i + 1 < end ? kDigits[n >> 6 & 63] : '=');
        out_.push_back(i + 2 < end ? kDigits[n & 63] : '=');
      }
      EndLine();
    }
    Indent(depth);
    out_.append("</data>");
    EndLine();
  }

  // node at depth (the root 0), and everything under it.
  bool Node(plist_t node, uint32_t depth) {
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        Indent(depth);
        out_.append(value ? "<true/>" : "<false/>");
        EndLine();
        return true;
      }
      case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // A value with its top bit clear reads the same either way. With that bit set, top_bit_
        // decides whether the node is written as a large unsigned number; otherwise it is written
        // as a negative one.
        Number(depth, "integer", value,
               static_cast<int64_t>(value) >= 0 || top_bit_.IsLargeUnsigned(node, value));
        return true;
      }
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        Real(depth, value);
        return true;
      }
      case PLIST_DATE:
        return Date(depth, node);
      case PLIST_STRING: {
        uint64_t length = 0;
        const char* p = plist_get_string_ptr(node, &length);
        Indent(depth);
        out_.append("<string>");
        // A null string pointer is written as <string></string>.
        if (p) Text(p, length);
        out_.append("</string>");
        EndLine();
        return true;
      }
      case PLIST_DATA: {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        // A null data pointer is written as empty data.
        Data(depth, p, p ? length : 0);
        return true;
      }
      case PLIST_UID: {
        // libplist's form: a dictionary of one key, CF$UID, with the
        // number as a signed integer.
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        Indent(depth);
        out_.append("<dict>");
        EndLine();
        Indent(depth + 1);
        out_.append("<key>CF$UID</key>");
        EndLine();
        Number(depth + 1, "integer", value, false);
        Indent(depth);
        out_.append("</dict>");
        EndLine();
        return true;
      }
      case PLIST_ARRAY:
      case PLIST_DICT:
        return Container(node, depth);
      default:
        reason_ = "it holds a node of no property-list type";
        return false;
    }
  }

  bool Container(plist_t node, uint32_t depth) {
    // Only arrays and dictionaries open a new level, so only they check the depth; the root is at
    // depth 0.
    if (depth >= PlistLimits::kMaxDepth) {
      reason_ = plist_internal::TooDeep();
      return false;
    }
    bool array = plist_get_node_type(node) == PLIST_ARRAY;
    std::string_view tag = array ? "array" : "dict";
    // An empty container is written as a self-closing tag, such as <array/>.
    if ((array ? plist_array_get_size(node) : plist_dict_get_size(node)) == 0) {
      Indent(depth);
      out_.append("<").append(tag).append("/>");
      EndLine();
      return true;
    }
    Indent(depth);
    out_.append("<").append(tag).append(">");
    EndLine();
    bool ok = true;
    if (array) {
      // Once a child fails, ok stays false and the remaining items are skipped without writing, so
      // reason_ keeps the text of the first failure.
      ForEachArrayItem(node, [&](plist_t item) { ok = ok && Node(item, depth + 1); });
    } else {
      ForEachDictEntry(node, [&](const char* key, plist_t item) {
        if (!ok) return;
        Indent(depth + 1);
        out_.append("<key>");
        // Keys get the same escaping as string values and are read up to their first NUL.
        Text(key, std::strlen(key));
        out_.append("</key>");
        EndLine();
        ok = Node(item, depth + 1);
      });
    }
    if (!ok) return false;
    Indent(depth);
    out_.append("</").append(tag).append(">");
    EndLine();
    return true;
  }

  const bool compact_;
  std::string out_;
  std::string reason_;  // why Node failed
  plist_internal::TopBitIntegers top_bit_;
};

}  // namespace

std::string WriteXmlPlist(plist_t root, XmlLayout layout, std::string* reason) {
  if (!root) {
    // A null root is reported with the same text as a node of no property-list type.
    if (reason) *reason = "it holds a node of no property-list type";
    return "";
  }
  return XmlWriter(layout).Run(root, reason);
}

}  // namespace platform
