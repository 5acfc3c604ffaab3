// The check of a binary property list ("bplist00"), and the copy of it that
// libplist reads whole.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/plist/plist_read_internal.h"

namespace platform::plist_internal {
namespace {

constexpr size_t kTrailerSize = 32;

enum class Kind : uint8_t { kScalar, kData, kAscii, kUtf16, kArray, kDict };

struct Object {
  Kind kind = Kind::kScalar;
  uint64_t count = 0;     // bytes (data, ASCII), units (UTF-16), entries
  uint64_t marker = 0;    // where the object starts
  uint64_t payload = 0;   // where its bytes or references start
  bool has_nul = false;   // strings: holds a NUL character
};

// What libplist builds for an object and everything under it, a shared
// object counted once for each place that refers to it.
struct Totals {
  uint64_t objects = 0;
  uint64_t payload = 0;
  uint64_t key_cost = 0;

  void Add(const Totals& t) {
    objects = AddCapped(objects, t.objects);
    payload = AddCapped(payload, t.payload);
    key_cost = AddCapped(key_cost, t.key_cost);
  }
};

class BinaryChecker {
 public:
  explicit BinaryChecker(std::string_view bytes)
      : d_(reinterpret_cast<const unsigned char*>(bytes.data())),
        size_(bytes.size()),
        max_objects_(PlistLimits::MaxObjects(size_)),
        max_payload_(PlistLimits::MaxPayloadBytes(size_)) {}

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
  // Per offset-table entry: not reached yet, a container on the current
  // path, a scalar or string reached, or 1 + the index of a finished
  // container's totals in done_.
  static constexpr uint32_t kUnseen = 0;
  static constexpr uint32_t kOnPath = UINT32_MAX;
  static constexpr uint32_t kSeenScalar = UINT32_MAX - 1;

  bool Fail(const std::string& reason) {
    reason_ = reason;
    return false;
  }

  // Offsets and references of 1 to 255 bytes are read the way libplist
  // reads them; a value that it would read otherwise is out of range here.
  bool ReadTrailer() {
    if (size_ < kMagicSize + kTrailerSize || std::memcmp(d_, "bplist00", kMagicSize) != 0)
      return Fail(kNotAPlist);
    const unsigned char* t = d_ + size_ - kTrailerSize;
    offset_size_ = t[6];
    ref_size_ = t[7];
    count_ = ReadBigEndian(t + 8, 8);
    root_ = ReadBigEndian(t + 16, 8);
    table_ = ReadBigEndian(t + 24, 8);
    uint64_t end = size_ - kTrailerSize;
    if (offset_size_ == 0 || ref_size_ == 0 || count_ == 0 || root_ >= count_ ||
        table_ < kMagicSize || table_ >= end || count_ > (end - table_) / offset_size_)
      return Fail(kNotAPlist);
    return true;
  }

  uint64_t OffsetOf(uint64_t index) const {
    return ReadBigEndian(d_ + table_ + index * offset_size_, offset_size_);
  }

  uint64_t RefAt(const Object& o, uint64_t j) const {
    return ReadBigEndian(d_ + o.payload + j * ref_size_, ref_size_);
  }

  // Reads the object's head and checks that all of its bytes lie before the
  // offset table, and a string's characters.
  bool Decode(uint64_t index, Object* o) {
    uint64_t at = OffsetOf(index);
    if (at < kMagicSize || at >= table_) return Fail(kNotAPlist);
    *o = Object{};
    o->marker = at;
    unsigned char m = d_[at];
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
        if (p + length > table_ || ReadBigEndian(d_ + p, low + 1) > 0xFFFFFFFFu)
          return Fail(kNotAPlist);
        break;
      case 0x40: case 0x50: case 0x60: case 0xA0: case 0xC0: case 0xD0: {
        uint64_t count = low;
        if (low == 0xF) {
          if (p >= table_) return Fail(kNotAPlist);
          unsigned char im = d_[p];
          if ((im & 0xF0) != 0x10 || (im & 0x0F) > 3) return Fail(kNotAPlist);
          unsigned n = 1u << (im & 0x0F);
          if (p + 1 + n > table_) return Fail(kNotAPlist);
          count = ReadBigEndian(d_ + p + 1, n);
          p += 1 + n;
        }
        if (count > size_) return Fail(kNotAPlist);
        o->count = count;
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
        unsigned u = Unit(*o, i);
        if (u == 0) o->has_nul = true;
        if (u >= 0xD800 && u <= 0xDBFF) {
          unsigned next = i + 1 < o->count ? Unit(*o, i + 1) : 0;
          if (next < 0xDC00 || next > 0xDFFF) return Fail("it holds a UTF-16 string with a lone surrogate");
          ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          return Fail("it holds a UTF-16 string with a lone surrogate");
        }
      }
    }
    return true;
  }

