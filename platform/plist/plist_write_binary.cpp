// The binary property-list writer (platform/plist/plist_write.h).
#include <sys/random.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/plist_read.h"
#include "platform/plist/plist_read_internal.h"
#include "platform/plist/plist_write.h"

namespace platform {
namespace {

using plist_internal::AppendBigEndian;
using plist_internal::AppendUtf16;
using plist_internal::Utf8At;
using plist_internal::BytesFor;
using plist_internal::ReadBigEndian;
using plist_internal::TooDeep;

// SipHash-1-3 of p[0, n) under key (k0, k1): a hash whose collisions a
// file's author cannot choose without the key.
uint64_t SipHash13(uint64_t k0, uint64_t k1, const unsigned char* p, size_t n) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = m << 8 | p[i + k];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t k = 0; k < (n & 7); ++k) last |= static_cast<uint64_t>(p[whole + k]) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

const char* const kNotUtf8 = "it holds text that is not UTF-8";
const char* const kNoType = "it holds a node of no property-list type";

// A reference to an object (its index), or to the k-th date met
// (kDateRef | k) until the dates' values are known.
constexpr uint64_t kDateRef = uint64_t{1} << 63;
// Dates whose seconds one call of libplist's writer gives: its table of
// 4,096 buckets then holds at most this many values.
constexpr size_t kDateBatch = 64;

class BinaryWriter {
 public:
  BinaryWriter() {
    uint64_t key[2] = {0, 0};
    if (getrandom(key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
      // No entropy yet: a key that still differs from run to run.
      struct timespec now = {};
      clock_gettime(CLOCK_MONOTONIC, &now);
      key[0] = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(this);
      key[1] = static_cast<uint64_t>(now.tv_sec) ^ reinterpret_cast<uintptr_t>(&now);
    }
    key0_ = key[0];
    key1_ = key[1];
  }

  std::string Run(plist_t root, std::string* reason) {
    uint64_t root_ref = 0;
    if (!Walk(root, &root_ref)) {
      if (reason) *reason = reason_;
      return "";
    }
    if (!ResolveDates()) {
      if (reason) *reason = "libplist did not write a date as expected";
      return "";
    }
    return Assemble(root_ref);
  }

 private:
  // An object: a scalar's encoding at scalars_[at, at + size), or a
  // container (marker 0xA0 or 0xD0) of count entries whose references are
  // refs_[at, at + count), twice that for a dictionary (keys, then values).
  struct Object {
    uint64_t at;
    uint64_t size;
    uint8_t container;  // 0, 0xA0 or 0xD0
  };

  struct Frame {
    uint64_t slots;  // where the references of children go in refs_
    size_t next = 0;
    std::vector<plist_t> children;
  };

  static void Head(std::string* out, uint8_t marker, uint64_t count) {
    if (count < 15) {
      out->push_back(static_cast<char>(marker | count));
      return;
    }
    out->push_back(static_cast<char>(marker | 0x0F));
    unsigned n = BytesFor(count);
    out->push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
    AppendBigEndian(out, count, n);
  }

  // Takes the scalar encoded at scalars_[at, end) as an object: the index
  // of an equal one already there (dropping the new bytes), or of a new one.
  // Equal scalars are found through an open-addressing table of object
  // indices (+ 1; 0 is empty) under the keyed hash of their bytes, at most
  // half full.
  uint64_t Share(uint64_t at) {
    uint64_t size = scalars_.size() - at;
    const char* bytes = scalars_.data() + at;
    uint64_t hash = SipHash13(key0_, key1_, reinterpret_cast<const unsigned char*>(bytes), size);
    if (2 * (shared_count_ + 1) > slots_.size()) Grow();
    uint64_t mask = slots_.size() - 1;
    for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = objects_.size() + 1;
        hashes_[i] = hash;
        ++shared_count_;
        objects_.push_back(Object{at, size, 0});
        return objects_.size() - 1;
      }
      const Object& o = objects_[slots_[i] - 1];
      if (hashes_[i] == hash && o.size == size && std::memcmp(scalars_.data() + o.at, bytes, size) == 0) {
        scalars_.resize(at);
        return slots_[i] - 1;
      }
    }
  }

  void Grow() {
    std::vector<uint64_t> slots(slots_.empty() ? 1024 : 2 * slots_.size()), hashes(slots.size());
    uint64_t mask = slots.size() - 1;
    for (size_t j = 0; j < slots_.size(); ++j) {
      if (slots_[j] == 0) continue;
      uint64_t i = hashes_[j] & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = slots_[j];
      hashes[i] = hashes_[j];
    }
    slots_.swap(slots);
    hashes_.swap(hashes);
  }

