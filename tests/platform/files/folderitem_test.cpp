/*
 * Tests folder items built from absolute paths. It covers how paths are cleaned or refused, parent
 * and child steps, and status and dates read from disk. It also covers saved-location strings that
 * round-trip through GetSaveInfo and GetRelative under a checksum, GetFolderItem on URLs and
 * paths, relative paths against the working folder, and special folders from a faked environment.
 */
#include "platform/files/folderitem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

std::string PathOf(const FolderItemPtr& f) { return f ? f->UnixpathMBS() : "<none>"; }

TEST(FolderItemTest, PathsAreKeptClean) {
  // Doubled slashes, "." parts and a trailing slash are dropped, but ".." is kept as written;
  // relative, empty and NUL-holding paths give null.
  EXPECT_EQ(PathOf(FolderItem::FromPath("/a//b/./c/")), "/a/b/c");
  EXPECT_EQ(PathOf(FolderItem::FromPath("/")), "/");
  EXPECT_EQ(PathOf(FolderItem::FromPath("//")), "/");
  EXPECT_EQ(PathOf(FolderItem::FromPath("/a/../b")), "/a/../b");
  EXPECT_EQ(FolderItem::FromPath("a/b"), nullptr);
  EXPECT_EQ(FolderItem::FromPath(""), nullptr);
  EXPECT_EQ(FolderItem::FromPath(std::string("/a\0b", 4)), nullptr);
}

TEST(FolderItemTest, ParentChildAndName) {
  auto f = FolderItem::FromPath("/x/y");
  EXPECT_EQ(PathOf(f->Parent()), "/x");
  EXPECT_EQ(PathOf(f->Parent()->Parent()), "/");
  // The root has no parent, so the third step up from /x/y is null.
  EXPECT_EQ(f->Parent()->Parent()->Parent(), nullptr);
  EXPECT_EQ(PathOf(f->Child("z.plist")), "/x/y/z.plist");
  EXPECT_EQ(PathOf(Volume(0)->Child("Applications")), "/Applications");
  // Child takes one name only: empty, ".", "..", any slash or a NUL byte is refused.
  for (const char* bad : {"", ".", "..", "a/b", "/"})
    EXPECT_EQ(f->Child(bad), nullptr) << bad;
  EXPECT_EQ(f->Child(std::string("a\0b", 3)), nullptr);
  EXPECT_EQ(f->DisplayName(), "y");
  EXPECT_EQ(Volume(0)->DisplayName(), "/");
  EXPECT_EQ(Volume(1), nullptr);
}

TEST(FolderItemTest, ExistenceFolderAndModificationDate) {
  TempDir dir;
  WriteFile(dir.Sub("file"), "x");
  ASSERT_EQ(symlink("missing", dir.Sub("dangling").c_str()), 0);
  auto file = FolderItem::FromPath(dir.Sub("file"));
  auto folder = FolderItem::FromPath(dir.path());
  auto dangling = FolderItem::FromPath(dir.Sub("dangling"));
  EXPECT_TRUE(file->Exists());
  EXPECT_FALSE(file->Directory());
  EXPECT_TRUE(folder->Directory());
  // Existence follows the link, so a link to nothing counts as absent and has no date.
  EXPECT_FALSE(dangling->Exists());
  EXPECT_EQ(dangling->ModificationDate(), nullptr);

  // UTIME_OMIT leaves the access time alone; only the modification time is set, to Unix second
  // 1700000000 plus 123456789 ns, expected back as LocalTotalSecondsFromUnix of those same
  // numbers.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Sub("file").c_str(), times, 0), 0);
  DatePtr mod = file->ModificationDate();
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->TotalSeconds(), LocalTotalSecondsFromUnix(1700000000, 123456789));
  EXPECT_EQ(file->ModificationDate()->TotalSeconds(), mod->TotalSeconds());
}

TEST(FolderItemTest, SavedLocationsReadBackAndRefuseDamage) {
  auto item = FolderItem::FromPath("/Applications/Dust vane%.app");
  std::string saved = item->GetSaveInfo();
  // Saved strings start with "~dvloc/1/"; character 7 is the digit 1, which other_version changes
  // to 2.
  EXPECT_EQ(saved.rfind("~dvloc/1/", 0), 0u) << saved;
  EXPECT_EQ(PathOf(Volume(0)->GetRelative(saved)), item->UnixpathMBS());
  EXPECT_EQ(PathOf(Volume(0)->GetRelative(Volume(0)->GetSaveInfo())), "/");

  std::string damaged = saved;
  damaged.back() = damaged.back() == 'p' ? 'q' : 'p';
  std::string other_version = saved;
  other_version[7] = '2';
  // Refused: plain paths and URLs, a body altered under its checksum, another version, a cut-off
  // string, a bare tag, and a checksum not matching its empty body.
  const std::string refused[] = {
      "", "/Applications/Dustvane.app", "file:///Applications", damaged,
      other_version, saved.substr(0, saved.size() - 1), "~dvloc/1/",
      "~dvloc/1/00000001/", "\x01\x02garbage",
  };
  for (const auto& s : refused) EXPECT_EQ(Volume(0)->GetRelative(s), nullptr) << s;
}

