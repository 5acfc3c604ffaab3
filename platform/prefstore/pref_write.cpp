#include "platform/prefstore/pref_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "platform/base/file_read.h"
#include "platform/plist/plist_read.h"
#include "platform/plist/plist_write.h"

namespace platform {
namespace {

constexpr int kWriteRounds = 100;

std::string ErrnoText(int e) {
  std::string text = strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

PrefFile Unreadable(std::string reason) {
  PrefFile f;
  f.state = PrefFile::kUnreadable;
  f.reason = std::move(reason);
  return f;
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

// A file held open, so that its identity stays its own while it is held (an
// inode number is not reused while the file is open): the regular file
// that was at a path when it was opened.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : fd_(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {
    if (fd_ >= 0 && (fstat(fd_, &id_) != 0 || !S_ISREG(id_.st_mode))) Close();
  }
  ~HeldFile() { Close(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Whether path (following every link on the way) names this very file
  // now. One system call.
  bool IsAt(const std::string& path) const {
    struct stat st;
    return fd_ >= 0 && stat(path.c_str(), &st) == 0 && st.st_dev == id_.st_dev &&
           st.st_ino == id_.st_ino;
  }

  // Its bytes, read from the start (at most kMaxPrefFileSize + 1 of them;
  // empty when it cannot be read).
  std::string Bytes() const {
    std::string data;
    int error = 0;
    if (fd_ < 0 || ReadBounded(fd_, kMaxPrefFileSize, &data, &error) == BoundedRead::kError)
      data.clear();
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

// Makes folder with mode 0700 when it is missing. False when it is missing
// and cannot be made.
bool MakeFolder(const std::string& folder) {
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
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

// The advisory lock that serialises the writes of our own stores to one
// preference file, on every file system: an exclusive flock on a file
// beside it, ".<name>.lock" (kept: removing a lock file races with its
// next user).
class WriterLock {
 public:
  WriterLock(const std::string& path, int tries) {
    std::string lock = DirName(path) + "/." + BaseName(path) + ".lock";
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    fd_ = OpenRetry(lock.c_str(), flags, 0600);
    if (fd_ < 0 && errno == ENOENT) {  // no folder yet: make Library and Preferences
      std::string folder = DirName(path);
      MakeFolder(DirName(folder));  // a failure shows below
      MakeFolder(folder);
      fd_ = OpenRetry(lock.c_str(), flags, 0600);
    }
    if (fd_ < 0) {
      error_ = ErrnoText(errno);
      return;
    }
    for (int i = 0; i < tries; ++i) {
      if (i > 0) {
        struct timespec pause = {0, 100000};
        nanosleep(&pause, nullptr);
      }
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
    }
    error_ = errno == EWOULDBLOCK ? "another writer kept it locked" : ErrnoText(errno);
    close(fd_);
    fd_ = -1;
  }
  ~WriterLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Empty when the lock is held; why not otherwise.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// The value as the XML form holds it: node written as XML and read back
// (a new node; none when that fails).
PlistPtr AsXmlHolds(plist_t node) {
  PlistPtr array(plist_new_array());
  plist_array_append_item(array.get(), plist_copy(node));
  std::string xml = WriteXmlPlist(array.get());
  if (xml.empty()) return nullptr;
  std::string reason;
  PlistPtr back(ParsePlistBytes(xml, &reason));
  plist_t item = back && plist_get_node_type(back.get()) == PLIST_ARRAY
                     ? plist_array_get_item(back.get(), 0)
                     : nullptr;
  return item ? PlistPtr(plist_copy(item)) : nullptr;
}

// A NaN, or a date with a fraction of a second, made what XML holds; none
// for any other value. A date that the XML form does not hold (a year
// outside 0 to 9999, or not finite) is left as it is, for the writer to
// refuse rather than change it.
PlistPtr XmlForm(plist_t node) {
  plist_type type = plist_get_node_type(node);
  if (type == PLIST_REAL) {
    double value = 0;
    plist_get_real_val(node, &value);
    if (!std::isnan(value)) return nullptr;
  } else if (type != PLIST_DATE) {
    return nullptr;
  }
  PlistPtr held = AsXmlHolds(node);
  if (!held || SameValue(held.get(), node)) return nullptr;
  if (type == PLIST_DATE && (plist_get_node_type(held.get()) != PLIST_DATE ||
                            !(std::fabs(DateSeconds(held.get()) - DateSeconds(node)) < 1)))
    return nullptr;
  return held;
}

// XML cannot hold a NaN's sign and payload, nor a date's fraction of a
// second (the XML writer writes "nan" and whole seconds, as libplist 2.2
// does, and libplist reads them so):
// such values become what the XML form holds, so that they never block a
// write. Depth is bounded by the checks of platform/plist/plist_read.h.
void NormaliseForXml(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_ARRAY:
      for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (PlistPtr held = XmlForm(item)) plist_array_set_item(node, held.release(), i);
        else NormaliseForXml(item);
      }
      break;
    case PLIST_DICT: {
      std::vector<std::pair<std::string, PlistPtr>> replaced;
      ForEachDictEntry(node, [&](const char* key, plist_t item) {
        if (PlistPtr held = XmlForm(item)) replaced.emplace_back(key, std::move(held));
        else NormaliseForXml(item);
      });
      for (auto& [key, held] : replaced) plist_dict_set_item(node, key.c_str(), held.release());
      break;
    }
    default:
      break;
  }
}

// Both forms come from this layer's writers, whose cost grows linearly
// (libplist's binary writer is quadratic where values share its hash
// buckets; its XML writer indents each level by one more tab, so that deep
// nesting multiplies a file's size). An XML file whose indented form would
// be larger than the reader takes (deep or many small elements, which
// line breaks and tabs outgrow) is written without whitespace between
// elements. Empty with *why set when the form cannot hold dict.
std::string Serialize(plist_t dict, bool binary, std::string* why) {
  if (binary) return WriteBinaryPlist(dict, why);
  std::string bytes = WriteXmlPlist(dict, XmlLayout::kIndented, why);
  if (bytes.size() > kMaxPrefFileSize) bytes = WriteXmlPlist(dict, XmlLayout::kCompact, why);
  return bytes;
}

// The bytes of dict in the given format, checked by reading them back.
// Empty with *error set when they cannot be made or do not read back as the
// same dictionary, with what they read back as in *back. For XML, dict is
// first made what XML holds.
std::string Encode(plist_t dict, bool binary, std::string* error, PlistPtr* back) {
  if (!binary) NormaliseForXml(dict);
  std::string why;
  std::string bytes = Serialize(dict, binary, &why);
  if (bytes.empty()) {
    *error = why.empty() ? "the property list could not be encoded"
                         : std::string("its new content cannot be written in the ") +
                               (binary ? "binary" : "XML") + " form: " + why;
    return "";
  }
  std::string reason;
  back->reset(ParsePlistBytes(bytes, &reason));
  if (!*back) {
    *error = "its new content would not be readable: " + reason;
    return "";
  }
  if (!SameValue(back->get(), dict)) {
    *error = "its new content would not read back as written";
    return "";
  }
  return bytes;
}

// Applies to current what another program changed from base to theirs:
// keys it added or changed are set. Keys missing from theirs are kept, as
// theirs may rest on an older version than base rather than remove them.
// The keys set are recorded in *changed when it is given.
void ApplyChanges(plist_t current, plist_t base, plist_t theirs, KeyChanges* changed) {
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

// One write, as a sequence of rounds. The state:
//   target_   the file the exchange replaces (path, or where its links lead)
//   base_     the bytes of the file current_ was merged from: the file the
//             exchange must take out
//   current_  what we write: that file, with what other programs changed
//             since and our pending keys on top
//   carried_  what another program changed in a file this write took out
//             and could not put back; applied to current_ whenever it is
//             made anew, and handed back when the write fails
// Each round composes our file, checks that the file in place is base_ at
// target_ and at path, exchanges, and verifies what came out. A round that
// meets a change ends by merging it (the next round composes again) or by
// starting over from a fresh read.
class Writer {
 public:
  Writer(const std::string& path, const KeyChanges& pending, const WriteHooks& hooks,
         KnownFile* known)
      : path_(path), pending_(pending), hooks_(hooks), known_(known) {}

  WriteResult Run() {
    WriterLock lock(path_, hooks_.lock_tries);
    if (!lock.error().empty()) return Fail(lock.error());
    if (!StartOver()) return Unreadable(reason_);
    for (int round = 0; round < kWriteRounds; ++round) {
      switch (Round()) {
        case Outcome::kWritten:
          SyncFolder(DirName(target_));
          return WriteResult{WriteResult::kWritten, "", {}, std::move(written_)};
        case Outcome::kUnreadable:
          return Unreadable(reason_);
        case Outcome::kFailed:
          return Fail(reason_);
        case Outcome::kAgain:
          break;
      }
    }
    // Out of rounds: what a file taken out changed goes with ours next time.
    return Fail("it kept changing while being written");
  }

 private:
  enum class Outcome { kWritten, kAgain, kUnreadable, kFailed };

  void At(WriteStep step) {
    if (hooks_.at) hooks_.at(step, target_);
  }

  WriteResult Fail(std::string reason) {
    return WriteResult{WriteResult::kFailed, std::move(reason), std::move(carried_), {}};
  }
  WriteResult Unreadable(std::string reason) {
    return WriteResult{WriteResult::kUnreadable, std::move(reason), std::move(carried_), {}};
  }

  // Reads the file at path afresh and makes it the base: false (reason_
  // set) when it cannot be read. The first read may take the caller's
  // known file (its dictionary has pending keys at most, which every
  // round applies anyway).
  bool StartOver() {
    PrefFile file = ReadPrefFile(path_, known_);
    known_ = nullptr;
    if (file.state == PrefFile::kUnreadable) {
      reason_ = file.reason;
      return false;
    }
    exists_ = file.state == PrefFile::kRead;
    binary_ = file.binary;
    mode_ = file.mode;
    target_ = file.target;
    base_ = std::move(file.bytes);
    current_ = exists_ ? std::move(file.dict) : PlistPtr(plist_new_dict());
    ApplyKeyChanges(carried_, current_.get());
    return true;
  }

  Outcome Again() { return Outcome::kAgain; }
  Outcome AgainFromScratch() {
    if (StartOver()) return Outcome::kAgain;
    return Outcome::kUnreadable;
  }
  Outcome Failed(std::string reason) {
    reason_ = std::move(reason);
    return Outcome::kFailed;
  }

  // Merges into current_ what another program changed from base_ to
  // theirs, and makes theirs the base.
  void MergeNewer(const std::string& theirs_bytes, plist_t theirs) {
    ApplyChanges(current_.get(), ParsedOrEmpty(base_).get(), theirs, nullptr);
    base_ = theirs_bytes;
  }

  Outcome Round() {
    // Compose: our pending keys on what is merged, checked, beside the target.
    ApplyKeyChanges(pending_, current_.get());
    std::string error;
    written_.bytes = Encode(current_.get(), binary_, &error, &written_.dict);
    if (!error.empty()) return Failed(error);
    const std::string& bytes = written_.bytes;
    std::string tmp = WriteTemporary(target_, bytes, mode_, &error);
    if (!error.empty()) return Failed(error);
    At(WriteStep::kBeforeCheck);
    if (!exists_) return Create(tmp);

    // Check: the file in place is the one merged. It is held open from here
    // until the exchange has shown what it took out, so that one look at its
    // identity tells whether it is the file merged.
    HeldFile merged(target_);
    std::string now = merged.Bytes();
    if (now != base_) {
      unlink(tmp.c_str());
      std::string reason;
      PlistPtr theirs(ParsePlistBytes(now, &reason));
      if (!theirs || plist_get_node_type(theirs.get()) != PLIST_DICT || !merged.IsAt(path_))
        return AgainFromScratch();  // gone, damaged, or no longer at path: read it again
      MergeNewer(now, theirs.get());
      return Again();
    }
    At(WriteStep::kBeforeIdentity);
    if (!merged.IsAt(target_)) {
      unlink(tmp.c_str());  // replaced after it was read: the next round merges it
      return Again();
    }
    if (target_ != path_ && !merged.IsAt(path_)) {
      unlink(tmp.c_str());  // path leads elsewhere now (its link was replaced)
      return AgainFromScratch();
    }
    At(WriteStep::kBeforeExchange);
    return Exchange(tmp, bytes, merged);
  }

  // A new file: put in place only where none exists.
  Outcome Create(const std::string& tmp) {
    if (RenameNoReplace(tmp, target_)) return PathLeadsToTarget() ? Outcome::kWritten : AgainFromScratch();
    int e = errno;
    unlink(tmp.c_str());
    if (e != EEXIST) return Failed(ErrnoText(e));
    return AgainFromScratch();  // another program made it: merge into that
  }

  // Whether path still leads to the file at target_ (a write that went into
  // a file that path no longer names is lost).
  bool PathLeadsToTarget() const {
    if (target_ == path_) return true;
    struct stat a, b;
    return stat(path_.c_str(), &a) == 0 && stat(target_.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  int ExchangeFiles(WriteStep step, const std::string& a, const std::string& b) {
    if (hooks_.exchange_error) {
      if (int e = hooks_.exchange_error(step)) return e;
    }
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  }

  // Exchange: ours goes in place; tmp then names the file taken out.
  Outcome Exchange(const std::string& tmp, const std::string& bytes, const HeldFile& merged) {
    int e = ExchangeFiles(WriteStep::kBeforeExchange, tmp, target_);
    if (e == EINVAL || e == ENOSYS) {
      // A file system that cannot exchange (NFS, for one): a plain rename
      // after the checks above. Our own writers are kept out by the lock.
      if (rename(tmp.c_str(), target_.c_str()) == 0)
        return PathLeadsToTarget() ? Outcome::kWritten : AgainFromScratch();
      e = errno;
    }
    if (e != 0) {
      unlink(tmp.c_str());
      if (e == ENOENT) return AgainFromScratch();  // the file is gone: start from nothing
      return Failed(ErrnoText(e));
    }
    if (merged.IsAt(tmp)) {  // what came out is the file merged
      unlink(tmp.c_str());
      return PathLeadsToTarget() ? Outcome::kWritten : AgainFromScratch();
    }
    return PutBack(tmp, bytes);
  }

  // Another program's file came in just before the exchange, and ours,
  // which lacks its changes, is in place. Its file goes back in place at
  // once, so that ours is seen for as short a time as can be: it is held
  // open first and read once it is back. Each exchange puts the file at
  // tmp in place and takes out what was there: the file put there before
  // (then all is back in order), or a still newer one of theirs, which goes
  // in place next; nothing that was taken out is dropped before it is
  // known. What their files changed is merged into ours, and the next
  // round starts from the one left in place.
  Outcome PutBack(const std::string& tmp, const std::string& ours) {
    auto theirs_file = std::make_unique<HeldFile>(tmp);
    std::string held;              // the bytes of their file at tmp
    std::string displaced = ours;  // what the next exchange should take out
    bool restored = false;
    std::string reason;
    for (int i = 0; i < kWriteRounds; ++i) {
      At(WriteStep::kBeforePutBack);
      if (ExchangeFiles(WriteStep::kBeforePutBack, tmp, target_) != 0) break;
      if (theirs_file) {
        held = theirs_file->Bytes();
        theirs_file.reset();
      }
      HeldFile out_file(tmp);
      std::string out = out_file.Bytes();
      PlistPtr theirs(ParsePlistBytes(held, &reason));
      if (theirs) MergeNewer(held, theirs.get());
      if (out == displaced) {
        restored = true;
        break;
      }
      displaced = std::move(held);
      held = std::move(out);
    }
    if (theirs_file) held = theirs_file->Bytes();  // it could not go back
    if (!restored) {
      // The file at tmp is a newer one of theirs that could not be put back
      // (the exchange failed, or the file kept changing). Ours, or an older
      // one of theirs, stays in place; its changes go with ours.
      PlistPtr theirs(ParsePlistBytes(held, &reason));
      if (theirs) ApplyChanges(current_.get(), ParsedOrEmpty(base_).get(), theirs.get(), &carried_);
      unlink(tmp.c_str());
      base_ = std::move(displaced);  // in place, as far as is known, and merged
      return Again();
    }
    unlink(tmp.c_str());  // ours, or an older file of theirs, now merged
    if (!PlistPtr(ParsePlistBytes(base_, &reason))) {
      reason_ = reason;  // a damaged file that another program put in place stays there
      return Outcome::kUnreadable;
    }
    return Again();
  }

  static PlistPtr ParsedOrEmpty(const std::string& bytes) {
    std::string reason;
    PlistPtr p(ParsePlistBytes(bytes, &reason));
    return p ? std::move(p) : PlistPtr(plist_new_dict());
  }

  const std::string path_;
  const KeyChanges& pending_;
  const WriteHooks& hooks_;
  KnownFile* known_;
  KnownFile written_;  // the bytes of the last round and their read-back
  std::string target_;
  bool exists_ = false;
  bool binary_ = true;
  mode_t mode_ = 0600;
  std::string base_;
  PlistPtr current_;
  KeyChanges carried_;
  std::string reason_;
};

}  // namespace

void SetOrRemoveKey(plist_t dict, const std::string& key, plist_t value) {
  if (value) plist_dict_set_item(dict, key.c_str(), CopyNode(value));
  else if (plist_dict_get_item(dict, key.c_str())) plist_dict_remove_item(dict, key.c_str());
}

void ApplyKeyChanges(const KeyChanges& keys, plist_t dict) {
  for (const auto& [key, value] : keys) SetOrRemoveKey(dict, key, value.get());
}

bool FileStamp::Status::operator==(const Status& o) const {
  return error == o.error && dev == o.dev && ino == o.ino && size == o.size && mode == o.mode &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

namespace {

FileStamp::Status StatusOf(int result, const struct stat& st) {
  FileStamp::Status s;
  if (result != 0) {
    s.error = errno;
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mode = st.st_mode;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

// ReadPrefFile's reading, with at_path what lstat gave for path.
PrefFile ReadAt(const std::string& path, const FileStamp::Status& at_path, KnownFile* known) {
  if (at_path.error != 0) {
    if (at_path.error == ENOENT) {
      PrefFile f;
      f.target = path;
      return f;
    }
    return Unreadable(ErrnoText(at_path.error));
  }
  std::string target = path;
  if (S_ISLNK(at_path.mode)) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) {
      return Unreadable(errno == ENOENT ? "it is a symbolic link to nothing" : ErrnoText(errno));
    }
    target = real;
    free(real);
  }
  std::string data;
  int error = 0;
  mode_t mode = 0;
  switch (ReadRegularFileBounded(path, kMaxPrefFileSize, &data, &error, &mode)) {
    case BoundedRead::kRead:
      break;
    case BoundedRead::kTooLarge:
      return Unreadable("it is larger than 4 MiB");
    case BoundedRead::kError:
      if (S_ISDIR(mode)) return Unreadable("it is a folder");
      if (mode != 0 && !S_ISREG(mode)) return Unreadable("it is not a regular file");
      return Unreadable(ErrnoText(error));
  }
  if (data.empty()) return Unreadable("it is empty");
  std::string reason;
  PlistPtr root;
  if (known && known->dict && known->bytes == data) root = std::move(known->dict);
  else root.reset(ParsePlistBytes(data, &reason));
  if (!root) return Unreadable(reason);
  if (plist_get_node_type(root.get()) != PLIST_DICT) return Unreadable("its root is not a dictionary");
  PrefFile f;
  f.state = PrefFile::kRead;
  f.dict = std::move(root);
  f.binary = plist_is_binary(data.data(), static_cast<uint32_t>(data.size())) != 0;
  f.mode = mode & 07777;
  f.target = target;
  f.bytes = std::move(data);
  return f;
}

}  // namespace

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st;
  stamp.path = StatusOf(lstat(path.c_str(), &st), st);
  if (stamp.path.error == 0 && S_ISLNK(stamp.path.mode))
    stamp.target = StatusOf(stat(path.c_str(), &st), st);
  return stamp;
}

PrefFile ReadPrefFile(const std::string& path, KnownFile* known) {
  FileStamp stamp = StampOf(path);
  PrefFile f = ReadAt(path, stamp.path, known);
  f.stamp = std::move(stamp);
  return f;
}

WriteResult WritePendingKeys(const std::string& path, const KeyChanges& pending,
                             const WriteHooks& hooks, KnownFile* known) {
  return Writer(path, pending, hooks, known).Run();
}

}  // namespace platform
