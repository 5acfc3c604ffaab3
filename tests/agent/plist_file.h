// Property-list files for the agent's tests, demo and bench: preference
// files with values of every kind the agent meets, and application bundles.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace agent_test {

struct Data {  // a raw data value
  std::string bytes;
};
struct PlistDate {  // a date value: seconds from 2001-01-01 UTC
  int32_t seconds;
};
using Value = std::variant<bool, int64_t, double, std::string, Data, PlistDate>;
using Values = std::map<std::string, Value>;

// Sets values in the dictionary of the property-list file at path (taking
// the file's other keys over when it holds a dictionary; starting afresh
// otherwise) and writes it whole as XML: temporary file in the same folder,
// fsync, rename. Makes missing folders. Returns false with *error set on
// failure.
bool SetPlistValues(const std::string& path, const Values& values, std::string* error);

// Sets the file's modification time to unix_seconds. False on failure.
bool SetModificationTime(const std::string& path, int64_t unix_seconds);

// The value under key in the dictionary of the property-list file at path,
// as text ("true"/"false", a number, the string); empty when the file,
// the dictionary or the key is missing.
std::string PlistValueText(const std::string& path, const std::string& key);

}  // namespace agent_test
