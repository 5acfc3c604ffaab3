// Writing property lists in the binary form ("bplist00") and in XML at a
// cost that grows linearly with the tree.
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

// How WriteXmlPlist lays out elements: one a line, indented by one tab per
// level up to kMaxXmlIndent tabs (as libplist writes them, for nesting up
// to that depth), or all on one line without whitespace between them.
enum class XmlLayout { kIndented, kCompact };
constexpr unsigned kMaxXmlIndent = 32;

// The XML property list of root and everything under it, as libplist 2.2's
// plist_to_xml writes it (its header and footer lines; strings and keys at
// their full length with '&', '<' and '>' escaped and every other byte as
// it is; integers in decimal, a PLIST_UINT with its top bit set as libplist
// holds it: negative, or large unsigned when read from 16 bytes or XML;
// reals as "%.17g" with '.', "0.0", "nan", "+infinity" and "-infinity";
// booleans as <true/> and <false/>; empty arrays and dictionaries as
// <array/> and <dict/>; data as base64 lines of libplist's length; UIDs as
// a dictionary of CF$UID), with these differences: -0.0 as "-0.0" (which
// libplist reads back as written; it writes "0.0"), a date's year in four
// digits (libplist writes as few as it takes, which other readers refuse),
// and indentation that stops growing at kMaxXmlIndent tabs, so that the
// output grows linearly with the tree (libplist's grows with nodes times
// depth). A date is written as libplist does, in whole seconds (its
// seconds truncated towards zero). Time and memory grow linearly with the
// number of nodes and the bytes of their text and data.
//
// Empty, with *reason (when given) set as the end of a sentence, when a
// date's year is outside 0 to 9999 (or the date is not finite), which the
// XML form does not hold; a node is of no property-list type; or arrays
// and dictionaries nest deeper than PlistLimits::kMaxDepth. Any caller in
// the platform layer.
std::string WriteXmlPlist(plist_t root, XmlLayout layout = XmlLayout::kIndented,
                          std::string* reason = nullptr);

}  // namespace platform
