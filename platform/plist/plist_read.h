// Reading property-list documents (binary or XML) safely with libplist.
//
// libplist 2.2 trusts its input: parsing, copying and freeing recurse once
// per nesting level, a binary document's shared objects are expanded into
// copies, dictionaries past 250 entries get a hash table whose buckets a
// file can make collide, and some valid strings are read wrongly (a one-byte
// string holding a NUL is cut at it, an empty UTF-16 string is refused, a
// UTF-16 string with a lone surrogate loses it), and an XML string's
// entities each move the rest of its text. So every document is walked on
// its bytes first, and libplist sees only what passed, with the fixes below
// applied to a copy of the bytes.
//
// Internal to the platform layer.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Owns a libplist node (and everything below it): plist_free on release.
struct PlistNodeFree {
  void operator()(void* node) const {
    if (node) plist_free(node);
  }
};
using PlistPtr = std::unique_ptr<void, PlistNodeFree>;

// The bounds a document must keep to be read at all. The ones that grow
// with the document's size (in bytes) keep libplist's tree of an ordinary
// document of any size up to 4 MiB in reach while holding what a small
// document can make libplist build.
struct PlistLimits {
  // Arrays and dictionaries inside one another, the outermost counting 1.
  static constexpr uint32_t kMaxDepth = 512;
  // Values and dictionary keys that parsing makes, a shared object counted
  // once for every place that refers to it: 65,536 + size / 8 (a document
  // that shares nothing holds at least 7 bytes per value past 65,536).
  static constexpr uint64_t MaxObjects(uint64_t size) { return 65536 + size / 8; }
  // Bytes of text and data that parsing copies (with libplist's conversion
  // buffers: 4 per UTF-16 unit), counted the same way: 1 MiB + 4 x size.
  static constexpr uint64_t MaxPayloadBytes(uint64_t size) {
    return (uint64_t{1} << 20) + 4 * size;
  }
  // The work of libplist's dictionary-key comparisons (bytes compared plus
  // a fixed overhead per comparison, each dictionary counted once for every
  // place that refers to it; see DictKeyCost in plist_read_internal.h).
  static constexpr uint64_t kMaxKeyComparisonCost = uint64_t{1} << 32;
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
  // form that libplist reads whole. An XML document gets what XML readers
  // (CPython's plistlib among them) read where libplist reads otherwise:
  // each integer as plain decimal (libplist takes a leading 0 as octal and
  // reads no entities in numbers); data that is not plain base64 (a
  // comment, an entity, character data, stray pads) as the base64 of what
  // plistlib decodes; a real or date holding entities or comments as its
  // text; a CR LF or lone CR in a string or key as LF. An XML string or
  // key whose entities would cost libplist more than 64 KiB of moves gets
  // its text cut by empty comments (which libplist reads as the same
  // text) into pieces of about 512 bytes.
  std::string fixed;
};

// Checks a document on its bytes, without any libplist call. Never fails
// on any input; its own work is about linear in the document's size (n log
// n for dictionary keys) and its memory a small multiple of it. Refuses a
// document (ok false) that is not a property list this layer can read
// whole and right: past a limit above; binary with a one-byte string
// holding a byte above 0x7F, a UTF-16 string with a lone surrogate, a
// dictionary key holding a NUL, a cycle, an offset or reference of more
// than 8 bytes whose leading bytes are not zero, or anything out of place;
// XML holding a NUL byte, a byte-order mark, an entity other than XML's
// five and character references, a quoted attribute or document type that
// libplist ends elsewhere than XML does, an integer that plistlib does not
// read as one (or reads past -2^63 .. 2^64 - 1, or in digits other than
// ASCII), data that plistlib does not read as base64, a real or date whose
// references make '<' or '&', or a construct that libplist's reader would
// not take.
PlistCheck CheckPlistBytes(std::string_view bytes);

// Checks bytes and, when they pass, parses them with libplist. The root
// node (the caller frees it) on success; null with *reason set otherwise.
plist_t ParsePlistBytes(std::string_view bytes, std::string* reason);

// How many documents ParsePlistBytes has been given in this process, on
// any thread (for tests that count the reads of an operation). Any caller.
uint64_t PlistParseCount();

// A new string node holding text whole, NUL characters included (libplist's
// own constructor stops at the first NUL). Bytes that are not UTF-8 are
// kept as they are when text holds no NUL; otherwise each becomes U+FFFD.
plist_t NewStringNode(std::string_view text);

// The whole value of date node: seconds since 2001-01-01 00:00:00 UTC with
// their fraction, as the binary form stores it (libplist's own getter gives
// 32-bit seconds and the absolute microseconds, which narrows dates far
// from 2001 and those within a second before it). 0 for a node that is not
// a date. Any caller.
double DateSeconds(plist_t node);

// A new date node holding seconds (since 2001-01-01 UTC) whole, for any
// double; the caller frees it. Any caller.
plist_t NewDateNode(double seconds);

// A deep copy of node that keeps strings whole (plist_copy duplicates text
// only up to its first NUL while keeping the full length). The caller
// frees it. The node must come from ParsePlistBytes or from this layer's
// constructors (dictionary keys without NUL, depth within the limit). A
// dictionary that holds such a string is built anew, so of a key that it
// holds twice (which a binary document can do) only the last value stays.
plist_t CopyNode(plist_t node);

// Whether two nodes hold the same value: same kinds, texts and data byte
// for byte at their true lengths, numbers and dates (their seconds since
// 2001 as a double) bit for bit, dictionaries with the same keys in the
// same order. The same preconditions as CopyNode.
bool SameValue(plist_t a, plist_t b);

// Calls fn(item) for each item of array, in order; item stays owned by
// array.
template <typename Fn>
void ForEachArrayItem(plist_t array, Fn&& fn) {
  plist_array_iter it = nullptr;
  plist_array_new_iter(array, &it);
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(array, it, &item);
    if (!item) break;
    fn(item);
  }
  std::free(it);
}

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
