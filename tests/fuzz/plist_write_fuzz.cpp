// Fuzz target of the binary writer: what the reader accepts is written
// with WriteBinaryPlist and read back.
//
// What it asserts on top of "no fault": every tree the reader gives is
// written (it keeps the reader's depth), but for XML text that is not
// UTF-8, which libplist's XML reader keeps and the binary form cannot
// hold; and the bytes read back, through the same checks, as the same
// value.
#include <plist/plist.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/plist/plist_read.h"
#include "platform/plist/plist_write.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "plist_write_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string reason;
  platform::PlistPtr root(platform::ParsePlistBytes(bytes, &reason));
  if (!root) return 0;
  // A dictionary that holds a key twice (a binary document can) keeps its
  // last value only in the store's copies: the copy is what gets written.
  platform::PlistPtr copy(platform::CopyNode(root.get()));
  std::string why;
  std::string written = platform::WriteBinaryPlist(copy.get(), &why);
  if (written.empty()) {
    Require(!bytes.starts_with("bplist00") && why == "it holds text that is not UTF-8",
            "a tree the reader gave could not be written");
    return 0;
  }
  platform::PlistPtr back(platform::ParsePlistBytes(written, &reason));
  Require(back != nullptr, "what was written could not be read back");
  Require(platform::SameValue(back.get(), copy.get()), "what was written read back as another value");
  return 0;
}
