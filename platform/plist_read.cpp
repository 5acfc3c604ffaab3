/*
 * Checks the bytes of a binary or XML property list against PlistLimits before libplist parses
 * them, and makes, copies and compares nodes so that strings holding a NUL character keep their
 * full length. CheckPlistBytes sends input that begins with "bplist00" to BinaryChecker and any
 * other non-empty input to XmlChecker. Each checker walks the document the way the parse would,
 * totalling objects, string and data bytes and dictionary key pairs, and stops with a reason at
 * the first limit passed or malformed part. BinaryChecker may also return rewritten bytes in
 * fixed, and ParsePlistBytes hands those to libplist in place of the input.
 */
#include "platform/plist_read.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {
namespace {

constexpr size_t kMagicSize = 8;
constexpr size_t kTrailerSize = 32;
constexpr uint64_t kHashedDictionaryEntries = 250;  // libplist hashes past this

const std::string kNotAPlist = "it is not a property list";

std::string TooDeep() {
  return "it is nested deeper than " + std::to_string(PlistLimits::kMaxDepth) + " levels";
}
std::string TooManyObjects() {
  return "it expands to more than " + std::to_string(PlistLimits::kMaxObjects) + " objects";
}
std::string TooMuchText() {
  return "its text and data expand to more than " +
         std::to_string(PlistLimits::kMaxPayloadBytes >> 20) + " MiB";
}
const std::string kTooManyEntries = "its dictionaries hold too many entries";

// Saturating sum: any result at or above 2^62 is returned as 2^62. Inputs below 2^62 cannot wrap
// when added. For example, 2^61 + 2^61 gives the cap.
uint64_t AddCapped(uint64_t a, uint64_t b) {
  constexpr uint64_t kCap = uint64_t{1} << 62;
  return a >= kCap || b >= kCap || a + b >= kCap ? kCap : a + b;
}

// Dictionaries of up to 250 entries cost no pairs. Larger ones cost n(n-1)/2, so 300 entries give
// 44,850. Past 2^31 entries the product could pass 2^62, so the cap is returned instead.
uint64_t Pairs(uint64_t n) {
  if (n <= kHashedDictionaryEntries) return 0;
  return n > (uint64_t{1} << 31) ? uint64_t{1} << 62 : n * (n - 1) / 2;
}

// Reads n bytes, most significant first, with n at most 8; the bytes 01 02 give 258.
uint64_t ReadBigEndian(const unsigned char* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void AppendBigEndian(std::string* out, uint64_t v, unsigned n) {
  for (unsigned i = n; i-- > 0;) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Returns the smallest of 1, 2, 4 or 8 bytes that holds v; 300 needs 2.
unsigned BytesFor(uint64_t v) {
  return v < (uint64_t{1} << 8) ? 1 : v < (uint64_t{1} << 16) ? 2 : v < (uint64_t{1} << 32) ? 4 : 8;
}

// ---------------------------------------------------------------- binary

enum class Kind : uint8_t { kScalar, kData, kAscii, kUtf16, kArray, kDict };

// The head of one binary object as Decode finds it, kept per object number so that Fixed can
// rewrite strings afterwards.
struct Object {
  Kind kind = Kind::kScalar;
  uint64_t count = 0;     // bytes (data, ASCII), units (UTF-16), entries
  uint64_t marker = 0;    // where the object starts
  uint64_t payload = 0;   // where its bytes or references start
  bool has_nul = false;   // strings: holds a NUL character
};

// What a subtree costs: the objects it makes, its string and data bytes, and its dictionary key
// pairs, each summed with AddCapped.
struct Totals {
  uint64_t objects = 0;
  uint64_t payload = 0;
  uint64_t pairs = 0;
};

// Run calls ReadTrailer, Walk and Fixed in that order, and each step relies on the bounds the
// earlier ones checked. d_ points into the caller's bytes, so those bytes must outlive the
// checker.
class BinaryChecker {
 public:
  explicit BinaryChecker(std::string_view bytes)
      : d_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  PlistCheck Run() {
    PlistCheck result;
    if (!ReadTrailer() || !Walk()) {
      result.reason = reason_;
      return result;
    }
    result.ok = true;
    result.fixed = Fixed();
    return result;
  }

 private:
  bool Fail(const std::string& reason) {
    reason_ = reason;
    return false;
  }

  bool ReadTrailer() {
    if (size_ < kMagicSize + kTrailerSize || std::memcmp(d_, "bplist00", kMagicSize) != 0)
      return Fail(kNotAPlist);
    // The trailer is the last 32 bytes. Byte 6 holds the offset width and byte 7 the reference
    // width, followed by the big-endian object count, root object number and offset-table start, 8
    // bytes each.
    const unsigned char* t = d_ + size_ - kTrailerSize;
    offset_size_ = t[6];
    ref_size_ = t[7];
    count_ = ReadBigEndian(t + 8, 8);
    root_ = ReadBigEndian(t + 16, 8);
    table_ = ReadBigEndian(t + 24, 8);
    auto power = [](unsigned n) { return n == 1 || n == 2 || n == 4 || n == 8; };
    uint64_t end = size_ - kTrailerSize;
    // The table must start after the magic, and its count_ entries must end before the trailer.
    // Dividing the room by offset_size_, rather than multiplying count_, keeps this test from
    // overflowing.
    if (!power(offset_size_) || !power(ref_size_) || count_ == 0 || root_ >= count_ ||
        table_ < kMagicSize || table_ >= end || count_ > (end - table_) / offset_size_)
      return Fail(kNotAPlist);
    return true;
  }

  // index must be below count_; ReadTrailer showed that all count_ entries lie inside the buffer.
  uint64_t OffsetOf(uint64_t index) const {
    return ReadBigEndian(d_ + table_ + index * offset_size_, offset_size_);
  }

  // j must be below the container's reference count, or twice that count for a dictionary; Decode
  // showed those bytes end before the table.
  uint64_t RefAt(const Object& o, uint64_t j) const {
    return ReadBigEndian(d_ + o.payload + j * ref_size_, ref_size_);
  }

  // Reads the object's head and checks that all of its bytes lie before the
  // offset table.
  bool Decode(uint64_t index, Object* o) {
    uint64_t at = OffsetOf(index);
    if (at < kMagicSize || at >= table_) return Fail(kNotAPlist);
    o->marker = at;
    unsigned char m = d_[at];
    // The high nibble is the type and the low nibble its size or count; for example, 0x13 is an
    // integer of 1 << 3 = 8 bytes.
    unsigned type = m & 0xF0, low = m & 0x0F;
    uint64_t p = at + 1;
    uint64_t length = 0;  // payload bytes
    switch (type) {
      case 0x00:  // false, true
        if (low != 0x8 && low != 0x9) return Fail(kNotAPlist);
        break;
      case 0x10:  // integer
        if (low > 4) return Fail(kNotAPlist);
        length = uint64_t{1} << low;
        break;
      case 0x20:  // real
        if (low != 2 && low != 3) return Fail(kNotAPlist);
        length = uint64_t{1} << low;
        break;
      case 0x30:  // date
        if (low != 3) return Fail(kNotAPlist);
        length = 8;
        break;
      case 0x80:  // keyed-archiver UID
        if (low != 0 && low != 1 && low != 3 && low != 7) return Fail(kNotAPlist);
        length = low + 1;
        // The UID bytes are read here, before the common end check below, so their bounds are
        // tested first; a value above 32 bits is refused.
        if (p + length > table_ || ReadBigEndian(d_ + p, low + 1) > 0xFFFFFFFFu)
          return Fail(kNotAPlist);
        break;
      case 0x40: case 0x50: case 0x60: case 0xA0: case 0xC0: case 0xD0: {
        uint64_t count = low;
        // A low nibble of 0xF moves the count into a following integer object of 1, 2, 4 or 8
        // bytes; for example, 6F 10 14 is a UTF-16 string of 20 units.
        if (low == 0xF) {
          if (p >= table_) return Fail(kNotAPlist);
          unsigned char im = d_[p];
          if ((im & 0xF0) != 0x10 || (im & 0x0F) > 3) return Fail(kNotAPlist);
          unsigned n = 1u << (im & 0x0F);
          if (p + 1 + n > table_) return Fail(kNotAPlist);
          count = ReadBigEndian(d_ + p + 1, n);
          p += 1 + n;
        }
        // No count may exceed the input size, which bounds the products taken below.
        if (count > size_) return Fail(kNotAPlist);
        o->count = count;
        // Types 0xA0 and 0xC0 both reach the last branch and are walked as arrays. A dictionary's
        // references are all its keys followed by all its values.
        if (type == 0x40) o->kind = Kind::kData, length = count;
        else if (type == 0x50) o->kind = Kind::kAscii, length = count;
        else if (type == 0x60) o->kind = Kind::kUtf16, length = 2 * count;
        else if (type == 0xD0) o->kind = Kind::kDict, length = 2 * count * ref_size_;
        else o->kind = Kind::kArray, length = count * ref_size_;
        break;
      }
      default:
        return Fail(kNotAPlist);
    }
    // Every payload must end at or before the offset table, so later reads of string bytes and
    // references stay inside the input.
    if (p + length > table_) return Fail(kNotAPlist);
    o->payload = p;
    if (o->kind == Kind::kAscii) {
      for (uint64_t i = 0; i < o->count; ++i) {
        unsigned char c = d_[p + i];
        if (c > 0x7F) return Fail("it holds a one-byte string with a byte above 0x7F");
        if (c == 0) o->has_nul = true;
      }
    } else if (o->kind == Kind::kUtf16) {
      for (uint64_t i = 0; i < o->count; ++i) {
        unsigned u = static_cast<unsigned>(ReadBigEndian(d_ + p + 2 * i, 2));
        if (u == 0) o->has_nul = true;
        // A high surrogate must be followed by a low one, and the pair is stepped over together.
        // D83D DE00 passes, while DE00 alone, or D83D as the last unit, fails.
        if (u >= 0xD800 && u <= 0xDBFF) {
          unsigned next = i + 1 < o->count ? static_cast<unsigned>(ReadBigEndian(d_ + p + 2 * i + 2, 2)) : 0;
          if (next < 0xDC00 || next > 0xDFFF) return Fail("it holds a UTF-16 string with a lone surrogate");
          ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          return Fail("it holds a UTF-16 string with a lone surrogate");
        }
      }
    }
    return true;
  }

  // What one object costs on its own, without its children.
  static Totals Own(const Object& o) {
    Totals t;
    t.objects = 1;
    switch (o.kind) {
      case Kind::kData: t.payload = o.count; break;
      // Payload estimate: an ASCII string of n bytes counts n + 1, or 4(n + 1) when it holds a
      // NUL, the same as a UTF-16 string, because Fixed passes such a string on as UTF-16. Ten
      // ASCII bytes count 11, or 44 with a NUL.
      case Kind::kAscii: t.payload = o.has_nul ? 4 * (o.count + 1) : o.count + 1; break;
      case Kind::kUtf16: t.payload = 4 * (o.count + 1); break;
      case Kind::kDict: t.pairs = Pairs(o.count); break;
      default: break;
    }
    return t;
  }

  // Despite the name, true means every total is within its limit; false records the first limit
  // that was passed.
  bool OverLimit(const Totals& t) {
    if (t.objects > PlistLimits::kMaxObjects) return Fail(TooManyObjects());
    if (t.payload > PlistLimits::kMaxPayloadBytes) return Fail(TooMuchText());
    if (t.pairs > PlistLimits::kMaxDictionaryPairs) return Fail(kTooManyEntries);
    return true;
  }

  // A depth-first walk from the root with an explicit stack of the
  // containers on the current path; each object's totals are summed once
  // and reused wherever it is referred to again.
  bool Walk() {
    // Only objects reachable from the root are decoded. The rest keep state 0 and are neither
    // counted nor rewritten by Fixed.
    state_.assign(count_, 0);
    objects_.assign(count_, Object{});
    totals_.assign(count_, Totals{});
    struct Frame {
      uint64_t index;
      uint64_t next;  // next child position
      Totals sum;
    };
    std::vector<Frame> path;
    // A container is pushed with its own totals and finished later in the loop. A scalar is
    // finished at once, so its totals are ready when its parent adds them.
    auto visit = [&](uint64_t index) -> bool {  // scalars at once; containers pushed
      if (!Decode(index, &objects_[index])) return false;
      const Object& o = objects_[index];
      if (o.kind == Kind::kArray || o.kind == Kind::kDict) {
        // The depth counts the containers on the current path, with the root as the first.
        if (path.size() >= PlistLimits::kMaxDepth) return Fail(TooDeep());
        state_[index] = 1;
        path.push_back(Frame{index, 0, Own(o)});
        return true;
      }
      state_[index] = 2;
      totals_[index] = Own(o);
      return true;
    };
    if (!visit(root_)) return false;
    while (!path.empty()) {
      Frame& f = path.back();
      const Object& o = objects_[f.index];
      uint64_t children = o.kind == Kind::kDict ? 2 * o.count : o.count;
      // Once every child has been seen, the sum is checked, cached in totals_ and added to the
      // parent's sum.
      if (f.next == children) {
        if (!OverLimit(f.sum)) return false;
        state_[f.index] = 2;
        totals_[f.index] = f.sum;
        Totals done = f.sum;
        path.pop_back();
        if (!path.empty()) {
          Totals& s = path.back().sum;
          s.objects = AddCapped(s.objects, done.objects);
          s.payload = AddCapped(s.payload, done.payload);
          s.pairs = AddCapped(s.pairs, done.pairs);
        }
        continue;
      }
      // A dictionary's first count references are its keys, and the next count are its values.
      bool is_key = o.kind == Kind::kDict && f.next < o.count;
      uint64_t child = RefAt(o, f.next);
      ++f.next;
      if (child >= count_) return Fail(kNotAPlist);
      // State 1 marks an ancestor on the current path, so following this reference would loop.
      if (state_[child] == 1) return Fail(kNotAPlist);  // a cycle
      // A child that is already done is not walked again. Its cached totals are still added below
      // for each further reference, so a shared subtree counts as often as it is referred to.
      if (state_[child] == 0) {
        size_t before = path.size();
        if (!visit(child)) return false;
        if (path.size() > before) {
          // visit pushed the child, so it is a container, and its totals are added when it is
          // popped.
          if (is_key) return Fail(kNotAPlist);  // a container as a key
          continue;
        }
      }
      const Object& c = objects_[child];
      if (is_key) {
        // A key must be a string without a NUL, whether it was decoded just now or earlier.
        if (c.kind != Kind::kAscii && c.kind != Kind::kUtf16) return Fail(kNotAPlist);
        if (c.has_nul) return Fail("it holds a dictionary key with a NUL character");
      }
      Frame& top = path.back();
      top.sum.objects = AddCapped(top.sum.objects, totals_[child].objects);
      top.sum.payload = AddCapped(top.sum.payload, totals_[child].payload);
      top.sum.pairs = AddCapped(top.sum.pairs, totals_[child].pairs);
      if (!OverLimit(top.sum)) return false;
    }
    return true;
  }

  // The bytes for libplist: unchanged, or with one-byte strings that hold a
  // NUL re-encoded as UTF-16 after the objects (libplist cuts one-byte
  // strings at a NUL) and empty UTF-16 strings marked as one-byte strings
  // (libplist refuses empty UTF-16 strings). Object numbers and references
  // stay as they are; only the offset table and trailer are new.
  std::string Fixed() const {
    bool any = false;
    // Only reachable objects can call for a rewrite. An empty result tells ParsePlistBytes to
    // parse the input as it is.
    for (uint64_t i = 0; i < count_ && !any; ++i) {
      if (state_[i] != 2) continue;
      const Object& o = objects_[i];
      any = (o.kind == Kind::kAscii && o.has_nul) || (o.kind == Kind::kUtf16 && o.count == 0);
    }
    if (!any) return "";
    // Copying up to table_ keeps every object at its old offset, so unchanged entries of the new
    // table keep the old values.
    std::string out(reinterpret_cast<const char*>(d_), table_);
    std::vector<uint64_t> offsets(count_);
    for (uint64_t i = 0; i < count_; ++i) offsets[i] = OffsetOf(i);
    for (uint64_t i = 0; i < count_; ++i) {
      if (state_[i] != 2) continue;
      const Object& o = objects_[i];
      if (o.kind == Kind::kUtf16 && o.count == 0) {
        // Only the type nibble changes. The low nibble, either 0 or 0xF followed by a zero count,
        // keeps the length form as it was.
        out[o.marker] = static_cast<char>(0x50 | (d_[o.marker] & 0x0F));
      } else if (o.kind == Kind::kAscii && o.has_nul) {
        offsets[i] = out.size();
        // The new marker gives the byte count as a count of UTF-16 units: 20 units give 6F 10 14,
        // and 300 units give 6F 11 01 2C.
        if (o.count < 15) {
          out.push_back(static_cast<char>(0x60 | o.count));
        } else {
          unsigned n = BytesFor(o.count);
          out.push_back(static_cast<char>(0x6F));
          out.push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
          AppendBigEndian(&out, o.count, n);
        }
        // Each byte, none of them above 0x7F, becomes the big-endian unit 00 followed by that
        // byte, so the NUL and all the text after it are kept.
        for (uint64_t k = 0; k < o.count; ++k) {
          out.push_back('\0');
          out.push_back(static_cast<char>(d_[o.payload + k]));
        }
      }
    }
    uint64_t table = out.size();
    // Every offset is below table, so BytesFor(table) bytes hold each of them.
    unsigned offset_size = BytesFor(table);
    for (uint64_t off : offsets) AppendBigEndian(&out, off, offset_size);
    // Six unused bytes come first, then the widths, the count, the root and the table start, in
    // the layout ReadTrailer reads.
    out.append(6, '\0');
    out.push_back(static_cast<char>(offset_size));
    out.push_back(static_cast<char>(ref_size_));
    AppendBigEndian(&out, count_, 8);
    AppendBigEndian(&out, root_, 8);
    AppendBigEndian(&out, table, 8);
    return out;
  }

  const unsigned char* d_;
  uint64_t size_;
  unsigned offset_size_ = 0, ref_size_ = 0;
  uint64_t count_ = 0, root_ = 0, table_ = 0;
  std::vector<uint8_t> state_;  // 0 not seen, 1 on the path, 2 done
  std::vector<Object> objects_;
  std::vector<Totals> totals_;
  std::string reason_;
};

// ---------------------------------------------------------------- XML

// Follows the reading rules of libplist 2.2's XML parser step by step
// (where it skips processing instructions, comments, document types,
// character data; how it finds a tag's name and end), counting what it
// would make, and refuses where it would refuse or where the rules are
// not followed here (an internal document type subset).
class XmlChecker {
 public:
  explicit XmlChecker(std::string_view bytes) : s_(bytes.data()), n_(bytes.size()) {}

  PlistCheck Run() {
    PlistCheck result;
    if (std::memchr(s_, 0, n_)) {
      result.reason = "it holds a NUL character, which XML does not allow";
    } else if (Scan()) {
      result.ok = true;
    } else {
      result.reason = reason_;
    }
    return result;
  }

 private:
  struct Level {
    bool container;     // a dictionary or array (else a <plist> element)
    bool dictionary;
    uint64_t keys = 0;  // <key> elements directly inside a dictionary
  };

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
    // pos_ sits on the opening quote. The search starts after it and leaves pos_ on the closing
    // quote.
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
      // With quotes, lit is never matched inside a quoted value, and an unclosed quote ends the
      // search with false.
      if (quotes && s_[pos_] == '"' && !SkipQuoted()) return false;
      ++pos_;
    }
    return false;
  }
  // Moves to the next of chars (or the end).
  bool FindNext(std::string_view chars, bool quotes) {
    // On false, pos_ is left at n_ or on an unclosed quote.
    while (pos_ < n_) {
      if (quotes && s_[pos_] == '"' && !SkipQuoted()) return false;
      if (chars.find(s_[pos_]) != std::string_view::npos) return true;
      ++pos_;
    }
    return false;
  }

  // The text of an element up to its end tag, as libplist reads it:
  // comments and character data may come between the text parts.
  bool SkipText(std::string_view tag) {
    for (;;) {
      // Only comments and CDATA sections may come before the end tag; any other tag inside a value
      // element, such as a nested <string>, fails.
      const void* lt = std::memchr(s_ + pos_, '<', n_ - pos_);
      if (!lt) return Fail();
      pos_ = static_cast<const char*>(lt) - s_ + 1;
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
          if (!FindStr("]]>", false)) return Fail();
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
    ++pos_;
    // The end tag must hold the name tag followed by optional space and '>'. "</string >" passes,
    // and "</strings>" fails.
    if (pos_ + tag.size() >= n_ || !At(tag)) return Fail();
    pos_ += tag.size();
    SkipSpace();
    if (pos_ >= n_ || s_[pos_] != '>') return Fail();
    ++pos_;
    return true;
  }

  // objects_ only grows, by one for each value or container element.
  bool Count(uint64_t objects) {
    objects_ += objects;
    if (objects_ > PlistLimits::kMaxObjects) return Fail(TooManyObjects());
    return true;
  }

  bool CloseLevel() {
    Level level = levels_.back();
    levels_.pop_back();
    if (level.container) --containers_;
    if (level.dictionary) {
      // Pairs are costed for each dictionary when it closes, from the keys directly inside it.
      pairs_ = AddCapped(pairs_, Pairs(level.keys));
      if (pairs_ > PlistLimits::kMaxDictionaryPairs) return Fail(kTooManyEntries);
    }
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
      // A processing instruction is skipped up to "?>", and quoted text inside it is passed over.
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
          for (;;) {
            // A document type is read token by token up to its closing '>', and quoted parts are
            // passed over.
            if (!FindNext(" \t\r\n[>", true)) return Fail();
            if (s_[pos_] == '[') return Fail();  // internal subset: not taken here
            if (s_[pos_] == '>') {
              ++pos_;
              break;
            }
            SkipSpace();
          }
        } else {
          return Fail();
        }
        continue;
      }
      size_t start = pos_;
      // The tag name runs to the first space or angle bracket. The element then runs to '>', and
      // quoted attribute values are passed over.
      FindNext(" \r\n\t<>", false);
      if (pos_ >= n_) return Fail();
      size_t length = pos_ - start;
      if (s_[pos_] != '>' && !FindNext("<>", true)) return Fail();
      if (s_[pos_] != '>') return Fail();
      // A '/' before '>' marks an empty element and is cut from the name when the name reached it.
      // "<dict/>" first reads "dict/" and is cut to "dict", while in "<true />" the name already
      // stops at the space.
      bool empty = s_[pos_ - 1] == '/';
      if (empty && pos_ - start - 1 < length) length = pos_ - start - 1;
      ++pos_;
      std::string_view tag(s_ + start, length);

      if (tag == "plist") {
        // A further <plist> at the top level, after the root, ends the scan with success.
        if (levels_.empty() && have_root) return true;  // the rest is not read
        if (empty) return Fail();
        levels_.push_back(Level{false, false});
        // levels_ holds plist elements as well as containers, so its bound is twice the container
        // depth.
        if (levels_.size() > 2 * PlistLimits::kMaxDepth) return Fail(TooDeep());
        continue;
      }
      // The closing tag's name is not compared; any end tag closes the innermost open level.
      if (!tag.empty() && tag[0] == '/') {
        if (levels_.empty()) return Fail();
        bool container = levels_.back().container;
        if (!CloseLevel()) return false;
        // Once the last container is closed and no empty root is taking items, the scan ends and
        // what follows is not checked.
        if (container && containers_ == 0 && !root_open_) return true;  // the root is closed
        continue;
      }
      bool dictionary = tag == "dict";
      bool container = dictionary || tag == "array";
      if (!container && tag != "key" && tag != "string" && tag != "integer" && tag != "real" &&
          tag != "true" && tag != "false" && tag != "data" && tag != "date")
        return Fail();
      // Every element that makes a value counts as one object, keys included.
      if (!Count(1)) return false;
      if (tag == "key") {
        // A key belongs to the innermost open container, else to an empty
        // root that takes what follows.
        Level* parent = nullptr;
        for (auto it = levels_.rbegin(); it != levels_.rend() && !parent; ++it)
          if (it->container) parent = &*it;
        if (parent && parent->dictionary) ++parent->keys;
        if (!parent && root_open_ && root_dictionary_) ++root_keys_;
      }
      // A non-container value must reach its own end tag here; an empty one such as <true/> has no
      // text.
      if (!container && !empty && !SkipText(tag)) return false;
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
        levels_.push_back(Level{true, dictionary});
        ++containers_;
        // containers_ includes an empty root that takes items, so it can run one ahead of the
        // containers in levels_.
        if (containers_ > PlistLimits::kMaxDepth) return Fail(TooDeep());
        if (levels_.size() > 2 * PlistLimits::kMaxDepth) return Fail(TooDeep());
      }
    }
    // The keys gathered by an empty root dictionary are costed only here, because that root never
    // closes.
    if (root_open_ && root_dictionary_) {
      pairs_ = AddCapped(pairs_, Pairs(root_keys_));
      if (pairs_ > PlistLimits::kMaxDictionaryPairs) return Fail(kTooManyEntries);
    }
    return true;
  }

  const char* s_;
  size_t n_;
  size_t pos_ = 0;
  std::vector<Level> levels_;
  uint64_t containers_ = 0;  // dictionaries and arrays open, the root among them
  uint64_t objects_ = 0;
  uint64_t pairs_ = 0;
  bool root_open_ = false;   // an empty root that takes what follows
  bool root_dictionary_ = false;
  uint64_t root_keys_ = 0;
  std::string reason_;
};

