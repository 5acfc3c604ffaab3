// Reading property-list documents (binary or XML) safely with libplist.
//
// libplist 2.2 trusts its input: parsing, copying and freeing recurse once
// per nesting level, a binary document's shared objects are expanded into
// copies, dictionaries past 250 entries get a hash table whose buckets a
// file can make collide, and some valid strings are read wrongly (a one-byte
// string holding a NUL is cut at it, an empty UTF-16 string is refused, a
// UTF-16 string with a lone surrogate loses it). So every document is
// walked on its bytes first, and libplist sees only what passed, with the
// fixes below applied to a copy of the bytes.
//
// Internal to the platform layer.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform {

// The bounds a document must keep to be read at all.
struct PlistLimits {
  // Arrays and dictionaries inside one another, the outermost counting 1.
  static constexpr uint32_t kMaxDepth = 512;
  // Values and dictionary keys that parsing makes, a shared object counted
  // once for every place that refers to it.
  static constexpr uint64_t kMaxObjects = 1000000;
  // Bytes of text and data that parsing copies, counted the same way.
  static constexpr uint64_t kMaxPayloadBytes = uint64_t{32} << 20;
  // Entry pairs of dictionaries of more than 250 entries (n(n-1)/2 each),
  // which bounds the work of their hash tables.
  static constexpr uint64_t kMaxDictionaryPairs = 50000000;
};

// The outcome of checking a document: ok, or why not.
struct PlistCheck {
  bool ok = false;
  // When not ok: why, as the end of a sentence ("it is nested deeper than
  // 512 levels").
  std::string reason;
  // When ok: the bytes to hand to libplist; empty when they are the
  // document's own. A binary document whose one-byte strings hold a NUL, or
  // that holds empty UTF-16 strings, gets the same objects re-encoded in a
  // form that libplist reads whole.
  std::string fixed;
};

// Checks a document on its bytes, without any libplist call. Never fails
// on any input; its own work is linear in the document's size. Refuses a
// document (ok false) that is not a property list this layer can read
// whole: past a limit above; binary with a one-byte string holding a byte
// above 0x7F, a UTF-16 string with a lone surrogate, a dictionary key
// holding a NUL, a cycle, or anything out of place; XML holding a NUL byte
// or a construct that libplist's reader would not take.
PlistCheck CheckPlistBytes(std::string_view bytes);

// Checks bytes and, when they pass, parses them with libplist. The root
// node (the caller frees it) on success; null with *reason set otherwise.
plist_t ParsePlistBytes(std::string_view bytes, std::string* reason);

// A new string node holding text whole, NUL characters included (libplist's
// own constructor stops at the first NUL). Bytes that are not UTF-8 are
// kept as they are when text holds no NUL; otherwise each becomes U+FFFD.
plist_t NewStringNode(std::string_view text);

// A deep copy of node that keeps strings whole (plist_copy duplicates text
// only up to its first NUL while keeping the full length). The caller
// frees it. The node must come from ParsePlistBytes or from this layer's
// constructors (dictionary keys without NUL, depth within the limit). A
// dictionary that holds such a string is built anew, so of a key that it
// holds twice (which a binary document can do) only the last value stays.
plist_t CopyNode(plist_t node);

// Whether two nodes hold the same value: same kinds, texts and data byte
// for byte at their true lengths, numbers bit for bit, dictionaries with
// the same keys in the same order. The same preconditions as CopyNode.
bool SameValue(plist_t a, plist_t b);

// Calls fn(key, item) for each entry of dictionary dict, in order. The key
// text is valid only during the call; item stays owned by dict.
template <typename Fn>
void ForEachDictEntry(plist_t dict, Fn&& fn) {
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  for (;;) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(dict, it, &key, &item);
    if (item) fn(static_cast<const char*>(key), item);
    std::free(key);
    if (!item) break;
  }
  std::free(it);
}

}  // namespace platform
