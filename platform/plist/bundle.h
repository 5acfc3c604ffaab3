// Application bundles: where a bundle's executable lies, and the few
// Info.plist entries the agent's platform pieces read. Internal to the
// platform layer.
#pragma once

#include <string>

namespace platform {

struct BundleInfo {
  std::string identifier;  // CFBundleIdentifier, or empty
  std::string executable;  // CFBundleExecutable, or empty
  std::string name;        // CFBundleName, or empty
};

// Reads <bundle>/Contents/Info.plist (binary or XML property list). True and
// *info filled (absent or non-string entries left empty; strings whole, NUL
// characters too) when the file is a regular file of at most 1 MiB holding a
// dictionary within the bounds of platform/plist/plist_read.h; false otherwise.
bool ReadBundleInfo(const std::string& bundle, BundleInfo* info);

// The bundle ("/x/Name.app") whose executable executable is, when its path
// has the form /x/Name.app/Contents/MacOS/<file>; empty otherwise.
std::string BundleOfExecutable(const std::string& executable);

// Whether name ends in ".app" (ASCII letter case ignored) and has something
// before it.
bool HasAppExtension(const std::string& name);

}  // namespace platform
