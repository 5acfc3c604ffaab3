/*
 * Builds FolderItem references from text and from other items, each held as a normalized absolute
 * path: FromPath splits a path with Parts and rebuilds it with Join, and Parent, Child and
 * GetRelative derive new items from path_ without touching the disk. GetSaveInfo and GetRelative
 * form a round trip: a checksummed, percent-encoded path below the volume, read back under a
 * folder. GetFolderItem and PathToFolderItemMBS read outside text, and SpecialFolder asks the
 * current Env for its folders.
 */
#include "platform/files/folderitem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/base/env.h"
#include "platform/base/text.h"

namespace platform {
namespace {

// GetRelative refuses any saved string that does not start with exactly this prefix.
constexpr std::string_view kSavePrefix = "~dvloc/1/";
constexpr size_t kMaxName = 255;
constexpr size_t kMaxPath = 4095;

uint32_t Crc32(std::string_view s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only then, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s. False on a bad escape or a decoded NUL.
bool PercentDecode(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters, so "%4" at the end of the text is refused.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    out->push_back(c);
  }
  return true;
}

std::string PercentEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Keeps letters, digits, "-_.~" and "/" so the path's structure stays readable; each other byte
  // becomes %XX in upper case, so "a b" becomes "a%20b".
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                 c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Splits a path into its parts, dropping empty and "." parts.
std::vector<std::string_view> Parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // ".." is kept as a part, and "/a//./b/" gives {"a", "b"}; the views point into path, which
    // must outlive them.
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out;
}

FolderItemPtr FromUserPath(const std::string& path) {
  return path.empty() ? nullptr : FolderItem::FromPath(path);
}

}  // namespace

FolderItemPtr FolderItem::FromPath(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path[0] != '/' ||
      absolute_path.find('\0') != std::string_view::npos)
    return nullptr;
  return FolderItemPtr(new FolderItem(Join(Parts(absolute_path))));
}

bool FolderItem::Exists() const {
  struct stat st;
  return stat(path_.c_str(), &st) == 0;
}

bool FolderItem::Directory() const {
  struct stat st;
  return stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FolderItemPtr FolderItem::Parent() const {
  if (path_ == "/") return nullptr;
  size_t slash = path_.rfind('/');
  // path_ has no trailing slash, so the last slash ends the parent: "/a/b" gives "/a", and "/a"
  // gives "/".
  return FolderItemPtr(new FolderItem(slash == 0 ? "/" : path_.substr(0, slash)));
}

FolderItemPtr FolderItem::Child(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return nullptr;
  std::string path = path_ == "/" ? "" : path_;
  path.push_back('/');
  path.append(name);
  return FolderItemPtr(new FolderItem(std::move(path)));
}

std::string FolderItem::DisplayName() const {
  if (path_ == "/") return "/";
  return path_.substr(path_.rfind('/') + 1);
}

DatePtr FolderItem::ModificationDate() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return nullptr;
  return std::make_shared<Date>(
      LocalTotalSecondsFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

std::string FolderItem::GetSaveInfo() const {
  // Stores the path without its leading slash: "/a b/c" becomes the body "a%20b/c", and the root
  // an empty body.
  std::string body = PercentEncode(path_ == "/" ? "" : path_.substr(1));
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(body));
  return std::string(kSavePrefix) + crc + "/" + body;
}

FolderItemPtr FolderItem::GetRelative(std::string_view saved) const {
  if (saved.substr(0, kSavePrefix.size()) != kSavePrefix) return nullptr;
  std::string_view rest = saved.substr(kSavePrefix.size());
  // After the prefix come 8 digits and a slash; the body may be empty, naming this folder itself.
  if (rest.size() < 9 || rest[8] != '/') return nullptr;
  std::string_view body = rest.substr(9);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(body));
  // Compared as text against lowercase digits, so a checksum written with upper-case hex letters
  // is refused.
  if (rest.substr(0, 8) != std::string_view(crc, 8)) return nullptr;
  std::string decoded;
  if (!PercentDecode(body, &decoded)) return nullptr;
  std::vector<std::string_view> parts = Parts(path_);
  for (auto p : Parts(decoded)) {
    // Refusing ".." keeps the result inside this folder; "." and empty parts were already dropped
    // by Parts.
    if (p == "..") return nullptr;
    parts.push_back(p);
  }
  return FolderItemPtr(new FolderItem(Join(parts)));
}

FolderItemPtr Volume(int index) {
  return index == 0 ? FolderItem::FromPath("/") : nullptr;
}

FolderItemPtr GetFolderItem(std::string_view s, int mode) {
  if (mode == 0) return FolderItem::FromPath(s);
  if (mode != 2) return nullptr;
  if (s.size() < 7 || !TextEquals(s.substr(0, 7), "file://")) return nullptr;
  std::string_view rest = s.substr(7);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return nullptr;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !TextEquals(host, "localhost")) return nullptr;
  std::string path;
  if (!PercentDecode(rest.substr(slash), &path)) return nullptr;
  return FolderItem::FromPath(path);
}

FolderItemPtr PathToFolderItemMBS(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return nullptr;
  std::string full;
  if (path[0] != '/') {
    std::vector<char> buf(kMaxPath + 2);
    if (!getcwd(buf.data(), buf.size())) return nullptr;
    full = buf.data();
    full.push_back('/');
  }
  full.append(path);
  // Part lengths are checked before normalization, ".." included, and the total length after it.
  for (auto part : Parts(full))
    if (part.size() > kMaxName) return nullptr;
  FolderItemPtr item = FolderItem::FromPath(full);
  if (item && item->UnixpathMBS().size() > kMaxPath) return nullptr;
  return item;
}

namespace SpecialFolder {
FolderItemPtr UserLibrary() {
  return FromUserPath(Env::Current()->UserLibraryPath());
}
FolderItemPtr Applications() {
  return FromUserPath(Env::Current()->ApplicationsPath());
}
}  // namespace SpecialFolder

}  // namespace platform
