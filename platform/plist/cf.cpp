/*
 * Implements the value classes over libplist nodes that each object owns and frees on destruction.
 * CFObjectFromNode deep-copies a node with CopyNode and wraps the copy in the subclass matching
 * its kind. Type, TypeDescription and CFObjectFromNode switch on the same node kinds, so a kind
 * added to one must be added to all three.
 */
#include "platform/plist/cf.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/plist/plist_read.h"

namespace platform {
namespace {

// libplist 2.2 keeps every integer as 64 bits and remembers on its own
// whether one above 2^63 - 1 is unsigned; its XML writer prints the integer
// the right way, so that text settles values whose top bit is set.
double IntegerNodeToDouble(plist_t node) {
  uint64_t bits = 0;
  plist_get_uint_val(node, &bits);
  // Bits that are non-negative as int64 are below 2^63, so signed and unsigned readings agree.
  if (static_cast<int64_t>(bits) >= 0) return static_cast<double>(bits);
  // With the top bit set, the bits alone cannot tell a negative integer from a large unsigned one,
  // so the XML text decides.
  plist_t copy = plist_copy(node);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(copy, &xml, &length);
  plist_free(copy);
  bool negative = false;
  if (xml) {
    std::string_view text(xml, length);
    size_t at = text.find("<integer>");
    // at + 9 is the first character after "<integer>". For the bits 0xFFFFFFFFFFFFFFFF, the text
    // "<integer>-1" gives -1.0; otherwise the result is about 1.8e19.
    negative = at != std::string_view::npos && at + 9 < text.size() && text[at + 9] == '-';
    plist_to_xml_free(xml);
  }
  // When no XML was produced, the value is read as unsigned.
  return negative ? static_cast<double>(static_cast<int64_t>(bits))
                  : static_cast<double>(bits);
}

}  // namespace

CFObjectMBS::~CFObjectMBS() { plist_free(node_); }

int32_t CFObjectMBS::Type() const {
  switch (plist_get_node_type(node_)) {
    case PLIST_BOOLEAN: return kCFBooleanTypeID;
    case PLIST_UINT:
    case PLIST_REAL: return kCFNumberTypeID;
    case PLIST_STRING: return kCFStringTypeID;
    case PLIST_ARRAY: return kCFArrayTypeID;
    case PLIST_DICT: return kCFDictionaryTypeID;
    case PLIST_DATE: return kCFDateTypeID;
    case PLIST_DATA: return kCFDataTypeID;
    // A UID and any kind not listed above fall here and report type ID 0.
    default: return kCFKeyedArchiverUIDTypeID;
  }
}

std::string CFObjectMBS::TypeDescription() const {
  switch (plist_get_node_type(node_)) {
    case PLIST_BOOLEAN: return "CFBoolean";
    case PLIST_UINT:
    case PLIST_REAL: return "CFNumber";
    case PLIST_STRING: return "CFString";
    case PLIST_ARRAY: return "CFArray";
    case PLIST_DICT: return "CFDictionary";
    case PLIST_DATE: return "CFDate";
    case PLIST_DATA: return "CFData";
    default: return "CFKeyedArchiverUID";
  }
}

std::shared_ptr<CFBinaryDataMBS> CFObjectMBS::XML() const {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node_, &xml, &length);
  // A failed XML write becomes empty data rather than none.
  plist_t data = plist_new_data(xml ? xml : "", xml ? length : 0);
  // The data node holds its own bytes, so the writer's buffer is released here.
  if (xml) plist_to_xml_free(xml);
  return std::make_shared<CFBinaryDataMBS>(data);
}

std::string CFStringMBS::str() const {
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(Node(), &length);
  // Reading by length keeps embedded NULs.
  return p ? std::string(p, length) : std::string();
}

double CFNumberMBS::doubleValue() const {
  // A real is returned as stored, NaN and infinities included.
  if (plist_get_node_type(Node()) == PLIST_REAL) {
    double d = 0;
    plist_get_real_val(Node(), &d);
    return d;
  }
  return IntegerNodeToDouble(Node());
}

bool CFBooleanMBS::Value() const {
  uint8_t b = 0;
  plist_get_bool_val(Node(), &b);
  return b != 0;
}

std::string CFBinaryDataMBS::Str() const {
  uint64_t length = 0;
  const char* p = plist_get_data_ptr(Node(), &length);
  return p ? std::string(p, length) : std::string();
}

std::shared_ptr<CFObjectMBS> CFObjectFromNode(plist_t node) {
  if (!node) return nullptr;
  plist_type type = plist_get_node_type(node);
  // A key or PLIST_NONE node is not a value, so no object is made for it.
  if (type == PLIST_KEY || type == PLIST_NONE) return nullptr;
  // CopyNode rather than plist_copy, so strings with NULs stay whole in the copy.
  plist_t copy = CopyNode(node);
  switch (type) {
    case PLIST_BOOLEAN: return std::make_shared<CFBooleanMBS>(copy);
    case PLIST_UINT:
    case PLIST_REAL: return std::make_shared<CFNumberMBS>(copy);
    case PLIST_STRING: return std::make_shared<CFStringMBS>(copy);
    case PLIST_ARRAY: return std::make_shared<CFArrayMBS>(copy);
    case PLIST_DICT: return std::make_shared<CFDictionaryMBS>(copy);
    case PLIST_DATE: return std::make_shared<CFDateMBS>(copy);
    case PLIST_DATA: return std::make_shared<CFBinaryDataMBS>(copy);
    // The base constructor is protected, so std::make_shared cannot reach it; the friend
    // declaration lets this function use new.
    default: return std::shared_ptr<CFObjectMBS>(new CFObjectMBS(copy));
  }
}

std::shared_ptr<CFStringMBS> NewCFStringMBS(const std::string& text) {
  return std::make_shared<CFStringMBS>(NewStringNode(text));
}

std::shared_ptr<CFBooleanMBS> NewCFBooleanMBS(bool value) {
  return std::make_shared<CFBooleanMBS>(plist_new_bool(value ? 1 : 0));
}

}  // namespace platform
