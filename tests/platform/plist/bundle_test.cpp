/*
 * Checks ReadBundleInfo on bundles whose Contents/Info.plist is crafted. Each test writes the
 * bytes into a fresh bundle of a TempDir and then checks the boolean result and the filled
 * BundleInfo. Hostile or oversized files must read as no Info.plist, leave the file unchanged and
 * not block. Valid ones must keep strings whole, including NUL bytes and UTF-16 text.
 */
#include "platform/plist/bundle.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/binary_plist.h"
#include "tests/support/plist_files.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using plist_files::BinaryPlist;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Info.plist files that a bundle in the Applications folder may hold: each
// is ignored (the bundle reads as having no Info.plist), never a fault, and
// left as it was.
TEST(BundleInfoTest, HostileInfoPlistsAreIgnored) {
  // Every payload here is small on disk but costly to read: 200000 nested XML arrays, 100000
  // nested binary arrays, or a structure that grows huge once shared references are followed.
  testing_support::TempDir dir;
  std::string arrays;
  for (int i = 0; i < 200000; ++i) arrays += "<array>";
  for (int i = 0; i < 200000; ++i) arrays += "</array>";
  BinaryPlist deep;
  BinaryPlist::Ref inner = deep.Array({});
  for (int i = 0; i < 100000; ++i) inner = deep.Array({inner});
  BinaryPlist shared;
  BinaryPlist::Ref half = shared.Bool(true);
  // Each level is an array whose two items are the same object, so 40 levels take 41 objects in
  // the file but 2^40 leaves when expanded.
  for (int i = 0; i < 40; ++i) half = shared.Array({half, half});
  BinaryPlist high;
  BinaryPlist nul_key;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"XML nested 200000 deep",
       plist_files::Xml("<key>CFBundleIdentifier</key><string>x</string><key>A</key>" + arrays + "\n")},
      {"binary nested 100000 deep",
       deep.Build(deep.Dict({{std::string("CFBundleIdentifier"), deep.Ascii("x")},
                             {std::string("A"), inner}}))},
      {"shared references", shared.Build(shared.Dict({{std::string("A"), half}}))},
      {"byte above 0x7F", high.Build(high.Dict({{std::string("CFBundleIdentifier"), high.Ascii("caf\xe9")}}))},
      {"NUL in a key", nul_key.Build(nul_key.Dict({{std::string("CFBundleIdentifier\0x", 20), nul_key.Ascii("x")}}))},
      {"not a property list", "hello"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bundle = dir.Sub("B" + std::to_string(n++) + ".app");
    WriteFile(bundle + "/Contents/Info.plist", c.bytes);
    BundleInfo info;
    EXPECT_FALSE(ReadBundleInfo(bundle, &info));
    EXPECT_EQ(info.identifier, "");
    EXPECT_EQ(ReadFile(bundle + "/Contents/Info.plist"), c.bytes);
  }

  // A FIFO is no file to read: no wait.
  std::string fifo_bundle = dir.Sub("Fifo.app");
  WriteFile(fifo_bundle + "/Contents/x", "");
  // No writer ever opens this FIFO, so a reader that waited on it would hang the test rather than
  // fail it.
  ASSERT_EQ(mkfifo((fifo_bundle + "/Contents/Info.plist").c_str(), 0600), 0);
  BundleInfo info;
  EXPECT_FALSE(ReadBundleInfo(fifo_bundle, &info));
}

TEST(BundleInfoTest, StringsAreReadWhole) {
  testing_support::TempDir dir;
  BinaryPlist b;
  std::string identifier("com.dustvane.Dustvane\0evil", 26);
  std::string doc = b.Build(b.Dict({{std::string("CFBundleIdentifier"), b.Ascii(identifier)},
                                    {std::string("CFBundleName"), b.Utf16(u"D\u00fcst")}}));
  WriteFile(dir.Sub("D.app/Contents/Info.plist"), doc);
  BundleInfo info;
  ASSERT_TRUE(ReadBundleInfo(dir.Sub("D.app"), &info));
  EXPECT_EQ(info.identifier, identifier);
  EXPECT_NE(info.identifier, "com.dustvane.Dustvane");
  // The UTF-16 name comes back as UTF-8: ü becomes the two bytes C3 BC.
  EXPECT_EQ(info.name, "D\xc3\xbcst");
}

TEST(BundleInfoTest, InfoPlistsUpTo1MiBAreRead) {
  testing_support::TempDir dir;
  std::string doc = plist_files::Xml("<key>CFBundleIdentifier</key><string>x</string>\n");
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    std::string bundle = dir.Sub("S" + std::to_string(size) + ".app");
    // Newlines pad the document up to the exact size. 1 MiB is read and yields "x"; 1 MiB plus one
    // byte is refused and leaves identifier empty.
    WriteFile(bundle + "/Contents/Info.plist", doc + std::string(size - doc.size(), '\n'));
    BundleInfo info;
    EXPECT_EQ(ReadBundleInfo(bundle, &info), size == size_t{1} << 20);
    EXPECT_EQ(info.identifier, size == size_t{1} << 20 ? "x" : "");
  }
}

}  // namespace
}  // namespace platform
