// Binary property lists built object by object, for documents that no
// writer makes: shared references, deep nesting, strings with NUL
// characters or bytes above 0x7F, lone surrogates, empty UTF-16 strings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plist_files {

class BinaryPlist {
 public:
  using Ref = uint32_t;

  Ref Ascii(const std::string& bytes) { return Put(Head(0x50, bytes.size()) + bytes); }
  Ref Utf16(const std::u16string& units) {
    std::string b = Head(0x60, units.size());
    for (char16_t u : units) {
      b += static_cast<char>(u >> 8);
      b += static_cast<char>(u & 0xFF);
    }
    return Put(b);
  }
  Ref Bool(bool value) { return Put(std::string(1, value ? '\x09' : '\x08')); }
  Ref Int(uint64_t value) {
    std::string b(1, '\x13');
    Append(&b, value, 8);
    return Put(b);
  }
  Ref Data(const std::string& bytes) { return Put(Head(0x40, bytes.size()) + bytes); }
  Ref Array(const std::vector<Ref>& items) { return Put(Head(0xA0, items.size()), items); }
  Ref Dict(const std::vector<std::pair<Ref, Ref>>& entries) {
    std::vector<Ref> refs;
    for (const auto& e : entries) refs.push_back(e.first);
    for (const auto& e : entries) refs.push_back(e.second);
    return Put(Head(0xD0, entries.size()), refs);
  }
  // A dictionary of one-byte-string keys.
  Ref Dict(const std::vector<std::pair<std::string, Ref>>& entries) {
    std::vector<std::pair<Ref, Ref>> refs;
    for (const auto& [key, value] : entries) refs.emplace_back(Ascii(key), value);
    return Dict(refs);
  }
  // Makes the array at ref refer to items instead, as many as it had (for
  // cycles).
  void SetItems(Ref ref, const std::vector<Ref>& items) { refs_[ref] = items; }

  // The document with root as its top object, its references and offsets
  // of the given sizes in bytes (0: the fewest of 1, 2, 4, 8 that hold
  // them).
  std::string Build(Ref root, unsigned offset_bytes = 0, unsigned ref_bytes = 0) const {
    unsigned ref_size = ref_bytes ? ref_bytes : Need(heads_.size());
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < heads_.size(); ++i) {
      offsets.push_back(out.size());
      out += heads_[i];
      for (Ref r : refs_[i]) Append(&out, r, ref_size);
    }
    uint64_t table = out.size();
    unsigned offset_size = offset_bytes ? offset_bytes : Need(table);
    for (uint64_t o : offsets) Append(&out, o, offset_size);
    out.append(6, '\0');
    out += static_cast<char>(offset_size);
    out += static_cast<char>(ref_size);
    Append(&out, heads_.size(), 8);
    Append(&out, root, 8);
    Append(&out, table, 8);
    return out;
  }

 private:
  static unsigned Need(uint64_t v) { return v < 256 ? 1 : v < 65536 ? 2 : v < (1ull << 32) ? 4 : 8; }
  static void Append(std::string* out, uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) *out += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
  }
  static std::string Head(uint8_t type, uint64_t n) {
    if (n < 15) return std::string(1, static_cast<char>(type | n));
    std::string s(1, static_cast<char>(type | 0xF));
    s += '\x13';
    Append(&s, n, 8);
    return s;
  }
  Ref Put(const std::string& head, const std::vector<Ref>& refs = {}) {
    heads_.push_back(head);
    refs_.push_back(refs);
    return static_cast<Ref>(heads_.size() - 1);
  }

  std::vector<std::string> heads_;
  std::vector<std::vector<Ref>> refs_;
};

}  // namespace plist_files
