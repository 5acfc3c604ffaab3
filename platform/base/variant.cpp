/*
 * Converts the held value on demand: a number is numeric when it is finite, and a text when the
 * whole of it, trimmed, reads as a number.
 */
#include "platform/base/variant.h"

#include <cmath>

#include "platform/base/text.h"

namespace platform {

std::string Variant::StringValue() const { return is_text_ ? text_ : Str(number_); }

bool Variant::IsNumeric() const {
  return is_text_ ? platform::IsNumeric(text_) : std::isfinite(number_);
}

}  // namespace platform
