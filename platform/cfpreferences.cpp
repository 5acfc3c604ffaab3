#include "platform/cfpreferences.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <unordered_map>
#include <string_view>

#include "platform/env.h"
#include "platform/folderitem.h"
#include "platform/plist_read.h"

namespace platform {
namespace {

constexpr const char* kCurrentUser = "kCFPreferencesCurrentUser";
constexpr const char* kAnyHost = "kCFPreferencesAnyHost";
constexpr off_t kMaxFileSize = off_t{4} << 20;
const std::string kTooLarge = "it is larger than 4 MiB";
constexpr int kWriteAttempts = 100;

struct PlistFree {
  void operator()(void* node) const {
    if (node) plist_free(node);
  }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::string ErrnoText(int e) {
  std::string text = strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

enum class FileState { kRead, kMissing, kUnreadable };

struct FileContent {
  FileState state = FileState::kMissing;
  PlistPtr dict;            // kRead: the root dictionary
  bool binary = true;       // kRead: the file's format
  mode_t mode = 0600;       // kRead: the file's permission bits
  std::string reason;       // kUnreadable: why
  std::string target;       // the file to replace: path, or what its link names
  struct stat id {};        // kRead: the file as read
  std::string bytes;        // kRead: its bytes
};

FileContent Unreadable(std::string reason) {
  FileContent c;
  c.state = FileState::kUnreadable;
  c.reason = std::move(reason);
  return c;
}

int OpenRetry(const char* path, int flags) {
  int fd;
  do fd = open(path, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// A file held open, so that its identity stays its own while it is held
// (an inode number is not reused while the file is open): the regular file
// that was at a path when it was opened, with its bytes (at most
// kMaxFileSize + 1 of them; empty when it cannot be read).
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : fd_(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {
    if (fd_ >= 0 && (fstat(fd_, &id_) != 0 || !S_ISREG(id_.st_mode))) Close();
  }
  ~HeldFile() { Close(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Whether path names this very file now. One system call.
  bool IsAt(const std::string& path) const {
    struct stat st;
    return fd_ >= 0 && stat(path.c_str(), &st) == 0 && st.st_dev == id_.st_dev &&
           st.st_ino == id_.st_ino;
  }

  // Its bytes, read from the start.
  std::string Bytes() const {
    std::string data;
    char buf[65536];
    for (off_t at = 0; fd_ >= 0;) {
      ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      at += n;
      if (data.size() > static_cast<size_t>(kMaxFileSize)) break;
    }
    return data;
  }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_;
  struct stat id_ = {};
};

// The bytes of the regular file at path, at most kMaxFileSize + 1 of them;
// empty when it cannot be read.
std::string ReadBytes(const std::string& path) { return HeldFile(path).Bytes(); }

FileContent ReadPlistFile(const std::string& path) {
  struct stat ls;
  if (lstat(path.c_str(), &ls) != 0) {
    if (errno == ENOENT) {
      FileContent c;
      c.target = path;
      return c;
    }
    return Unreadable(ErrnoText(errno));
  }
  std::string target = path;
  if (S_ISLNK(ls.st_mode)) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) {
      return Unreadable(errno == ENOENT ? "it is a symbolic link to nothing" : ErrnoText(errno));
    }
    target = real;
    free(real);
  }
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Unreadable(ErrnoText(errno));
  struct stat st;
  std::string data;
  std::string failure;
  if (fstat(fd, &st) != 0) {
    failure = ErrnoText(errno);
  } else if (S_ISDIR(st.st_mode)) {
    failure = "it is a folder";
  } else if (!S_ISREG(st.st_mode)) {
    failure = "it is not a regular file";
  } else if (st.st_size > kMaxFileSize) {
    failure = kTooLarge;
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = ErrnoText(errno);
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > static_cast<size_t>(kMaxFileSize)) {
        failure = kTooLarge;
        break;
      }
    }
  }
  close(fd);
  if (!failure.empty()) return Unreadable(failure);
  if (data.empty()) return Unreadable("it is empty");
  std::string reason;
  PlistPtr owned(ParsePlistBytes(data, &reason));
  plist_t root = owned.get();
  if (!root) return Unreadable(reason);
  if (plist_get_node_type(root) != PLIST_DICT) return Unreadable("its root is not a dictionary");
  FileContent c;
  c.state = FileState::kRead;
  c.dict = std::move(owned);
  c.binary = plist_is_binary(data.data(), static_cast<uint32_t>(data.size())) != 0;
  c.mode = st.st_mode & 07777;
  c.target = target;
  c.id = st;
  c.bytes = std::move(data);
  return c;
}

// Swaps the files at a and b in one step.
bool Exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes folder with mode 0700 when it is missing. False with *error set
// when it is missing and cannot be made.
bool MakeFolder(const std::string& folder, std::string* error) {
  if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
  *error = ErrnoText(errno);
  return false;
}

void SyncFolder(const std::string& folder) {
  int fd = OpenRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes bytes to a new temporary file beside target with the given
// permission bits, flushed to disk. Returns its path, or empty with *error
// set.
std::string WriteTemporary(const std::string& target, const std::string& bytes, mode_t mode,
                           std::string* error) {
  std::string tmp = DirName(target) + "/." + BaseName(target) + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText(errno);
    return "";
  }
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    *error = ErrnoText(saved);
    return "";
  }
  return tmp;
}

// Moves tmp onto target only while target does not exist. False with
// errno EEXIST when it appeared meanwhile.
bool RenameNoReplace(const std::string& tmp, const std::string& target) {
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails the same way.
  if (link(tmp.c_str(), target.c_str()) != 0) return false;
  unlink(tmp.c_str());
  return true;
}

std::string Serialize(plist_t dict, bool binary) {
  char* out = nullptr;
  uint32_t length = 0;
  if (binary) plist_to_bin(dict, &out, &length);
  else plist_to_xml(dict, &out, &length);
  std::string bytes = out ? std::string(out, length) : std::string();
  if (out) {
    if (binary) plist_to_bin_free(out);
    else plist_to_xml_free(out);
  }
  return bytes;
}

// The bytes of dict in the given format, checked by reading them back.
// Empty with *error set when they cannot be made or do not read back as the
// same dictionary.
std::string Encode(plist_t dict, bool binary, std::string* error) {
  std::string bytes = Serialize(dict, binary);
  if (bytes.empty()) {
    *error = "the property list could not be encoded";
    return "";
  }
  std::string reason;
  PlistPtr back(ParsePlistBytes(bytes, &reason));
  if (!back) {
    *error = "its new content would not be readable: " + reason;
    return "";
  }
  if (!SameValue(back.get(), dict)) {
    *error = "its new content would not read back as written";
    return "";
  }
  return bytes;
}

// Applies to current what another program changed from base to theirs:
// keys it added or changed are set. Keys missing from theirs are kept, as
// theirs may rest on an older version than base rather than remove them.
// The keys set are recorded in *changed when it is given.
void ApplyChanges(plist_t current, plist_t base, plist_t theirs,
                  std::map<std::string, PlistPtr>* changed = nullptr) {
  std::unordered_map<std::string, plist_t> before;
  ForEachDictEntry(base, [&](const char* key, plist_t item) { before.emplace(key, item); });
  ForEachDictEntry(theirs, [&](const char* key, plist_t item) {
    auto old = before.find(key);
    if (old == before.end() || !SameValue(old->second, item)) {
      plist_dict_set_item(current, key, CopyNode(item));
      if (changed) (*changed)[key] = PlistPtr(CopyNode(item));
    }
  });
}

// The domain's file: <UserLibrary>/Preferences/<domain>.plist; empty when
// no reference can be formed.
std::string DomainPath(const std::string& domain) {
  FolderItemPtr library = SpecialFolder::UserLibrary();
  if (!library) return "";
  FolderItemPtr folder = library->Child("Preferences");
  if (!folder) return "";
  FolderItemPtr file = folder->Child(domain + ".plist");
  return file ? file->UnixpathMBS() : "";
}

}  // namespace

struct CFPreferencesMBS::Domain {
  std::string name;
  PlistPtr memory;
  std::map<std::string, PlistPtr> pending;  // an empty pointer removes the key