// ---------------------------------------------------------------- values

struct PlistFree {
  void operator()(void* node) const {
    if (node) plist_free(node);
  }
};

// UTF-16 code units of text; bytes that are not UTF-8 become U+FFFD.
std::u16string Utf16Of(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    // The lead byte sets the sequence length: one byte below 0x80, two for 110xxxxx, three for
    // 1110xxxx and four for 11110xxx. Any other lead byte, including a stray continuation byte,
    // gives n = 0 and is invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= text.size();
    if (ok) {
      cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < n && ok; ++k) {
        unsigned char cc = static_cast<unsigned char>(text[i + k]);
        ok = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      // Overlong forms, values past U+10FFFF and surrogate code points are refused. C0 80 decodes
      // to 0, which is below the two-byte minimum of 0x80, while C3 A9 gives 0xE9.
      ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      cp = 0xFFFD;
      // An invalid sequence turns only its first byte into one U+FFFD, and decoding resumes at the
      // next byte.
      n = 1;
    }
    // A code point past the BMP becomes a surrogate pair; U+1F600 gives D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

// Returns the value and also stores its 64-bit pattern, so SameValue tells -0.0 from 0.0 and
// matches NaNs bit for bit.
double RealBits(plist_t node, uint64_t* bits) {
  double d = 0;
  plist_get_real_val(node, &d);
  std::memcpy(bits, &d, sizeof d);
  return d;
}

}  // namespace

