/*
 * Reads and rewrites property-list files through libplist for the tests. SetPlistValues loads the
 * file with ReadPlist and keeps its dictionary or starts an empty one. It adds each Value as a
 * node built by NewNode, serialises the tree as XML and passes the bytes to WriteWhole, which
 * writes a temporary sibling, fsyncs it and renames it over the target. PlistValueText parses the
 * same way and renders one scalar as text, and SetModificationTime sets both timestamps of a file.
 */
#include "tests/agent/plist_file.h"

#include <errno.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace agent_test {
namespace {

// Returns null for a file that cannot be opened or is empty; otherwise whatever plist_from_memory
// parsed, which the caller frees with plist_free.
plist_t ReadPlist(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  if (bytes.empty()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return root;
}

plist_t NewNode(const Value& v) {
  struct Maker {
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    // Integers are stored as unsigned nodes by a cast, so -1 is written as 18446744073709551615;
    // PlistValueText casts it back to signed and prints "-1".
    plist_t operator()(int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const Data& d) const {
      return plist_new_data(d.bytes.data(), d.bytes.size());
    }
    plist_t operator()(const PlistDate& d) const { return plist_new_date(d.seconds, 0); }
  };
  return std::visit(Maker{}, v);
}

bool WriteWhole(const std::string& path, const char* data, size_t size, std::string* error) {
  // mkostemp fills the six X's with a unique suffix, so the temporary file sits in the target's
  // folder and the rename stays on one filesystem.
  std::string tmp = path + ".tmpXXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a file next to " + path + ": " + std::strerror(errno);
    return false;
  }
  // mkostemp creates the file with mode 0600; this widens it to the usual 0644 before it takes the
  // target's name.
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
    if (n <= 0) {
      *error = "cannot write " + tmp + ": " + std::strerror(errno);
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename, so the target changes from old contents straight
  // to complete new ones.
  if (fsync(fd) != 0 || close(fd) != 0) {
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename onto " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool SetPlistValues(const std::string& path, const Values& values, std::string* error) {
  std::error_code ec;
  // A failure here is ignored; a missing folder shows up as the mkostemp error in WriteWhole.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  plist_t root = ReadPlist(path);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    root = plist_new_dict();
  }
  // plist_dict_set_item takes ownership of the new node and replaces any item already under that
  // key.
  for (const auto& [key, value] : values) plist_dict_set_item(root, key.c_str(), NewNode(value));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  plist_free(root);
  if (!xml) {
    *error = "cannot form the property list";
    return false;
  }
  bool ok = WriteWhole(path, xml, length, error);
  plist_to_xml_free(xml);
  return ok;
}

bool SetModificationTime(const std::string& path, int64_t unix_seconds) {
  struct timespec times[2];
  times[0].tv_sec = unix_seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::string PlistValueText(const std::string& path, const std::string& key) {
  plist_t root = ReadPlist(path);
  if (!root) return "";
  std::string text;
  plist_t node = plist_get_node_type(root) == PLIST_DICT
                     ? plist_dict_get_item(root, key.c_str())
                     : nullptr;
  if (node) {
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        text = b ? "true" : "false";
        break;
      }
      case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        text = std::to_string(static_cast<int64_t>(u));
        break;
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        char buf[64];
        // %.17g prints enough digits to round-trip any double, so 0.1 becomes 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        text = buf;
        break;
      }
      case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        if (s) text = s;
        free(s);
        break;
      }
      // Data, date and other node types leave the text empty, the same as a missing key.
      default:
        break;
    }
  }
  plist_free(root);
  return text;
}

}  // namespace agent_test