// A saved-location string with a valid checksum around any body, as a
// hostile writer could make one.
std::string Forge(const std::string& body) {
  // CRC-32 of the body, bit by bit: 0u - (crc & 1u) is all ones only when the low bit is set, so
  // the polynomial is XORed in just then; the final value is complemented and printed as eight
  // lowercase hex digits.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", ~crc);
  return std::string("~dvloc/1/") + hex + "/" + body;
}

TEST(FolderItemTest, SavedLocationsNeverClimbOutOrHoldNul) {
  auto base = FolderItem::FromPath("/a/b");
  // The saved form of /x/y is that checksum plus the path without its leading slash, so a forged
  // string matches a real one exactly.
  EXPECT_EQ(Forge("x/y"), FolderItem::FromPath("/x/y")->GetSaveInfo());
  // Bodies resolve below the item they are read against, cleaned of "." and doubled slashes; "..",
  // even spelled %2E%2E, an escaped NUL and a cut-short escape are refused.
  EXPECT_EQ(PathOf(base->GetRelative(Forge("c/./d//"))), "/a/b/c/d");
  EXPECT_EQ(base->GetRelative(Forge("../etc")), nullptr);
  EXPECT_EQ(base->GetRelative(Forge("c/%2E%2E/%2E%2E/etc")), nullptr);
  EXPECT_EQ(base->GetRelative(Forge("c%00d")), nullptr);
  EXPECT_EQ(base->GetRelative(Forge("c%4")), nullptr);
}

struct UrlCase {
  const char* text;
  const char* path;  // nullptr: none
};

TEST(FolderItemTest, GetFolderItemReadsLocalFileUrlsAndAbsolutePaths) {
  // With 2, only file URLs are read: scheme and localhost match in any case, the host may be
  // empty, escapes are decoded and a trailing slash dropped. Other hosts, bad escapes, NUL, no
  // path and bare paths give null.
  const UrlCase url_cases[] = {
      {"file:///Applications/Dustvane.app", "/Applications/Dustvane.app"},
      {"file://localhost/Applications/Dustvane.app/", "/Applications/Dustvane.app"},
      {"FILE://LOCALHOST/tmp/a%20b", "/tmp/a b"},
      {"file:///tmp/%C3%A9", "/tmp/\xC3\xA9"},
      {"file://otherhost/tmp", nullptr},
      {"file:///tmp/%zz", nullptr},
      {"file:///tmp/%2", nullptr},
      {"file:///tmp/a%00b", nullptr},
      {"file://", nullptr},
      {"file:/tmp", nullptr},
      {"/tmp/x", nullptr},
  };
  for (const auto& c : url_cases)
    EXPECT_EQ(PathOf(GetFolderItem(c.text, 2)), c.path ? c.path : "<none>") << c.text;

  // With 0 only absolute paths are taken, cleaned as FromPath does; with 1 even "/tmp" gives null.
  const UrlCase path_cases[] = {
      {"/tmp/x", "/tmp/x"},
      {"/tmp//x/", "/tmp/x"},
      {"tmp/x", nullptr},
      {"file:///tmp/x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : path_cases)
    EXPECT_EQ(PathOf(GetFolderItem(c.text, 0)), c.path ? c.path : "<none>") << c.text;
  EXPECT_EQ(GetFolderItem(std::string("/tmp/a\0b", 8), 0), nullptr);
  EXPECT_EQ(GetFolderItem("/tmp", 1), nullptr);
}

TEST(FolderItemTest, PathToFolderItemTakesRelativePathsFromTheWorkingFolder) {
  TempDir dir;
  // The working folder is changed for the relative cases and restored before the absolute ones; a
  // leading space stays part of the name.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(PathOf(PathToFolderItemMBS("sub/f.o")), dir.Sub("sub/f.o"));
  EXPECT_EQ(PathOf(PathToFolderItemMBS(" a")), dir.Sub(" a"));
  ASSERT_EQ(chdir(old), 0);

  EXPECT_EQ(PathOf(PathToFolderItemMBS("/usr/bin/lipo")), "/usr/bin/lipo");
  EXPECT_EQ(PathOf(PathToFolderItemMBS("/" + std::string(255, 'a'))),
            "/" + std::string(255, 'a'));
  EXPECT_EQ(PathToFolderItemMBS("/" + std::string(256, 'a')), nullptr);
  // Forty-one parts of 101 bytes make 4141 bytes, the first length past 4096 the loop reaches;
  // such a path is refused though each name is short.
  std::string long_path;
  while (long_path.size() < 4096) long_path += "/" + std::string(100, 'b');
  EXPECT_EQ(PathToFolderItemMBS(long_path), nullptr);
  EXPECT_EQ(PathToFolderItemMBS(""), nullptr);
  EXPECT_EQ(PathToFolderItemMBS(std::string("a\0b", 3)), nullptr);
}

TEST(FolderItemTest, SpecialFoldersComeFromTheEnv) {
  testing_support::ScopedFakeEnv env;
  env->user_library = "/home/u/Library";
  // An empty folder from the environment means the folder is absent.
  env->applications = "";
  EXPECT_EQ(PathOf(SpecialFolder::UserLibrary()), "/home/u/Library");
  EXPECT_EQ(SpecialFolder::Applications(), nullptr);
}

}  // namespace
}  // namespace platform
