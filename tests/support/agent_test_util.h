// Bundles for the tests of the agent's platform pieces.
#pragma once

#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace agent_test {

// An XML Info.plist with the given entries (an empty value leaves it out).
inline std::string InfoPlistXml(const std::string& identifier,
                                const std::string& executable = "",
                                const std::string& name = "") {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  if (!identifier.empty())
    s += "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n";
  if (!executable.empty())
    s += "<key>CFBundleExecutable</key><string>" + executable + "</string>\n";
  if (!name.empty()) s += "<key>CFBundleName</key><string>" + name + "</string>\n";
  return s + "</dict>\n</plist>\n";
}

// The same entries as a binary property list.
inline std::string InfoPlistBinary(const std::string& identifier) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(identifier.c_str()));
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &data, &length);
  std::string out(data, length);
  free(data);
  plist_free(dict);
  return out;
}

// Makes <bundle>/Contents/Info.plist with the given content.
inline void WriteInfoPlist(const std::string& bundle, const std::string& content) {
  testing_support::WriteFile(bundle + "/Contents/Info.plist", content);
}

}  // namespace agent_test