  // Appends text as a string object's encoding to scalars_. False (with
  // reason_ set) for text that is not UTF-8, which the binary form cannot
  // hold.
  bool EncodeString(const char* p, uint64_t length) {
    bool ascii = true;
    for (uint64_t i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(p[i]) < 0x80;
    if (ascii) {
      Head(&scalars_, 0x50, length);
      scalars_.append(p, length);
      return true;
    }
    units_.clear();
    std::string_view text(p, length);
    for (size_t i = 0; i < text.size();) {
      uint32_t cp = 0;
      size_t n = Utf8At(text, i, &cp);
      if (n == 0) {
        reason_ = kNotUtf8;
        return false;
      }
      AppendUtf16(&units_, cp);
      i += n;
    }
    Head(&scalars_, 0x60, units_.size());
    for (uint16_t u : units_) AppendBigEndian(&scalars_, u, 2);
    return true;
  }

  // The reference for a scalar node: its object, or a date's placeholder.
  // False for a node of no property-list type.
  bool Scalar(plist_t node, uint64_t* ref) {
    uint64_t at = scalars_.size();
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        scalars_.push_back(value ? '\x09' : '\x08');
        break;
      }
      case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        if (static_cast<int64_t>(value) >= 0) {
          unsigned n = BytesFor(value);
          scalars_.push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
          AppendBigEndian(&scalars_, value, n);
        } else if (top_bit_.IsLargeUnsigned(node, value)) {
          scalars_.push_back('\x14');
          AppendBigEndian(&scalars_, 0, 8);
          AppendBigEndian(&scalars_, value, 8);
        } else {
          scalars_.push_back('\x13');
          AppendBigEndian(&scalars_, value, 8);
        }
        break;
      }
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        bool fits = !(std::isfinite(value) && std::fabs(value) > FLT_MAX);
        float narrow = fits ? static_cast<float>(value) : 0.0f;
        double wide = narrow;
        uint64_t wide_bits = 0;
        std::memcpy(&wide_bits, &wide, sizeof wide_bits);
        if (fits && wide_bits == bits) {
          uint32_t narrow_bits = 0;
          std::memcpy(&narrow_bits, &narrow, sizeof narrow_bits);
          scalars_.push_back('\x22');
          AppendBigEndian(&scalars_, narrow_bits, 4);
        } else {
          scalars_.push_back('\x23');
          AppendBigEndian(&scalars_, bits, 8);
        }
        break;
      }
      case PLIST_DATE:
        *ref = kDateRef | dates_.size();
        dates_.push_back(node);
        return true;
      case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        unsigned n = BytesFor(value);
        scalars_.push_back(static_cast<char>(0x80 | (n - 1)));
        AppendBigEndian(&scalars_, value, n);
        break;
      }
      case PLIST_DATA: {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        Head(&scalars_, 0x40, length);
        if (length > 0) scalars_.append(p, length);
        break;
      }
      case PLIST_STRING: {
        uint64_t length = 0;
        const char* p = plist_get_string_ptr(node, &length);
        if (!EncodeString(p ? p : "", p ? length : 0)) return false;
        break;
      }
      default:
        reason_ = kNoType;
        return false;
    }
    *ref = Share(at);
    return true;
  }

  // Takes node as the object *ref: a scalar at once, a container as a new
  // object whose frame is pushed (its keys taken at once). False for a node
  // of no property-list type or a container past the depth limit.
  bool Visit(plist_t node, uint64_t* ref) {
    plist_type type = plist_get_node_type(node);
    if (type != PLIST_ARRAY && type != PLIST_DICT) return Scalar(node, ref);
    if (path_.size() >= PlistLimits::kMaxDepth) {
      reason_ = TooDeep();
      return false;
    }
    *ref = objects_.size();
    Frame frame;
    if (type == PLIST_ARRAY) {
      ForEachArrayItem(node, [&](plist_t item) { frame.children.push_back(item); });
      frame.slots = refs_.size();
      objects_.push_back(Object{refs_.size(), frame.children.size(), 0xA0});
      refs_.resize(refs_.size() + frame.children.size());
    } else {
      // The dictionary's object comes first; its keys' references go to
      // refs_ in order, its values' after them.
      size_t self = objects_.size();
      objects_.push_back(Object{refs_.size(), 0, 0xD0});
      bool keys_ok = true;
      ForEachDictEntry(node, [&](const char* key, plist_t item) {
        uint64_t at = scalars_.size();
        keys_ok = keys_ok && EncodeString(key, std::strlen(key));
        if (keys_ok) refs_.push_back(Share(at));
        frame.children.push_back(item);
      });
      if (!keys_ok) return false;
      objects_[self].size = frame.children.size();
      frame.slots = refs_.size();
      refs_.resize(refs_.size() + frame.children.size());
    }
    path_.push_back(std::move(frame));
    return true;
  }

  // Every node under root taken as objects, depth first (a container
  // before its children, a dictionary's keys before its values), with an
  // explicit stack of the containers on the current path.
  bool Walk(plist_t root, uint64_t* root_ref) {
    if (!Visit(root, root_ref)) return false;
    while (!path_.empty()) {
      Frame& f = path_.back();
      if (f.next == f.children.size()) {
        path_.pop_back();
        continue;
      }
      uint64_t slot = f.slots + f.next;
      plist_t child = f.children[f.next++];
      uint64_t ref = 0;
      if (!Visit(child, &ref)) return false;  // may push: f is not used after
      refs_[slot] = ref;
    }
    return true;
  }

  // The seconds libplist's writer stores for each date met, from one call
  // of it for every kDateBatch dates (an array of their copies, whose
  // objects are read back here). False when its output is not as expected.
  bool ResolveDates() {
    date_refs_.resize(dates_.size());
    for (size_t first = 0; first < dates_.size(); first += kDateBatch) {
      size_t count = std::min(kDateBatch, dates_.size() - first);
      PlistPtr array(plist_new_array());
      for (size_t k = 0; k < count; ++k) plist_array_append_item(array.get(), plist_copy(dates_[first + k]));
      char* out = nullptr;
      uint32_t length = 0;
      plist_to_bin(array.get(), &out, &length);
      if (!out) return false;
      bool ok = ReadDates(reinterpret_cast<const unsigned char*>(out), length, first, count);
      plist_to_bin_free(out);
      if (!ok) return false;
    }
    return true;
  }

  // Reads the dates of a one-array document that libplist wrote and takes
  // each as an object into date_refs_[first, first + count).
  bool ReadDates(const unsigned char* d, uint64_t size, size_t first, size_t count) {
    if (size < 8 + 32) return false;
    const unsigned char* t = d + size - 32;
    unsigned offset_size = t[6], ref_size = t[7];
    uint64_t objects = ReadBigEndian(t + 8, 8), root = ReadBigEndian(t + 16, 8);
    uint64_t table = ReadBigEndian(t + 24, 8);
    if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || root >= objects ||
        table > size - 32 || objects > (size - 32 - table) / offset_size)
      return false;
    auto offset = [&](uint64_t i) { return ReadBigEndian(d + table + i * offset_size, offset_size); };
    uint64_t at = offset(root);
    if (at >= table || (d[at] & 0xF0) != 0xA0) return false;
    uint64_t n = d[at] & 0x0F, refs = at + 1;
    if (n == 0x0F) {
      if (at + 2 > table || (d[at + 1] & 0xF0) != 0x10 || (d[at + 1] & 0x0F) > 3) return false;
      unsigned bytes = 1u << (d[at + 1] & 0x0F);
      if (at + 2 + bytes > table) return false;
      n = ReadBigEndian(d + at + 2, bytes);
      refs = at + 2 + bytes;
    }
    if (n != count || refs + n * ref_size > table) return false;
    for (size_t k = 0; k < count; ++k) {
      uint64_t index = ReadBigEndian(d + refs + k * ref_size, ref_size);
      if (index >= objects) return false;
      uint64_t date = offset(index);
      if (date + 9 > table || d[date] != 0x33) return false;
      uint64_t start = scalars_.size();
      scalars_.append(reinterpret_cast<const char*>(d + date), 9);
      date_refs_[first + k] = Share(start);
    }
    return true;
  }

  // The document: the objects in order, the offset table, the trailer.
  std::string Assemble(uint64_t root_ref) {
    uint64_t count = objects_.size();
    unsigned ref_size = BytesFor(count - 1);
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.reserve(count);
    for (const Object& o : objects_) {
      offsets.push_back(out.size());
      if (!o.container) {
        out.append(scalars_, o.at, o.size);
        continue;
      }
      Head(&out, o.container, o.size);
      uint64_t refs = o.container == 0xD0 ? 2 * o.size : o.size;
      for (uint64_t i = 0; i < refs; ++i) AppendBigEndian(&out, Resolved(refs_[o.at + i]), ref_size);
    }
    uint64_t table = out.size();
    unsigned offset_size = BytesFor(offsets.back());
    for (uint64_t o : offsets) AppendBigEndian(&out, o, offset_size);
    out.append(6, '\0');
    out.push_back(static_cast<char>(offset_size));
    out.push_back(static_cast<char>(ref_size));
    AppendBigEndian(&out, count, 8);
    AppendBigEndian(&out, Resolved(root_ref), 8);
    AppendBigEndian(&out, table, 8);
    return out;
  }

  uint64_t Resolved(uint64_t ref) const {
    return ref & kDateRef ? date_refs_[ref & ~kDateRef] : ref;
  }

  std::string reason_;  // why Walk failed
  uint64_t key0_ = 0, key1_ = 0;
  std::string scalars_;            // the encodings of scalar objects
  std::vector<Object> objects_;    // in document order
  std::vector<uint64_t> refs_;     // the references of containers
  std::vector<uint64_t> slots_, hashes_;  // scalars by their bytes, see Share
  uint64_t shared_count_ = 0;
  std::vector<Frame> path_;        // containers being walked
  std::vector<plist_t> dates_;     // date nodes met, in order
  std::vector<uint64_t> date_refs_;  // their objects
  plist_internal::TopBitIntegers top_bit_;
  std::vector<uint16_t> units_;    // scratch: UTF-16 of a string
};

}  // namespace

std::string WriteBinaryPlist(plist_t root, std::string* reason) {
  if (!root) {
    if (reason) *reason = kNoType;
    return "";
  }
  return BinaryWriter().Run(root, reason);
}

}  // namespace platform