  void ApplyPending(plist_t dict) const {
    for (const auto& [key, value] : pending) {
      if (value) {
        plist_dict_set_item(dict, key.c_str(), CopyNode(value.get()));
      } else if (plist_dict_get_item(dict, key.c_str())) {
        plist_dict_remove_item(dict, key.c_str());
      }
    }
  }
};

CFPreferencesMBS::CFPreferencesMBS() = default;
CFPreferencesMBS::~CFPreferencesMBS() = default;

std::shared_ptr<CFStringMBS> CFPreferencesMBS::kCFPreferencesCurrentUser() const {
  return NewCFStringMBS(kCurrentUser);
}

std::shared_ptr<CFStringMBS> CFPreferencesMBS::kCFPreferencesAnyHost() const {
  return NewCFStringMBS(kAnyHost);
}

CFPreferencesMBS::Domain& CFPreferencesMBS::Use(const std::string& application_id) {
  auto it = domains_.find(application_id);
  if (it != domains_.end()) return *it->second;
  auto domain = std::make_unique<Domain>();
  domain->name = application_id;
  Domain& d = *domain;
  domains_.emplace(application_id, std::move(domain));
  LoadFromFile(d);
  return d;
}

void CFPreferencesMBS::ReportUnreadable(const std::string& path, const std::string& reason) {
  if (!reported_.insert(path).second) return;
  System::DebugLog("The preferences file " + path + " could not be read (" + reason +
                   "); it is left untouched and its settings are not used.");
}

void CFPreferencesMBS::ClearReport(const std::string& path) { reported_.erase(path); }

// Loads memory from the file, with the pending keys on top. The file is
// taken as empty when it is missing or cannot be read.
void CFPreferencesMBS::LoadFromFile(Domain& d) {
  PlistPtr dict(plist_new_dict());
  std::string path = DomainPath(d.name);
  if (!path.empty()) {
    FileContent c = ReadPlistFile(path);
    if (c.state == FileState::kUnreadable) {
      ReportUnreadable(path, c.reason);
    } else {
      ClearReport(path);
      if (c.state == FileState::kRead) dict = std::move(c.dict);
    }
  }
  d.ApplyPending(dict.get());
  d.memory = std::move(dict);
}

void CFPreferencesMBS::ReportWriteFailure(const std::string& path, const std::string& error) {
  auto [it, added] = write_failures_.emplace(path, error);
  if (!added && it->second == error) return;
  it->second = error;
  System::DebugLog("The preferences file " + path + " could not be written (" + error + ").");
}

// Writes the pending keys into the file as it is now. True when they are
// written; false (keys still pending) when the file cannot be read or
// written.
//
// The new file replaces the old one by an exchange, so that what was in
// place is never lost. Right before it, the file is compared with the
// version merged; right after it, the file swapped out is. When another
// program's file came in meanwhile, it is exchanged back at once, what it
// added or changed is applied to ours, and the write starts again from it.
// A new file is only ever created where none exists.
bool CFPreferencesMBS::WritePending(Domain& d) {
  std::string path = DomainPath(d.name);
  if (path.empty()) return false;
  FileContent c = ReadPlistFile(path);
  const std::string target = c.target;
  std::string expected;  // the bytes of the file the exchange must swap out
  PlistPtr current;      // what we write
  auto start_from = [&](FileContent& content) {
    current = content.state == FileState::kRead ? std::move(content.dict) : PlistPtr(plist_new_dict());
    expected = std::move(content.bytes);
  };
  // What another program changed in a file that is no longer in place,
  // until an exchange of ours puts it there.
  std::map<std::string, PlistPtr> carried;
  // Applies to current what another program changed against the version
  // whose bytes are replaced.
  auto merge = [&](const std::string& replaced, plist_t theirs,
                   std::map<std::string, PlistPtr>* changed) {
    std::string reason;
    PlistPtr base(ParsePlistBytes(replaced, &reason));
    if (!base) base.reset(plist_new_dict());
    ApplyChanges(current.get(), base.get(), theirs, changed);
  };
  if (c.state != FileState::kUnreadable) start_from(c);
  // Ends a write that fails with another program's changes still to be put
  // in place: they stay pending with ours.
  auto carry = [&] {
    for (auto& [key, value] : carried)
      if (!d.pending.count(key)) d.pending[key] = std::move(value);
    carried.clear();
  };
  // Ends a write whose file is in place.
  auto written = [&] {
    SyncFolder(DirName(target));
    d.pending.clear();
    write_failures_.erase(path);
    return true;
  };
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (c.state == FileState::kUnreadable) {
      ReportUnreadable(path, c.reason);
      carry();
      return false;
    }
    ClearReport(path);
    d.ApplyPending(current.get());
    std::string error;
    std::string bytes = Encode(current.get(), c.binary, &error);
    if (error.empty() && c.state == FileState::kMissing) {
      std::string folder = DirName(target);
      MakeFolder(DirName(folder), &error);  // Library; a failure shows below
      error.clear();
      MakeFolder(folder, &error);
    }
    std::string tmp;
    if (error.empty()) tmp = WriteTemporary(target, bytes, c.mode, &error);
    if (!error.empty()) {
      ReportWriteFailure(path, error);
      carry();
      return false;
    }
    if (before_replace_) before_replace_(target);
    if (c.state == FileState::kMissing) {
      if (RenameNoReplace(tmp, target)) {
        return written();
      }
      int e = errno;
      unlink(tmp.c_str());
      if (e != EEXIST) {
        ReportWriteFailure(path, ErrnoText(e));
        carry();
        return false;
      }
      c = ReadPlistFile(path);  // another program created it: merge into that
      if (c.state != FileState::kUnreadable) start_from(c);
      continue;
    }
    // The file may have changed while ours was written: merge the change
    // first, so that ours is stale in place for as short a time as can be.
    // The file is held open from here until the exchange has shown what it
    // took out, so that one look at its identity tells whether it is the
    // file merged, right before the exchange and on the file taken out.
    HeldFile merged(target);
    if (merged.Bytes() != expected) {
      unlink(tmp.c_str());
      FileContent now = ReadPlistFile(target);
      if (now.state == FileState::kRead) {
        merge(expected, now.dict.get(), nullptr);
        expected = std::move(now.bytes);
      } else {
        // Gone (then it is made anew) or damaged (then it stays as it is).
        c = ReadPlistFile(path);
        if (c.state != FileState::kUnreadable) start_from(c);
      }
      continue;
    }
    if (!merged.IsAt(target)) {
      unlink(tmp.c_str());  // replaced after the read: the next round merges it
      continue;
    }
    if (!Exchange(tmp, target)) {
      int e = errno;
      if ((e == EINVAL || e == ENOSYS) && rename(tmp.c_str(), target.c_str()) == 0) {
        // A file system that cannot exchange (NFS, for one): the check just
        // above is all there is, as with any plain rename.
        return written();
      }
      unlink(tmp.c_str());
      if (e == ENOENT) {  // the file is gone: start again from nothing
        c = ReadPlistFile(path);
        if (c.state != FileState::kUnreadable) start_from(c);
        continue;
      }
      ReportWriteFailure(path, ErrnoText(e));
      carry();
      return false;
    }
    // tmp now names the file that was in place.
    if (merged.IsAt(tmp)) {
      unlink(tmp.c_str());
      return written();
    }
    // Another program's file came in meanwhile, and ours, which lacks its
    // changes, is in place. Its file goes back in place at once, so that
    // ours is seen for as short a time as can be: it is held open first and
    // read once it is back. Each exchange puts the file at tmp in place and
    // takes out what was there: the file put there before (then all is back
    // in order), or a still newer one of theirs, which goes in place next;
    // nothing that was taken out is dropped before it is known. What their
    // files changed is applied to ours, and the write starts again from the
    // one left in place.
    auto theirs_file = std::make_unique<HeldFile>(tmp);
    std::string held;               // the bytes of their file at tmp
    std::string displaced = bytes;  // what the next exchange should take out
    std::string base = expected;    // the version that `held` changed
    bool restored = false;
    std::string reason;
    for (int round = 0; round < kWriteAttempts && Exchange(tmp, target); ++round) {
      if (theirs_file) {
        held = theirs_file->Bytes();
        theirs_file.reset();
      }
      std::string out = ReadBytes(tmp);
      PlistPtr theirs(ParsePlistBytes(held, &reason));
      if (theirs) merge(base, theirs.get(), nullptr);
      if (out == displaced) {
        restored = true;
        break;
      }
      base = held;
      displaced = std::move(held);
      held = std::move(out);
    }
    if (theirs_file) held = theirs_file->Bytes();  // it could not go back
    carried.clear();
    if (!restored) {
      // The file at tmp is a newer one of theirs that could not be put back
      // (the exchange failed, or the file kept changing). Ours, or an older
      // one of theirs, stays in place; its changes go with ours next time.
      PlistPtr theirs(ParsePlistBytes(held, &reason));
      if (theirs) merge(base, theirs.get(), &carried);
      unlink(tmp.c_str());
      expected = std::move(displaced);  // in place, as far as is known, and merged
      continue;
    }
    unlink(tmp.c_str());  // ours, or an older file of theirs, now merged
    expected = std::move(held);
    if (!PlistPtr(ParsePlistBytes(expected, &reason))) {
      // A damaged file that another program put in place stays there.
      ReportUnreadable(path, reason);
      return false;
    }
  }
  // Out of attempts. Ours is in place; what the file it swapped out changed
  // is kept with our pending keys, to be written with them next time.
  carry();
  ReportWriteFailure(path, "it kept changing while being written");
  return false;
}

std::shared_ptr<CFObjectMBS> CFPreferencesMBS::CopyAppValue(
    const std::shared_ptr<CFStringMBS>& key, const std::shared_ptr<CFStringMBS>& application_id) {
  if (!key || !application_id) return nullptr;
  Domain& d = Use(application_id->str());
  std::string name = key->str();
  if (name.find('\0') != std::string::npos) return nullptr;  // no stored key holds a NUL
  return CFObjectFromNode(plist_dict_get_item(d.memory.get(), name.c_str()));
}

void CFPreferencesMBS::SetAppValue(const std::shared_ptr<CFStringMBS>& key,
                                   const std::shared_ptr<CFObjectMBS>& value,
                                   const std::shared_ptr<CFStringMBS>& application_id) {
  if (!key || !application_id) return;
  Domain& d = Use(application_id->str());
  std::string name = key->str();
  if (name.find('\0') != std::string::npos) return;
  d.pending[name] = value ? PlistPtr(CopyNode(value->Node())) : PlistPtr();
  if (value) {
    plist_dict_set_item(d.memory.get(), name.c_str(), CopyNode(value->Node()));
  } else if (plist_dict_get_item(d.memory.get(), name.c_str())) {
    plist_dict_remove_item(d.memory.get(), name.c_str());
  }
}

bool CFPreferencesMBS::Synchronize(const std::shared_ptr<CFStringMBS>& application_id,
                                   const std::shared_ptr<CFStringMBS>& user,
                                   const std::shared_ptr<CFStringMBS>& host) {
  if (!application_id || !user || !host) return false;
  if (user->str() != kCurrentUser || host->str() != kAnyHost) return false;
  Domain& d = Use(application_id->str());
  bool written = d.pending.empty() || WritePending(d);
  LoadFromFile(d);
  std::string path = DomainPath(d.name);
  return written && !reported_.count(path);
}

}  // namespace platform
