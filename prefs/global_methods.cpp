/*
 * Converts property-list values to Boolean or Double by their concrete kind, tested as string,
 * then number, then boolean. A present value of any other kind builds a multi-line report (key,
 * type description, type ID, XML) and passes it to MsgBox together with the caller's not_shown,
 * then gives the neutral result.
 */
#include "prefs/global_methods.h"

#include "platform/base/env.h"
#include "platform/base/text.h"

namespace GlobalMethods {

using platform::CFBooleanMBS;
using platform::CFNumberMBS;
using platform::CFObjectMBS;
using platform::CFStringMBS;

// Checks run in order: empty text, the three words, then numeric zero. For example a stored number
// 0 becomes Variant(0.0), which is numeric with Val 0, giving False; the string "off" gives False;
// "yes" gives True.
bool CBool(const platform::Variant& value) {
  std::string text = value.StringValue();
  if (platform::Len(text) == 0) return false;
  if (platform::TextEquals(text, "false")) return false;
  if (platform::TextEquals(text, "no")) return false;
  if (platform::TextEquals(text, "off")) return false;
  if (value.IsNumeric() && platform::Val(text) == 0.0) return false;
  return true;
}

namespace {

// The whole conversion message for value under key; what is one of
// " into a boolean" and " into an integer".
std::string ConversionMessage(const CFObjectMBS& value, const std::string& key,
                              const std::string& what) {
  std::string message = "Failed to convert the CFObject \"";
  message += key;
  message += "\"";
  message += what;
  message += platform::EndOfLine();
  message += platform::EndOfLine();
  message += "Type: ";
  message += value.TypeDescription();
  message += platform::EndOfLine();
  message += "Type ID: ";
  message += platform::Str(static_cast<int64_t>(value.Type()));
  message += platform::EndOfLine();
  message += "XML: ";
  // Only the first 512 characters of the XML go in, so the message length stays bounded however
  // large the stored value is.
  message += platform::Left(value.XML()->Str(), 512);
  return message;
}

}  // namespace

bool ToBooleanHSW(const std::shared_ptr<CFObjectMBS>& value, const std::string& key,
                  const std::function<void(const std::string&)>& not_shown) {
  if (auto s = std::dynamic_pointer_cast<CFStringMBS>(value)) {
    return CBool(platform::Variant(s->str()));
  }
  if (auto n = std::dynamic_pointer_cast<CFNumberMBS>(value)) {
    return CBool(platform::Variant(n->doubleValue()));
  }
  if (auto b = std::dynamic_pointer_cast<CFBooleanMBS>(value)) {
    return b->Value();
  }
  // A none value gives False with no message; only a present value of an unknown kind is reported.
  if (value) platform::MsgBox(ConversionMessage(*value, key, " into a boolean"), not_shown);
  return false;
}

double ToDoubleHSW(const std::shared_ptr<CFObjectMBS>& value, const std::string& key,
                   const std::function<void(const std::string&)>& not_shown) {
  if (auto s = std::dynamic_pointer_cast<CFStringMBS>(value)) {
    return platform::Val(s->str());
  }
  if (auto n = std::dynamic_pointer_cast<CFNumberMBS>(value)) {
    return n->doubleValue();
  }
  if (auto b = std::dynamic_pointer_cast<CFBooleanMBS>(value)) {
    return b->Value() ? 1.0 : 0.0;
  }
  // Same order of kinds as ToBooleanHSW, so a boolean value yields 1.0 or 0.0 rather than a
  // message.
  if (value) platform::MsgBox(ConversionMessage(*value, key, " into an integer"), not_shown);
  return 0.0;
}

}  // namespace GlobalMethods
