// Property-list values as shared objects: one class per kind of value,
// each holding its own libplist node. Values are immutable once made and
// are handed around as std::shared_ptr; an empty pointer is "none".
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class CFBinaryDataMBS;

// Type IDs as the platform's Core Foundation numbers them.
inline constexpr int32_t kCFStringTypeID = 7;
inline constexpr int32_t kCFDictionaryTypeID = 18;
inline constexpr int32_t kCFArrayTypeID = 19;
inline constexpr int32_t kCFDataTypeID = 20;
inline constexpr int32_t kCFBooleanTypeID = 21;
inline constexpr int32_t kCFNumberTypeID = 22;
inline constexpr int32_t kCFDateTypeID = 42;
// A keyed-archiver UID, which no preference file holds, has no fixed number
// here: it reads as "CFKeyedArchiverUID" with type ID 0.
inline constexpr int32_t kCFKeyedArchiverUIDTypeID = 0;

// The base of every value. Class tests are made with
// std::dynamic_pointer_cast on the subclasses below.
class CFObjectMBS {
 public:
  virtual ~CFObjectMBS();
  CFObjectMBS(const CFObjectMBS&) = delete;
  CFObjectMBS& operator=(const CFObjectMBS&) = delete;

  // The Core Foundation type ID of the value (kCF...TypeID above).
  int32_t Type() const;
  // The type's name: "CFString", "CFNumber", "CFBoolean", "CFData",
  // "CFDate", "CFArray", "CFDictionary" or "CFKeyedArchiverUID".
  std::string TypeDescription() const;
  // The value alone as a property-list XML document (libplist's XML
  // writer), as data. Never none.
  std::shared_ptr<CFBinaryDataMBS> XML() const;

  // The libplist node this object owns. Valid as long as the object; the
  // caller must neither free nor change it (CopyNode it to keep it).
  plist_t Node() const { return node_; }

 protected:
  // Takes ownership of node, which must be a root node (no parent).
  explicit CFObjectMBS(plist_t node) : node_(node) {}

 private:
  friend std::shared_ptr<CFObjectMBS> CFObjectFromNode(plist_t node);
  plist_t node_;
};

// The subclasses' constructors take ownership of node, a root node of their
// kind; CFObjectFromNode and the New... functions below make them.

// A text. Strings in property lists are UTF-8.
class CFStringMBS : public CFObjectMBS {
 public:
  explicit CFStringMBS(plist_t node) : CFObjectMBS(node) {}
  // The text of the string, every byte of it (NUL characters too).
  std::string str() const;
};

// An integer or a real.
class CFNumberMBS : public CFObjectMBS {
 public:
  explicit CFNumberMBS(plist_t node) : CFObjectMBS(node) {}
  // The number as a Double: a real as it is (not finite too); an integer,
  // negative ones and those beyond 2^53 too, rounded to the nearest Double.
  double doubleValue() const;
};

class CFBooleanMBS : public CFObjectMBS {
 public:
  explicit CFBooleanMBS(plist_t node) : CFObjectMBS(node) {}
  bool Value() const;
};

// Raw bytes.
class CFBinaryDataMBS : public CFObjectMBS {
 public:
  explicit CFBinaryDataMBS(plist_t node) : CFObjectMBS(node) {}
  // The bytes as a String (any bytes, NUL among them).
  std::string Str() const;
};

// The kinds that the converters treat as "any other kind".
class CFDateMBS : public CFObjectMBS {
 public:
  explicit CFDateMBS(plist_t node) : CFObjectMBS(node) {}
};
class CFArrayMBS : public CFObjectMBS {
 public:
  explicit CFArrayMBS(plist_t node) : CFObjectMBS(node) {}
};
class CFDictionaryMBS : public CFObjectMBS {
 public:
  explicit CFDictionaryMBS(plist_t node) : CFObjectMBS(node) {}
};

// A new value of the subclass that matches the node's kind, holding a copy
// of node (which the caller keeps) with every string whole, NUL characters
// included. None for a null node or a kind that is no value (a dictionary
// key node). node must come from a checked document (platform/plist/plist_read.h)
// or from the New... functions.
std::shared_ptr<CFObjectMBS> CFObjectFromNode(plist_t node);

// A new string holding text whole, NUL characters included.
std::shared_ptr<CFStringMBS> NewCFStringMBS(const std::string& text);
// A new boolean.
std::shared_ptr<CFBooleanMBS> NewCFBooleanMBS(bool value);

}  // namespace platform
