// A loosely typed value, as far as the agent needs one: it holds either a
// text or a Double, and converts between the two on demand.
#pragma once

#include <string>

namespace platform {

class Variant {
 public:
  Variant(std::string text) : is_text_(true), text_(std::move(text)) {}  // NOLINT: implicit on purpose
  Variant(const char* text) : Variant(std::string(text ? text : "")) {}  // NOLINT
  Variant(double number) : is_text_(false), number_(number) {}           // NOLINT

  // The text held, or the text form of the Double held (Str: the shortest
  // text that reads back as the same Double; "inf", "-inf", "nan" for
  // numbers that are not finite).
  std::string StringValue() const;
  // True when the Variant holds a finite Double, or a text that reads whole
  // as a number (IsNumeric). A Double that is not finite counts as no
  // number, like its text "inf" or "nan".
  bool IsNumeric() const;

 private:
  bool is_text_;
  std::string text_;
  double number_ = 0;
};

}  // namespace platform
