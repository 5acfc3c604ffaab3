// The preferences store of application domains for the current user and
// any host, on property-list files:
// $HOME/Library/Preferences/<domain>.plist (through SpecialFolder.UserLibrary).
//
// Each handle keeps every domain it has touched in memory, loaded from the
// file at first use. CopyAppValue answers from memory, so what another
// program writes to the file is seen only after Synchronize. SetAppValue
// changes memory and marks the key pending. Synchronize writes the pending
// keys into the file as it is at that moment and then loads memory from the
// file again.
//
// A file that cannot be read (not a property list, empty, cut off, a root
// that is no dictionary, a folder, a dangling symbolic link, no permission,
// larger than 4 MiB, past a bound of platform/plist/plist_read.h) reads as an
// empty domain and is never written: pending keys stay pending
// and readable in memory until the file can be read again or is gone. The
// debug log says once that it could not be read, and again only after the
// file has changed (LogOnceUntilFileChanges).
//
// A handle is used from one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/plist/cf.h"
#include "platform/files/folderitem.h"
#include "platform/prefstore/pref_write.h"

namespace platform {

// The file of a preference domain: <UserLibrary>/Preferences/<domain>.plist;
// none when no reference can be formed. Any caller.
FolderItemPtr PreferenceFile(const std::string& domain);

class CFPreferencesMBS {
 public:
  CFPreferencesMBS();
  ~CFPreferencesMBS();
  CFPreferencesMBS(const CFPreferencesMBS&) = delete;
  CFPreferencesMBS& operator=(const CFPreferencesMBS&) = delete;

  // The value stored under key in the domain application_id, as a new value
  // of the matching subclass with its strings whole; none when the key holds
  // no value, or when key or application_id is none.
  std::shared_ptr<CFObjectMBS> CopyAppValue(const std::shared_ptr<CFStringMBS>& key,
                                            const std::shared_ptr<CFStringMBS>& application_id);

  // Stores value under key in memory and marks the key pending; none as the
  // value removes the key. Nothing is written before Synchronize. Does
  // nothing when key or application_id is none, or when key holds a NUL
  // character (which no stored key may hold).
  void SetAppValue(const std::shared_ptr<CFStringMBS>& key,
                   const std::shared_ptr<CFObjectMBS>& value,
                   const std::shared_ptr<CFStringMBS>& application_id);

  // With keys pending: reads the file again, applies only the pending keys
  // and writes the whole dictionary back atomically (temporary file in the
  // same folder, fsync, then an exchange with the file, which is merged
  // again when another program replaced it meanwhile; a new file never
  // replaces one that appeared meanwhile; our own stores serialise their
  // writes by a lock file ".<domain>.plist.lock" beside it), after checking
  // that the new bytes read back as the same dictionary, keeping the file's
  // format (binary or XML) and permission bits; a new file is binary with
  // mode 0600, and missing Library and Preferences folders are made with
  // mode 0700 (see platform/prefstore/pref_write.h). Then, in every
  // case, loads memory from the file again (pending keys that could not be
  // written stay on top; a file that holds the bytes just written, or with
  // nothing pending the bytes last loaded, is not parsed again). True when nothing is left pending and the file
  // was read (or is missing); false otherwise, and for any user other than
  // kCFPreferencesCurrentUser or host other than kCFPreferencesAnyHost, in
  // which case nothing is done.
  bool Synchronize(const std::shared_ptr<CFStringMBS>& application_id,
                   const std::shared_ptr<CFStringMBS>& user,
                   const std::shared_ptr<CFStringMBS>& host);

  // Writes line to the debug log unless the same line was logged since the
  // domain's file last changed: a line about what memory holds, logged again
  // only once memory has been loaded from the file after it changed. The
  // file has changed when a load finds a stamp (FileStamp in
  // platform/prefstore/pref_write.h: whole status values of the path and of
  // where its link leads, or the errors of looking) unequal to the previous
  // load's; rewritten with the same bytes is a change, and so is a
  // file that appears, goes or cannot be looked at any more. Does nothing when
  // application_id is none; logs every time when the domain has no file
  // path. Called on the handle's thread.
  void LogOnceUntilFileChanges(const std::shared_ptr<CFStringMBS>& application_id,
                               const std::string& line);

  // Test seam: the hooks of every later write (platform/prefstore/pref_write.h), so
  // that a test can act as another program at each step of it.
  void SetWriteHooksForTesting(WriteHooks hooks) { write_hooks_ = std::move(hooks); }

  // The current-user and any-host constants: new strings
  // "kCFPreferencesCurrentUser" and "kCFPreferencesAnyHost".
  std::shared_ptr<CFStringMBS> kCFPreferencesCurrentUser() const;
  std::shared_ptr<CFStringMBS> kCFPreferencesAnyHost() const;

 private:
  struct Domain;
  Domain& Use(const std::string& application_id);
  bool LoadFromFile(Domain& domain, KnownFile* known = nullptr);
  bool WritePending(Domain& domain, KnownFile* written);
  void ReportUnreadable(const std::string& path, const std::string& reason);
  void ReportWriteFailure(const std::string& path, const std::string& error);
  // The file at path was just looked at with this stamp: when it differs
  // from the last one, every line is due to be logged again.
  void NoteStamp(const std::string& path, const FileStamp& stamp);
  // Logs line unless it was logged since the file at path last changed.
  void LogOnce(const std::string& path, const std::string& line);

  // The lines logged about one file since it last changed.
  struct FileLog {
    FileStamp stamp;
    std::set<std::string> lines;
  };

  std::map<std::string, std::unique_ptr<Domain>> domains_;
  std::map<std::string, FileLog> file_logs_;  // by path
  std::map<std::string, std::string> write_failures_;  // logged, until a write succeeds
  WriteHooks write_hooks_;
};

}  // namespace platform
