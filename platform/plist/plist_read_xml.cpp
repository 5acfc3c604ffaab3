// The check of an XML property list, and the copy of it that libplist
// decodes in bounded time.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/plist/plist_read_internal.h"

namespace platform::plist_internal {
namespace {

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code point of the UTF-8 sequence at text[*i], moving *i past it.
// False for a byte that starts no whole sequence.
bool NextCodePoint(std::string_view text, size_t* i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = b(*i);
  size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
               : (lead & 0xF8) == 0xF0 ? 3 : 4;
  if (extra == 4 || text.size() - *i <= extra) return false;
  uint32_t v = extra == 0 ? lead : lead & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    if ((b(*i + k) & 0xC0) != 0x80) return false;
    v = v << 6 | (b(*i + k) & 0x3F);
  }
  *i += extra + 1;
  *cp = v;
  return true;
}

// The characters Python's int() skips around a number that XML can hold.
bool IsPythonSpace(uint32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

const std::string kNotAnInteger =
    "it holds an integer that is not a whole number in decimal or 0x hexadecimal";

enum class IntegerText { kNumber, kNotANumber, kOutOfRange };

// What CPython's plistlib reads from an integer element's text (int(text),
// or int(text, 16) when it starts with "0x" or "0X"), as plain decimal in
// *decimal: signs, leading zeros, single underscores between digits and
// whitespace around the number taken as Python takes them. Digits other
// than ASCII ones, which Python also reads, are not a number here.
IntegerText PlainInteger(std::string_view text, std::string* decimal) {
  enum { kLead, kNeedDigit, kAfterPrefix, kDigit, kTrail } state = kLead;
  bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  uint64_t base = hex ? 16 : 10, magnitude = 0;
  bool negative = false, overflow = false;
  size_t i = 0;
  if (hex) {
    i = 2;
    state = kAfterPrefix;
  }
  while (i < text.size()) {
    uint32_t cp = 0;
    if (!NextCodePoint(text, &i, &cp)) return IntegerText::kNotANumber;
    int digit = cp >= '0' && cp <= '9' ? static_cast<int>(cp - '0')
                : hex && cp >= 'a' && cp <= 'f' ? static_cast<int>(cp - 'a' + 10)
                : hex && cp >= 'A' && cp <= 'F' ? static_cast<int>(cp - 'A' + 10) : -1;
    bool space = IsPythonSpace(cp);
    if (digit >= 0 && state != kTrail) {
      state = kDigit;
      uint64_t d = static_cast<uint64_t>(digit);
      if (magnitude > (UINT64_MAX - d) / base) overflow = true;
      else magnitude = magnitude * base + d;
    } else if (cp == '_' && (state == kDigit || state == kAfterPrefix)) {
      state = kNeedDigit;
    } else if ((cp == '+' || cp == '-') && state == kLead) {
      negative = cp == '-';
      state = kNeedDigit;
    } else if (space && (state == kLead || state == kDigit || state == kTrail)) {
      if (state == kDigit) state = kTrail;
    } else {
      return IntegerText::kNotANumber;
    }
  }
  if (state != kDigit && state != kTrail) return IntegerText::kNotANumber;
  if (overflow || (negative && magnitude > (uint64_t{1} << 63))) return IntegerText::kOutOfRange;
  // -2^63 .. -1 as the minus and the magnitude, without forming the
  // negation of 2^63 in a signed type.
  decimal->clear();
  if (negative && magnitude != 0) decimal->push_back('-');
  decimal->append(std::to_string(magnitude));
  return IntegerText::kNumber;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whether text is base64 as every reader (libplist included) reads it:
// groups of four characters, '=' only as the last group's padding, and
// spaces, tabs and line ends anywhere.
bool PlainBase64(std::string_view text) {
  uint64_t chars = 0, pads = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++pads;
    } else if (Base64Value(static_cast<unsigned char>(c)) < 0 || pads > 0) {
      return false;
    } else {
      ++chars;
    }
  }
  return (pads == 0 && chars % 4 == 0) || (pads == 1 && chars % 4 == 3) ||
         (pads == 2 && chars % 4 == 2);
}

// The bytes that Python's binascii.a2b_base64 (which plistlib uses)
// decodes from text, written again as plain base64 in *out: characters
// outside the alphabet are skipped, and a pad that completes a group ends
// the data. False where it raises (a group left unfinished).
bool Base64Again(std::string_view text, std::string* out) {
  std::string bytes;
  unsigned quad = 0, pads = 0, left = 0;
  for (char ch : text) {
    if (ch == '=') {
      if (quad >= 2 && quad + ++pads >= 4) {
        quad = 0;
        break;
      }
      continue;
    }
    int v = Base64Value(static_cast<unsigned char>(ch));
    if (v < 0) continue;
    unsigned u = static_cast<unsigned>(v);
    pads = 0;
    switch (quad) {
      case 0: left = u; break;
      case 1: bytes.push_back(static_cast<char>((left << 2 | u >> 4) & 0xFF)); left = u & 0xF; break;
      case 2: bytes.push_back(static_cast<char>((left << 4 | u >> 2) & 0xFF)); left = u & 0x3; break;
      default: bytes.push_back(static_cast<char>((left << 6 | u) & 0xFF)); left = 0; break;
    }
    quad = (quad + 1) % 4;
  }
  if (quad != 0) return false;
  out->clear();
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    size_t have = std::min<size_t>(3, bytes.size() - i);
    if (have > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (have > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out->push_back(kBase64[group >> 18 & 0x3F]);
    out->push_back(kBase64[group >> 12 & 0x3F]);
    out->push_back(have > 1 ? kBase64[group >> 6 & 0x3F] : '=');
    out->push_back(have > 2 ? kBase64[group & 0x3F] : '=');
  }
  return true;
}

// Follows the reading rules of libplist 2.2's XML parser step by step
// (where it skips processing instructions, comments, document types,
// character data; how it finds a tag's name and end; how it decodes
// entities), counting what it would make, and refuses where it would
// refuse or where it would read otherwise than XML.
class XmlChecker {
 public:
  explicit XmlChecker(std::string_view bytes)
      : s_(bytes.data()), n_(bytes.size()), max_objects_(PlistLimits::MaxObjects(n_)) {}

  PlistCheck Run() {
    PlistCheck result;
    if (std::memchr(s_, 0, n_)) {
      result.reason = "it holds a NUL character, which XML does not allow";
    } else if (At("\xEF\xBB\xBF")) {
      result.reason = "it starts with a byte-order mark, which libplist does not read";
    } else if (Scan()) {
      result.ok = true;
      result.fixed = Fixed();
    } else {
      result.reason = reason_;
    }
    return result;
  }

 private:
  struct Level {
    bool container;     // a dictionary or array (else a <plist> element)
    bool dictionary;
    DictKeyCost keys;   // <key> elements directly inside a dictionary
  };

  // libplist moves the rest of a text part for every entity it decodes;
  // a part whose moves would pass kCutCost bytes is cut after an entity
  // wherever the piece would otherwise pass kPieceBytes before the next
  // entity (or the part's end), which bounds every move by about
  // kPieceBytes.
  static constexpr uint64_t kCutCost = 64 << 10;
  static constexpr size_t kPieceBytes = 512;
  static constexpr std::string_view kCut = "<!---->";

  bool Fail(const std::string& reason = kNotAPlist) {
    reason_ = reason;
    return false;
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void SkipSpace() {
    while (pos_ < n_ && IsSpace(s_[pos_])) ++pos_;
  }
  bool At(std::string_view lit) const {
    return n_ - pos_ >= lit.size() && std::memcmp(s_ + pos_, lit.data(), lit.size()) == 0;
  }
  // Moves to the next closing double quote. False when there is none.
  bool SkipQuoted() {
    const void* q = std::memchr(s_ + pos_ + 1, '"', n_ - pos_ - 1);
    if (!q) return false;
    pos_ = static_cast<const char*>(q) - s_;
    return true;
  }
  // Moves to the next lit; with quotes, text between double quotes is
  // passed over. False when there is none.
  bool FindStr(std::string_view lit, bool quotes) {
    while (pos_ + lit.size() <= n_) {
      if (std::memcmp(s_ + pos_, lit.data(), lit.size()) == 0) return true;
      if (quotes && s_[pos_] == '"' && !SkipQuoted()) return false;
      ++pos_;
    }
    return false;
  }
  // Moves to the next of chars (or the end).
  bool FindNext(std::string_view chars, bool quotes) {
    while (pos_ < n_) {
      if (quotes && s_[pos_] == '"' && !SkipQuoted()) return false;
      if (chars.find(s_[pos_]) != std::string_view::npos) return true;
      ++pos_;
    }
    return false;
  }

  // A character of a key's text as libplist builds it.
  void Emit(unsigned char c) {
    if (in_key_) key_.Byte(c);
  }
  void EmitUtf8(uint32_t cp) {
    if (in_key_) key_.CodePoint(cp);
  }

  // The character an entity's name (between '&' and ';') stands for:
  // XML's five and character references, in the forms that libplist reads
  // as XML does. libplist also takes names that only start with one of the
  // five ("&ampx;" as '&'), signs and spaces in references ("&#+65;"), and
  // surrogates, each of which it reads wrongly; they are refused here.
  static bool EntityValue(std::string_view name, uint32_t* cp) {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : kNamed) {
      if (name == entity) {
        *cp = static_cast<unsigned char>(c);
        return true;
      }
    }
    if (name.size() < 2 || name.size() > 8 || name[0] != '#') return false;  // libplist: at most 8
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    uint32_t v = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9' ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *cp = v;
    return true;
  }

  // The entity or character reference that starts at the '&' at amp and
  // ends at the next ';' before end: true with *semi at that ';' and *cp its
  // code point; false (Fail) when there is no ';' or it is not one that
  // libplist reads right.
  bool EntityAt(size_t amp, size_t end, size_t* semi, uint32_t* cp) {
    const void* found = std::memchr(s_ + amp + 1, ';', end - amp - 1);
    if (!found) return Fail();
    *semi = static_cast<const char*>(found) - s_;
    std::string_view name(s_ + amp + 1, *semi - amp - 1);
    if (EntityValue(name, cp)) return true;
    if (name.size() > 16) return Fail("it holds an entity that is not XML's");
    return Fail("it holds an entity that libplist reads wrongly or not at all: &" + std::string(name) + ";");
  }

  // One part of a string's or key's text (between comments or character
  // data) in [begin, end), decoded the way libplist decodes it: every '&'
  // but a part's last character starts an entity that ends at the next
  // ';'. Refuses what libplist refuses or reads wrongly; notes where to cut
  // a part whose decoding would cost libplist too much.
  bool Part(size_t begin, size_t end) {
    uint64_t cost = 0;
    bool cr = false;
    size_t i = begin;
    while (i + 1 < end) {
      if (s_[i] == '\r') {
        // XML reads a CR LF or a lone CR as one LF.
        cr = true;
        Emit('\n');
        i += s_[i + 1] == '\n' ? 2 : 1;
        continue;
      }
      if (s_[i] != '&') {
        Emit(static_cast<unsigned char>(s_[i]));
        ++i;
        continue;
      }
      size_t j = 0;
      uint32_t cp = 0;
      if (!EntityAt(i, end, &j, &cp)) return false;
      EmitUtf8(cp);
      cost += end - j;
      i = j + 1;
    }
    if (i < end) {
      cr = cr || s_[i] == '\r';
      Emit(s_[i] == '\r' ? '\n' : static_cast<unsigned char>(s_[i]));
    }
    part_cuts_.clear();
    if (cost > kCutCost) Cut(begin, end);
    if (cr || !part_cuts_.empty()) CopyText(begin, end);
    return true;
  }

  // Puts text [begin, end) into the copy with each CR LF and lone CR made
  // one LF, and kCut at each of part_cuts_ (which lie in it, in order).
  void CopyText(size_t begin, size_t end) {
    CopyUpTo(begin);
    size_t next_cut = 0;
    for (size_t i = begin; i < end; ++i) {
      if (next_cut < part_cuts_.size() && part_cuts_[next_cut] == i) {
        out_.append(kCut);
        ++next_cut;
      }
      if (s_[i] != '\r') {
        out_.push_back(s_[i]);
      } else {
        out_.push_back('\n');
        if (i + 1 < end && s_[i + 1] == '\n') ++i;
      }
    }
    copied_ = end;
  }

  // Notes the cuts of a part that Part passed: after an entity wherever
  // the piece would pass kPieceBytes before the next entity or the end.
  void Cut(size_t begin, size_t end) {
    size_t piece = begin, last = 0;  // last: just after the previous entity
    size_t i = begin;
    while (i + 1 < end) {
      const void* amp = std::memchr(s_ + i, '&', end - 1 - i);
      if (!amp) break;
      i = static_cast<const char*>(amp) - s_;
      if (last > piece && i - piece > kPieceBytes) {
        part_cuts_.push_back(last);
        piece = last;
      }
      i = static_cast<const char*>(std::memchr(s_ + i + 1, ';', end - i - 1)) - s_ + 1;
      last = i;
    }
    if (last > piece && last < end && end - piece > kPieceBytes) part_cuts_.push_back(last);
  }

  // The text of an element up to its end tag, as libplist reads it:
  // comments and character data may come between the text parts. A
  // string's or key's parts go through Part; a key's hash and length end
  // in key_. The text of an integer, real, date or data element is read
  // as XML reads it into value_ and put into the copy as FinishValue says.
  bool SkipText(std::string_view tag) {
    bool text = tag == "string" || tag == "key";
    bool value = tag == "integer" || tag == "real" || tag == "date" || tag == "data";
    in_key_ = tag == "key";
    key_ = KeyText{};
    value_.clear();
    size_t content = pos_;
    size_t content_end = pos_;
    for (;;) {
      const void* lt = std::memchr(s_ + pos_, '<', n_ - pos_);
      if (!lt) return Fail();
      size_t end = static_cast<const char*>(lt) - s_;
      if (text && !Part(pos_, end)) return false;
      if (value && !ValuePart(pos_, end)) return false;
      content_end = end;
      pos_ = end + 1;
      if (pos_ >= n_) return Fail();
      if (s_[pos_] == '!') {
        ++pos_;
        if (pos_ + 1 >= n_) return Fail();
        if (s_[pos_] == '-' && s_[pos_ + 1] == '-') {
          pos_ += 2;
          if (!FindStr("-->", false)) return Fail();
          pos_ += 3;
        } else if (s_[pos_] == '[') {
          ++pos_;
          if (pos_ + 8 >= n_ || !At("CDATA[")) return Fail();
          pos_ += 6;
          size_t data = pos_;
          if (!FindStr("]]>", false)) return Fail();
          bool cr = false;
          for (size_t k = data; k < pos_; ++k) {
            if (s_[k] == '\r') {
              cr = true;
              Emit('\n');
              if (k + 1 < pos_ && s_[k + 1] == '\n') ++k;
            } else {
              Emit(static_cast<unsigned char>(s_[k]));
            }
          }
          if (text && cr) {
            part_cuts_.clear();
            CopyText(data, pos_);
          }
          if (value) value_.append(s_ + data, pos_ - data);
          pos_ += 3;
        } else {
          return Fail();
        }
      } else if (s_[pos_] == '/') {
        break;
      } else {
        return Fail();
      }
    }
    in_key_ = false;
    ++pos_;
    if (pos_ + tag.size() >= n_ || !At(tag)) return Fail();
    pos_ += tag.size();
    SkipSpace();
    if (pos_ >= n_ || s_[pos_] != '>') return Fail();
    ++pos_;
    return !value || FinishValue(tag, content, content_end);
  }

  // One part of an integer's, real's, date's or data's text, with XML's
  // entities and character references resolved, onto value_.
  bool ValuePart(size_t begin, size_t end) {
    for (size_t i = begin; i < end;) {
      const void* amp = std::memchr(s_ + i, '&', end - i);
      size_t stop = amp ? static_cast<const char*>(amp) - s_ : end;
      value_.append(s_ + i, stop - i);
      if (stop == end) break;
      size_t j = 0;
      uint32_t cp = 0;
      if (!EntityAt(stop, end, &j, &cp)) return false;
      AppendUtf8(&value_, cp);
      i = j + 1;
    }
    return true;
  }

  // The copy of a value element whose text value_ XML reads from
  // [content, content_end): libplist reads an integer's text with C's
  // base rules (leading 0 octal) and no entities, and a real's, date's or
  // data's without entities and, for data, only up to the first comment.
  // So an integer gets plain decimal; data not in plain base64 gets the
  // base64 of what Python's binascii decodes from it; a real or date whose
  // text XML reads otherwise than it is written gets what XML reads.
  bool FinishValue(std::string_view tag, size_t content, size_t content_end) {
    std::string_view raw(s_ + content, content_end - content);
    std::string plain;
    if (tag == "integer") {
      switch (PlainInteger(value_, &plain)) {
        case IntegerText::kNumber: break;
        case IntegerText::kNotANumber:
          return Fail(kNotAnInteger);
        case IntegerText::kOutOfRange:
          return Fail("it holds an integer below -2^63 or above 2^64 - 1, which a property list "
                      "cannot hold");
      }
    } else if (tag == "data") {
      if (raw == value_ && PlainBase64(raw)) return true;
      if (!Base64Again(value_, &plain)) return Fail("it holds data that is not base64");
    } else {
      if (raw == value_) return true;
      if (value_.find_first_of("<&") != std::string::npos)
        return Fail("it holds a " + std::string(tag) + " whose text holds '<' or '&'");
      plain = value_;
    }
    if (raw != plain) Replace(content, content_end, plain);
    return true;
  }

  // Where XML ends what starts at p: the first '>' outside quotes of
  // either kind (libplist knows only double quotes); n_ when there is none.
  size_t XmlTagEnd(size_t p) const {
    while (p < n_ && s_[p] != '>') {
      if (s_[p] == '"' || s_[p] == '\'') {
        const void* q = std::memchr(s_ + p + 1, s_[p], n_ - p - 1);
        if (!q) return n_;
        p = static_cast<const char*>(q) - s_;
      }
      ++p;
    }
    return p;
  }

  // Where XML ends a document type whose name starts at p: past its '>',
  // after an internal subset ('[' to ']') whose literals, comments and
  // processing instructions may hold anything; n_ when there is none.
  size_t XmlDoctypeEnd(size_t p) const {
    bool subset = false;
    auto skip_to = [&](size_t from, std::string_view lit) -> size_t {
      std::string_view rest(s_ + from, n_ - from);
      size_t at = rest.find(lit);
      return at == std::string_view::npos ? n_ : from + at + lit.size();
    };
    while (p < n_) {
      char c = s_[p];
      if (c == '"' || c == '\'') {
        const void* q = std::memchr(s_ + p + 1, c, n_ - p - 1);
        if (!q) return n_;
        p = static_cast<const char*>(q) - s_ + 1;
      } else if (!subset) {
        if (c == '>') return p + 1;
        subset = c == '[';
        ++p;
      } else if (n_ - p >= 4 && std::memcmp(s_ + p, "<!--", 4) == 0) {
        p = skip_to(p + 4, "-->");
      } else if (n_ - p >= 2 && std::memcmp(s_ + p, "<?", 2) == 0) {
        p = skip_to(p + 2, "?>");
      } else if (c == ']') {
        ++p;
        while (p < n_ && IsSpace(s_[p])) ++p;
        return p < n_ && s_[p] == '>' ? p + 1 : n_;
      } else {
        ++p;
      }
    }
    return n_;
  }

  // A document type, as libplist skips it: to the first '>', or with an
  // internal subset to the first "]>" outside double quotes. Refused where
  // XML ends it elsewhere.
  bool SkipDoctype() {
    size_t start = pos_;
    for (;;) {
      if (!FindNext(" \t\r\n[>", true)) return Fail();
      if (s_[pos_] == '[') {
        if (!FindStr("]>", true)) return Fail();
        pos_ += 2;
        break;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      SkipSpace();
    }
    if (XmlDoctypeEnd(start) != pos_)
      return Fail("it holds a document type that libplist ends elsewhere than XML does");
    return true;
  }

  // The cost of a closed dictionary's keys.
  bool AddKeyCost(DictKeyCost* keys) {
    key_cost_ = AddCapped(key_cost_, keys->Take());
    if (key_cost_ > PlistLimits::kMaxKeyComparisonCost) return Fail(kTooCostlyKeys);
    return true;
  }

  // Puts the document up to position into the copy.
  void CopyUpTo(size_t position) {
    if (!copying_) {
      copying_ = true;
      out_.reserve(n_ + n_ / 8);
    }
    out_.append(s_ + copied_, position - copied_);
    copied_ = position;
  }

  // Puts text in the copy in place of [begin, end).
  void Replace(size_t begin, size_t end, std::string_view text) {
    CopyUpTo(begin);
    out_.append(text);
    copied_ = end;
  }

  // The copy for libplist; empty when it would be the document itself.
  std::string Fixed() {
    if (!copying_) return "";
    CopyUpTo(n_);
    return std::move(out_);
  }

  bool Count(uint64_t objects) {
    objects_ += objects;
    if (objects_ > max_objects_) return Fail(TooManyObjects(n_));
    return true;
  }

  bool CloseLevel() {
    Level level = std::move(levels_.back());
    levels_.pop_back();
    if (level.container) --containers_;
    if (level.dictionary) return AddKeyCost(&level.keys);
    return true;
  }

  bool Scan() {
    bool have_root = false;
    while (pos_ < n_) {
      SkipSpace();
      if (pos_ >= n_) break;
      if (s_[pos_] != '<') return Fail();
      ++pos_;
      if (pos_ >= n_) return Fail();
      if (s_[pos_] == '?') {
        if (!FindStr("?>", true)) return Fail();
        pos_ += 2;
        continue;
      }
      if (s_[pos_] == '!') {
        if (n_ - pos_ > 3 && At("!--")) {
          pos_ += 3;
          if (!FindStr("-->", false)) return Fail();
          pos_ += 3;
        } else if (n_ - pos_ > 8 && At("!DOCTYPE")) {
          pos_ += 8;
          if (!SkipDoctype()) return false;
        } else {
          return Fail();
        }
        continue;
      }
      size_t start = pos_;
      FindNext(" \r\n\t<>", false);
      if (pos_ >= n_) return Fail();
      size_t length = pos_ - start;
      size_t attributes = pos_;
      if (s_[pos_] != '>' && !FindNext("<>", true)) return Fail();
      if (s_[pos_] != '>') return Fail();
      if (XmlTagEnd(attributes) != pos_)
        return Fail("it holds a tag whose quoted attribute libplist ends elsewhere than XML does");
      bool empty = s_[pos_ - 1] == '/';
      if (empty && pos_ - start - 1 < length) length = pos_ - start - 1;
      ++pos_;
      std::string_view tag(s_ + start, length);

      if (tag == "plist") {
        if (levels_.empty() && have_root) return true;  // the rest is not read
        if (empty) return Fail();
        levels_.push_back(Level{false, false, {}});
        if (levels_.size() > 2 * PlistLimits::kMaxDepth) return Fail(TooDeep());
        continue;
      }
      if (!tag.empty() && tag[0] == '/') {
        if (levels_.empty()) return Fail();
        bool container = levels_.back().container;
        if (!CloseLevel()) return false;
        if (container && containers_ == 0 && !root_open_) return true;  // the root is closed
        continue;
      }
      bool dictionary = tag == "dict";
      bool container = dictionary || tag == "array";
      if (!container && tag != "key" && tag != "string" && tag != "integer" && tag != "real" &&
          tag != "true" && tag != "false" && tag != "data" && tag != "date")
        return Fail();
      if (!Count(1)) return false;
      if (tag == "key" && empty) return Fail();  // libplist refuses <key/>
      if (tag == "integer" && empty) return Fail(kNotAnInteger);  // libplist reads 0
      if (!container && !empty && !SkipText(tag)) return false;
      if (tag == "key") {
        // A key belongs to the innermost open container, else to an empty
        // root that takes what follows.
        Level* parent = nullptr;
        for (auto it = levels_.rbegin(); it != levels_.rend() && !parent; ++it)
          if (it->container) parent = &*it;
        if (parent && parent->dictionary) parent->keys.Add(key_);
        if (!parent && root_open_ && root_dictionary_) root_keys_.Add(key_);
      }
      if (!have_root) {
        have_root = true;
        if (!container) return true;  // a lone value: nothing after it is read
        if (empty) {
          // An empty root stays the parent of what follows it.
          root_open_ = true;
          root_dictionary_ = dictionary;
          ++containers_;
          continue;
        }
      }
      if (container && !empty) {
        levels_.push_back(Level{true, dictionary, {}});
        ++containers_;
        if (containers_ > PlistLimits::kMaxDepth) return Fail(TooDeep());
        if (levels_.size() > 2 * PlistLimits::kMaxDepth) return Fail(TooDeep());
      }
    }
    if (root_open_ && root_dictionary_) return AddKeyCost(&root_keys_);
    return true;
  }

  const char* s_;
  size_t n_;
  uint64_t max_objects_;
  size_t pos_ = 0;
  std::vector<Level> levels_;
  uint64_t containers_ = 0;  // dictionaries and arrays open, the root among them
  uint64_t objects_ = 0;
  uint64_t key_cost_ = 0;
  bool root_open_ = false;   // an empty root that takes what follows
  bool root_dictionary_ = false;
  DictKeyCost root_keys_;
  bool in_key_ = false;      // the text being read is a key's
  KeyText key_;              // the key being read
  std::vector<size_t> part_cuts_;  // where CopyText puts kCut in a part
  std::string value_;        // the text of the value element being read
  bool copying_ = false;     // the copy differs from the document
  std::string out_;          // the copy, up to copied_
  size_t copied_ = 0;
  std::string reason_;
};

}  // namespace

PlistCheck CheckXmlPlist(std::string_view bytes) { return XmlChecker(bytes).Run(); }

}  // namespace platform::plist_internal