PlistCheck CheckPlistBytes(std::string_view bytes) {
  // Only the 8-byte magic picks the binary checker. Empty input is refused here, and any other
  // input goes to XmlChecker.
  if (bytes.size() >= kMagicSize && std::memcmp(bytes.data(), "bplist00", kMagicSize) == 0)
    return BinaryChecker(bytes).Run();
  if (bytes.empty()) {
    PlistCheck empty;
    empty.reason = kNotAPlist;
    return empty;
  }
  return XmlChecker(bytes).Run();
}

plist_t ParsePlistBytes(std::string_view bytes, std::string* reason) {
  // libplist takes a 32-bit length. reason must not be null, since every failure writes to it.
  if (bytes.size() > UINT32_MAX) {
    *reason = kNotAPlist;
    return nullptr;
  }
  PlistCheck check = CheckPlistBytes(bytes);
  if (!check.ok) {
    *reason = check.reason;
    return nullptr;
  }
  // A non-empty fixed is a rewritten binary document that begins with the same magic, so the test
  // below still picks plist_from_bin.
  std::string_view input = check.fixed.empty() ? bytes : std::string_view(check.fixed);
  plist_t root = nullptr;
  if (input.size() >= kMagicSize && std::memcmp(input.data(), "bplist00", kMagicSize) == 0)
    plist_from_bin(input.data(), static_cast<uint32_t>(input.size()), &root);
  else
    plist_from_xml(input.data(), static_cast<uint32_t>(input.size()), &root);
  // A null root from libplist is reported with the generic reason.
  if (!root) *reason = kNotAPlist;
  return root;
}

