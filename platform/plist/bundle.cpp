/*
 * Reads a bundle's Info.plist through the size-bounded file reader and the checked parser of
 * plist_read.h, copying three string entries out of the root dictionary. BundleOfExecutable works
 * on the path text alone and touches no file.
 */
#include "platform/plist/bundle.h"

#include <plist/plist.h>

#include "platform/base/file_read.h"
#include "platform/plist/plist_read.h"
#include "platform/base/text.h"

namespace platform {
namespace {

// The size cap handed to the bounded read; a larger Info.plist makes ReadBundleInfo return false.
constexpr size_t kMaxInfoPlist = 1 << 20;

std::string StringEntry(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  // A missing key and a non-string value both give "", the same as an empty string.
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "";
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);  // whole, NUL characters too
  // The length-taking constructor keeps any bytes after an embedded NUL.
  return value ? std::string(value, length) : "";
}

}  // namespace

bool ReadBundleInfo(const std::string& bundle, BundleInfo* info) {
  *info = BundleInfo{};
  std::string data;
  int error = 0;
  if (ReadRegularFileBounded(bundle + "/Contents/Info.plist", kMaxInfoPlist, &data, &error) !=
          BoundedRead::kRead ||
      data.empty())
    return false;
  std::string reason;
  plist_t root = ParsePlistBytes(data, &reason);
  if (!root) return false;
  bool ok = plist_get_node_type(root) == PLIST_DICT;
  if (ok) {
    info->identifier = StringEntry(root, "CFBundleIdentifier");
    info->executable = StringEntry(root, "CFBundleExecutable");
    info->name = StringEntry(root, "CFBundleName");
  }
  // Freed on both paths; the entries were already copied into *info.
  plist_free(root);
  return ok;
}

std::string BundleOfExecutable(const std::string& executable) {
  // .../Name.app/Contents/MacOS/file
  size_t file = executable.rfind('/');
  // A path with no slash or ending in one has no file name.
  if (file == std::string::npos || file + 1 >= executable.size()) return "";
  std::string_view dir(executable.data(), file);
  constexpr std::string_view kTail = "/Contents/MacOS";
  // For "/x/Name.app/Contents/MacOS/f": dir is "/x/Name.app/Contents/MacOS", and dropping the tail
  // leaves "/x/Name.app". A dir that is exactly "/Contents/MacOS" is refused.
  if (dir.size() <= kTail.size() || dir.substr(dir.size() - kTail.size()) != kTail)
    return "";
  std::string bundle(dir.substr(0, dir.size() - kTail.size()));
  size_t slash = bundle.rfind('/');
  // A relative "Name.app/Contents/MacOS/f" leaves "Name.app" with no slash, so it gives "".
  if (slash == std::string::npos || !HasAppExtension(bundle.substr(slash + 1))) return "";
  return bundle;
}

bool HasAppExtension(const std::string& name) {
  return name.size() > 4 && TextEquals(std::string_view(name).substr(name.size() - 4), ".app");
}

}  // namespace platform