  unsigned Unit(const Object& o, uint64_t i) const {
    return static_cast<unsigned>(d_[o.payload + 2 * i]) << 8 | d_[o.payload + 2 * i + 1];
  }

  // What one object costs on its own, without its children.
  static Totals Own(const Object& o) {
    Totals t;
    t.objects = 1;
    switch (o.kind) {
      case Kind::kData: t.payload = o.count; break;
      case Kind::kAscii: t.payload = o.has_nul ? 4 * (o.count + 1) : o.count + 1; break;
      case Kind::kUtf16: t.payload = 4 * (o.count + 1); break;
      default: break;
    }
    return t;
  }

  bool WithinLimits(const Totals& t) {
    if (t.objects > max_objects_) return Fail(TooManyObjects(size_));
    if (t.payload > max_payload_) return Fail(TooMuchText(size_));
    if (t.key_cost > PlistLimits::kMaxKeyComparisonCost) return Fail(kTooCostlyKeys);
    return true;
  }

  // The cost of the comparisons of dict's keys (each read for its hash and
  // UTF-8 length as libplist converts it). The keys' own checks come when
  // the walk reaches them; a key that is not a string here is left to them.
  bool KeyCost(const Object& dict, uint64_t* cost) {
    uint64_t scanned = 0;
    for (uint64_t j = 0; j < dict.count; ++j) {
      uint64_t index = RefAt(dict, j);
      if (index >= count_) return Fail(kNotAPlist);
      Object key;
      if (!Decode(index, &key)) return false;
      if (key.kind != Kind::kAscii && key.kind != Kind::kUtf16) continue;
      // Reading keys again for every dictionary that holds them is bounded
      // by the text they add to those dictionaries.
      scanned = AddCapped(scanned, Own(key).payload);
      if (scanned > max_payload_) return Fail(TooMuchText(size_));
      KeyText text;
      if (key.kind == Kind::kAscii) {
        for (uint64_t i = 0; i < key.count; ++i) text.Byte(d_[key.payload + i]);
      } else {
        for (uint64_t i = 0; i < key.count; ++i) {
          uint32_t cp = Unit(key, i);
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < key.count) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (Unit(key, i + 1) - 0xDC00);
            ++i;
          }
          text.CodePoint(cp);
        }
      }
      keys_.Add(text);
    }
    *cost = keys_.Take();
    return true;
  }

  // A depth-first walk from the root with an explicit stack of the
  // containers on the current path; each container's totals are summed
  // once and reused wherever it is referred to again. Its memory: 4 bytes
  // per offset-table entry, and 24 per container reached (which the object
  // bound caps).
  bool Walk() {
    slot_.assign(count_, kUnseen);
    struct Frame {
      uint64_t index;
      Object object;
      uint64_t next;  // next child position
      Totals sum;
    };
    std::vector<Frame> path;
    // Visits the object at index (not yet on the path): adds its totals to
    // *into, or pushes it when it is a container seen for the first time.
    auto visit = [&](uint64_t index, bool is_key, Totals* into) -> bool {
      uint32_t slot = slot_[index];
      if (slot == kOnPath) return Fail(kNotAPlist);  // a cycle
      if (slot != kUnseen && slot != kSeenScalar) {
        if (is_key) return Fail(kNotAPlist);  // a container as a key
        into->Add(done_[slot - 1]);
        return true;
      }
      Object o;
      if (!Decode(index, &o)) return false;
      bool container = o.kind == Kind::kArray || o.kind == Kind::kDict;
      if (is_key) {
        if (o.kind != Kind::kAscii && o.kind != Kind::kUtf16) return Fail(kNotAPlist);
        if (o.has_nul) return Fail("it holds a dictionary key with a NUL character");
      }
      if (container) {
        if (path.size() >= PlistLimits::kMaxDepth) return Fail(TooDeep());
        Totals own = Own(o);
        if (o.kind == Kind::kDict && !KeyCost(o, &own.key_cost)) return false;
        slot_[index] = kOnPath;
        path.push_back(Frame{index, o, 0, own});
        return true;
      }
      if (slot == kUnseen &&
          ((o.kind == Kind::kAscii && o.has_nul) || (o.kind == Kind::kUtf16 && o.count == 0)))
        fixes_.push_back(index);
      slot_[index] = kSeenScalar;
      into->Add(Own(o));
      return true;
    };
    Totals total;
    if (!visit(root_, false, &total)) return false;
    while (!path.empty()) {
      Frame& f = path.back();
      uint64_t children = f.object.kind == Kind::kDict ? 2 * f.object.count : f.object.count;
      if (!WithinLimits(f.sum)) return false;
      if (f.next == children) {
        Totals done = f.sum;
        if (done_.size() >= kSeenScalar - 1) return Fail(TooManyObjects(size_));
        done_.push_back(done);
        slot_[f.index] = static_cast<uint32_t>(done_.size());
        path.pop_back();
        (path.empty() ? total : path.back().sum).Add(done);
        continue;
      }
      bool is_key = f.object.kind == Kind::kDict && f.next < f.object.count;
      uint64_t child = RefAt(f.object, f.next);
      ++f.next;
      if (child >= count_) return Fail(kNotAPlist);
      Totals* into = &f.sum;  // f stays valid: a push happens last
      if (!visit(child, is_key, into)) return false;
    }
    return WithinLimits(total);
  }

  // The bytes for libplist: unchanged, or with one-byte strings that hold a
  // NUL re-encoded as UTF-16 after the objects (libplist cuts one-byte
  // strings at a NUL) and empty UTF-16 strings marked as one-byte strings
  // (libplist refuses empty UTF-16 strings). Object numbers and references
  // stay as they are; only the offset table and trailer are new.
  std::string Fixed() {
    if (fixes_.empty()) return "";
    std::sort(fixes_.begin(), fixes_.end());
    std::string out(reinterpret_cast<const char*>(d_), table_);
    std::vector<std::pair<uint64_t, uint64_t>> moved;  // index, new offset
    for (uint64_t i : fixes_) {
      Object o;
      Decode(i, &o);  // passed before
      if (o.kind == Kind::kUtf16) {
        out[o.marker] = static_cast<char>(0x50 | (d_[o.marker] & 0x0F));
        continue;
      }
      moved.emplace_back(i, out.size());
      if (o.count < 15) {
        out.push_back(static_cast<char>(0x60 | o.count));
      } else {
        unsigned n = BytesFor(o.count);
        out.push_back(static_cast<char>(0x6F));
        out.push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
        AppendBigEndian(&out, o.count, n);
      }
      for (uint64_t k = 0; k < o.count; ++k) {
        out.push_back('\0');
        out.push_back(static_cast<char>(d_[o.payload + k]));
      }
    }
    uint64_t table = out.size();
    unsigned offset_size = BytesFor(table);
    size_t next = 0;
    for (uint64_t i = 0; i < count_; ++i) {
      uint64_t offset = OffsetOf(i);
      if (next < moved.size() && moved[next].first == i) offset = moved[next++].second;
      // An entry the walk never reached may hold anything; libplist never
      // reads it either.
      AppendBigEndian(&out, offset == UINT64_MAX ? 0 : offset, offset_size);
    }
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
  uint64_t max_objects_, max_payload_;
  unsigned offset_size_ = 0, ref_size_ = 0;
  uint64_t count_ = 0, root_ = 0, table_ = 0;
  std::vector<uint32_t> slot_;   // per offset-table entry, see kUnseen
  std::vector<Totals> done_;     // finished containers
  std::vector<uint64_t> fixes_;  // strings reached that need re-encoding
  DictKeyCost keys_;
  std::string reason_;
};

}  // namespace

PlistCheck CheckBinaryPlist(std::string_view bytes) { return BinaryChecker(bytes).Run(); }

}  // namespace platform::plist_internal
