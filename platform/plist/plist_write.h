// Writing property lists in the binary form ("bplist00") at a cost that
// grows linearly with the tree.
//
// libplist 2.2's binary writer shares equal objects through a table of
// 4,096 buckets (djb2 over the bytes for strings and data, over the first
// 8 value bytes for numbers and dates), so a tree whose values share
// buckets costs it time quadratic in their number. This writer shares
// through a hash map under a keyed hash of each object's whole encoding.
//
// Internal to the platform layer.
#pragma once

#include <plist/plist.h>

#include <string>

namespace platform {

// The binary property list of root and everything under it, as
// ParsePlistBytes (platform/plist/plist_read.h) reads back to the same
// value (SameValue), and as other readers read it:
//   - strings whose bytes are all below 0x80 as one-byte strings, others as
//     UTF-16 (big-endian), each at its full length (NUL characters kept);
//     dictionary keys the same;
//   - integers in the fewest of 1, 2, 4 or 8 bytes, a negative one in 8,
//     and one that libplist holds as a large unsigned number (its top bit
//     set, read from 16 bytes or from XML) in 16;
//   - reals bit for bit: in 4 bytes where the 4-byte form holds every bit,
//     in 8 otherwise; dates as the seconds since 2001 that libplist's own
//     writer stores (DateSeconds); data, booleans and UIDs as they are;
//   - arrays and dictionaries in the order of the node, never shared;
//     equal strings (keys or values), numbers, dates, data, booleans and
//     UIDs stored once;
//   - object references and offsets in the fewest of 1, 2, 4 or 8 bytes.
// Its time and memory grow linearly with the number of nodes and the bytes
// of their text and data, whatever the values (memory: the output, the
// scalars' encodings, and about 60 bytes per node).
//
// Empty, with *reason (when given) set as the end of a sentence ("it is
// nested deeper than 512 levels"), when a string or key is not UTF-8
// (libplist's XML reader keeps such bytes; the binary form holds only
// Unicode text), a node is of no property-list type (PLIST_KEY or
// PLIST_NONE as a value), or arrays and dictionaries nest deeper than
// PlistLimits::kMaxDepth. Any caller in the platform layer.
std::string WriteBinaryPlist(plist_t root, std::string* reason = nullptr);

}  // namespace platform
