// Reading a preference file, and writing pending keys into it without
// losing what another program writes meanwhile: the file protocol behind
// CFPreferencesMBS (platform/prefstore/cfpreferences.h).
//
// Internal to the platform layer.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <plist/plist.h>

#include "platform/plist/plist_read.h"

namespace platform {


// Keys to set (an empty pointer removes the key).
using KeyChanges = std::map<std::string, PlistPtr>;

// Sets key in dict to a copy of value, or removes it when value is null
// (nothing when it is not there). Any caller in the platform layer.
void SetOrRemoveKey(plist_t dict, const std::string& key, plist_t value);
// SetOrRemoveKey for each of keys, in order.
void ApplyKeyChanges(const KeyChanges& keys, plist_t dict);

// The largest preference file read: 4 MiB.
inline constexpr size_t kMaxPrefFileSize = size_t{4} << 20;

// One look at what is at a path, in whole values: what lstat gives for the
// path and, when that is a symbolic link, what stat gives for where it
// leads (each: the errno of the call, or device, inode, size, modification
// and change times to the nanosecond). Two looks differ when anything was
// written, replaced, moved in, re-linked or had its permissions changed in
// between.
struct FileStamp {
  struct Status {
    int error = 0;  // 0: the fields below hold the call's result
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
    bool operator==(const Status& o) const;
  };
  Status path;    // lstat
  Status target;  // stat, when path is a symbolic link
  bool operator==(const FileStamp& o) const = default;
};

// The stamp of what is at path now. Any caller in the platform layer.
FileStamp StampOf(const std::string& path);

// A preference file as read.
struct PrefFile {
  enum State { kRead, kMissing, kUnreadable };
  State state = kMissing;
  PlistPtr dict;       // kRead: the root dictionary
  bool binary = true;  // kRead: the file's format
  mode_t mode = 0600;  // kRead: its permission bits
  std::string reason;  // kUnreadable: why, as the end of a sentence
  std::string target;  // the file a write replaces: path, or where its links lead
  std::string bytes;   // kRead: its bytes
  FileStamp stamp;     // taken before it was read
};

// The bytes of a preference file read before and the dictionary they were
// parsed into (or that dictionary with keys changed that a caller applies
// again): lets a read of the same bytes skip the parse.
struct KnownFile {
  std::string bytes;
  PlistPtr dict;
};

// Reads the preference file at path (following symbolic links), after
// taking its stamp (so a file changed during the read has a stamp that
// differs from the next one taken). kRead with
// its root dictionary; kMissing when nothing is at path; kUnreadable with
// the reason otherwise (a folder, a dangling link, no permission, larger
// than kMaxPrefFileSize, not a property list this layer reads whole, a root
// that is no dictionary). When known holds a dictionary and the file's
// bytes are known's byte for byte, that dictionary is moved out of known
// and given instead of parsing the bytes again. Any caller in the platform
// layer.
PrefFile ReadPrefFile(const std::string& path, KnownFile* known = nullptr);

// The points of a write at which a test can act as another program, in the
// order one round of the write reaches them.
enum class WriteStep {
  // Our new file is written beside the target; the file in place is about
  // to be compared with the one merged.
  kBeforeCheck,
  // The file in place, now held open, has the bytes merged; its identity
  // (at the target and at the path) is about to be checked.
  kBeforeIdentity,
  // Every check passed; the exchange (or the rename, where the file system
  // cannot exchange) comes next.
  kBeforeExchange,
  // The exchange took out a file of another program; the exchange that
  // puts it back comes next (once for each file put back).
  kBeforePutBack,
};

// Test seams; all empty in production.
struct WriteHooks {
  // Called with the step and the target's path at each step above.
  std::function<void(WriteStep, const std::string&)> at;
  // When it gives an errno for kBeforeExchange or kBeforePutBack, that
  // exchange fails with it instead of being made (EINVAL: as on a file
  // system that cannot exchange).
  std::function<int(WriteStep)> exchange_error;
  // Tries, 0.1 ms apart, to take the lock that serialises our own writers
  // (2 s in all); the write fails when it stays taken.
  int lock_tries = 20000;
};

struct WriteResult {
  enum Kind { kWritten, kUnreadable, kFailed };
  Kind kind = kFailed;
  // kUnreadable: why the file cannot be read; kFailed: why it could not be
  // written (both as the end of a sentence).
  std::string reason;
  // kUnreadable and kFailed: what another program changed in a file that
  // this write took out and could not put back in place; those changes
  // are to be written with ours next time.
  KeyChanges carried;
  // kWritten: the bytes put in place and the dictionary they read back as
  // (a read of the file that finds these bytes may take it as its own).
  KnownFile written;
};

// Writes pending into the preference file at path, as the file is at that
// moment: reads it (nothing is written to a file that cannot be read),
// applies the pending keys, checks that the new bytes read back as the same
// dictionary (in the file's format; a new file is binary, mode 0600, with
// missing folders above it made with mode 0700), writes them to a
// temporary file beside the target and exchanges it with the file in
// place, which must be the one merged, at the target and at path. What
// another program puts in place meanwhile is merged, and a file of theirs
// that an exchange takes out is put back before anything is dropped. Our
// own writers take an advisory lock beside path for the whole write.
//
// kWritten when the file at path holds the pending keys (then the folder
// is flushed to disk too); kUnreadable when the file cannot be read (it is
// left as it is); kFailed when the write could not be made or finished (the
// lock stayed taken, a new file could not be made, an exchange failed, or
// the file kept changing for 100 rounds), with the keys to be written again.
// The write's first read takes known's dictionary when the file still has
// known's bytes (known: the file as last loaded, its dictionary with any of
// the pending keys applied; it is moved out then).
// Called by CFPreferencesMBS only; hooks are for tests.
WriteResult WritePendingKeys(const std::string& path, const KeyChanges& pending,
                             const WriteHooks& hooks, KnownFile* known = nullptr);

}  // namespace platform
