// Conversion of stored preference values to Boolean and Double. A value of
// a kind other than string, number or boolean is reported in the modal
// conversion message box (MsgBox), after which the caller gets False or 0.
// Where no box can be shown, the message goes to the caller's not_shown, or
// to the debug log when that is empty.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/plist/cf.h"
#include "platform/base/variant.h"

namespace GlobalMethods {

// False when the text of value (the text held, or the text form of the
// Double held) is empty, equals "false", "no" or "off" (ASCII letter case
// ignored, nothing trimmed), or when value is numeric and reads as 0;
// True otherwise. A Double that is not finite is no number, so it gives
// True.
bool CBool(const platform::Variant& value);

// value (not none) as a Boolean: a string by CBool of its text, a number by
// CBool of its Double, a boolean as it is. Any other kind: shows the
// conversion message naming key " into a boolean" and gives False.
bool ToBooleanHSW(const std::shared_ptr<platform::CFObjectMBS>& value, const std::string& key,
                  const std::function<void(const std::string&)>& not_shown = nullptr);

// value (not none) as a Double: a string by Val of its text (no message for
// a text that is no number), a number as it is, a boolean as 1.0 or 0.0.
// Any other kind: shows the conversion message naming key
// " into an integer" and gives 0.0.
double ToDoubleHSW(const std::shared_ptr<platform::CFObjectMBS>& value, const std::string& key,
                   const std::function<void(const std::string&)>& not_shown = nullptr);

}  // namespace GlobalMethods
