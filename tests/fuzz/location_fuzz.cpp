// Fuzz target of the readers of stored text: saved-location strings, file
// URLs and paths, and numbers in text.
//
// What it asserts on top of "no fault": an item read from a saved-location
// string is absolute, never climbs with a ".." part, and saves back to a
// string that reads as the same item; a file URL or path reading gives an
// absolute path without a NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/files/folderitem.h"
#include "platform/base/text.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "location_fuzz: %s\n", what);
    std::abort();
  }
}

void RequireSoundPath(const std::string& path) {
  Require(!path.empty() && path[0] == '/', "a path read is not absolute");
  Require(path.find('\0') == std::string::npos, "a path read holds a NUL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const platform::FolderItemPtr root = platform::Volume(0);
  if (platform::FolderItemPtr item = root->GetRelative(text)) {
    const std::string& path = item->UnixpathMBS();
    RequireSoundPath(path);
    Require(path.find("/../") == std::string::npos &&
                (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0),
            "a saved location climbs out");
    platform::FolderItemPtr again = root->GetRelative(item->GetSaveInfo());
    Require(again && again->UnixpathMBS() == path, "a saved location does not read back");
  }
  for (int mode : {0, 2})
    if (platform::FolderItemPtr item = platform::GetFolderItem(text, mode))
      RequireSoundPath(item->UnixpathMBS());

  const double value = platform::Val(text);
  if (platform::IsNumeric(text)) Require(value == value, "a number reads as NaN");
  return 0;
}