plist_t NewStringNode(std::string_view text) {
  // Text without a NUL goes straight to plist_new_string as a C string.
  if (!std::memchr(text.data(), 0, text.size())) return plist_new_string(std::string(text).c_str());
  // A one-object binary document holding the text as UTF-16, which libplist
  // reads at its full length.
  std::u16string units = Utf16Of(text);
  std::string doc = "bplist00";
  // The string marker is 0x60 plus the unit count when the count is below 15; otherwise it is 0x6F
  // followed by the integer object 0x13 holding an 8-byte count. For example, "a\0b" becomes 63 00
  // 61 00 00 00 62.
  if (units.size() < 15) {
    doc.push_back(static_cast<char>(0x60 | units.size()));
  } else {
    doc.push_back(static_cast<char>(0x6F));
    doc.push_back(static_cast<char>(0x13));
    AppendBigEndian(&doc, units.size(), 8);
  }
  for (char16_t u : units) AppendBigEndian(&doc, u, 2);
  uint64_t table = doc.size();
  // The one-entry offset table points at offset 8, the first byte after the magic, where the
  // string object begins.
  AppendBigEndian(&doc, kMagicSize, 8);
  doc.append(6, '\0');
  // The trailer gives an offset width of 8, a reference width of 1, one object, root object 0 and
  // the table's start.
  doc.push_back(8);
  doc.push_back(1);
  AppendBigEndian(&doc, 1, 8);
  AppendBigEndian(&doc, 0, 8);
  AppendBigEndian(&doc, table, 8);
  plist_t node = nullptr;
  plist_from_bin(doc.data(), static_cast<uint32_t>(doc.size()), &node);
  // If libplist refuses the document, an empty string node is returned instead.
  return node ? node : plist_new_string("");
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
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, it, &item);
        if (!item) break;
        // Each child is copied first; a null copy marks a child with no NUL strings, which is
        // copied by plist_copy only if the array is rebuilt.
        items.emplace_back(item, CopyHoldingNul(item));
        any = any || items.back().second;
      }
      free(it);
      // With no NUL string below, every copy is null, so nothing has been allocated here and the
      // caller copies the whole node with plist_copy.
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
        // Keys are copied into std::string before the new dictionary is built, and entries are set
        // in the order the iteration gave them.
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
  // Nodes of different types never match, and the default case makes two nodes of any other type
  // unequal.
  if (type != plist_get_node_type(b)) return false;
  switch (type) {
    case PLIST_BOOLEAN: {
      uint8_t x = 0, y = 0;
      plist_get_bool_val(a, &x);
      plist_get_bool_val(b, &y);
      // Booleans compare as truth values, so any two non-zero bytes match.
      return (x != 0) == (y != 0);
    }
    case PLIST_UINT: {
      uint64_t x = 0, y = 0;
      plist_get_uint_val(a, &x);
      plist_get_uint_val(b, &y);
      if (x != y) return false;
      // Equal bits with the top bit clear mean the same number under either reading.
      if (static_cast<int64_t>(x) >= 0) return true;
      // A top bit set is a negative number or a large unsigned one; the XML
      // form tells them apart.
      std::unique_ptr<void, PlistFree> ca(plist_copy(a)), cb(plist_copy(b));
      char *xa = nullptr, *xb = nullptr;
      uint32_t la = 0, lb = 0;
      // The XML of the two copies is compared byte for byte, and both buffers are freed
      // afterwards.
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
      int32_t sa = 0, ua = 0, sb = 0, ub = 0;
      plist_get_date_val(a, &sa, &ua);
      plist_get_date_val(b, &sb, &ub);
      // Two dates match only when both their seconds and their microsecond parts are equal.
      return sa == sb && ua == ub;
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
      // A null string pointer never matches, not even another null pointer.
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
      // Items are compared in order. The loop ends at the first difference or when an iterator
      // runs out, and both must run out together.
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
      // Entries are compared in the order each dictionary iterates, so the same entries in a
      // different order do not match.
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
        // The keys returned by plist_dict_next_item are freed on every pass, whether they matched
        // or not.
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
