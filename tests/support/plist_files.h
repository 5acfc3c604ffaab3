// Property-list files for tests: XML documents from a dictionary body,
// their binary form, reading a file back, and setting a file's time the way
// another writer would leave it.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <plist/plist.h>

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace plist_files {

struct PlistFree {
  void operator()(void* node) const {
    if (node) plist_free(node);
  }
};
using Plist = std::unique_ptr<void, PlistFree>;

// A whole XML property list whose root dictionary holds body.
inline std::string Xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

inline Plist Parse(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return Plist(root);
}

// The binary form of the property list under root.
inline std::string ToBinary(const Plist& root) {
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &out, &length);
  std::string bytes(out, length);
  plist_to_bin_free(out);
  return bytes;
}

// The binary form of a property-list document.
inline std::string ToBinary(const std::string& document) { return ToBinary(Parse(document)); }

// The XML form of the property list under root, as libplist writes it.
inline std::string ToXml(const Plist& root) {
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &out, &length);
  std::string text(out, length);
  plist_to_xml_free(out);
  return text;
}

// The root of the property list in path; empty when it cannot be read.
inline Plist Load(const std::string& path) { return Parse(testing_support::ReadFile(path)); }

// A node's value as its XML text (a good way to compare any kind): what
// libplist writes for a copy of it, without the document around it.
inline std::string NodeXml(plist_t node) {
  std::string text = ToXml(Plist(plist_copy(node)));
  size_t start = text.find("<plist version=\"1.0\">\n") + 22;
  return text.substr(start, text.rfind("</plist>") - start - 1);
}

// The value under key as its XML text, or "<none>".
inline std::string ValueXml(const std::string& path, const std::string& key) {
  Plist root = Load(path);
  plist_t item = root ? plist_dict_get_item(root.get(), key.c_str()) : nullptr;
  return item ? NodeXml(item) : "<none>";
}

inline bool IsBinaryFile(const std::string& path) {
  std::string bytes = testing_support::ReadFile(path);
  return plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
}

// Sets path's modification time to seconds since 1970 (no wall-clock luck:
// every rewrite in a test gets a time of its own).
inline void SetMtime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Another program replacing the file: a new file renamed over it.
inline void ReplaceByRename(const std::string& path, const std::string& bytes, time_t mtime) {
  testing_support::WriteFile(path + ".other", bytes);
  SetMtime(path + ".other", mtime);
  ::rename((path + ".other").c_str(), path.c_str());
}

// Another program rewriting the file in place: truncate, then write.
inline void RewriteInPlace(const std::string& path, const std::string& bytes, time_t mtime) {
  testing_support::WriteFile(path, bytes);
  SetMtime(path, mtime);
}

}  // namespace plist_files
