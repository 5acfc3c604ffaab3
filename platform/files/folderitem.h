// References to files and folders by absolute POSIX path. A FolderItem may
// name an item that does not exist; callers test Exists themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/date.h"

namespace platform {

class FolderItem;
// Objects are shared; an empty pointer is "none".
using FolderItemPtr = std::shared_ptr<FolderItem>;

class FolderItem {
 public:
  // A reference to an absolute path, kept without "." parts and without
  // doubled or trailing slashes. None for a path that is not absolute or
  // holds a NUL.
  static FolderItemPtr FromPath(std::string_view absolute_path);

  // Whether the item exists (stat, following links).
  bool Exists() const;
  // Whether the item exists and is a folder.
  bool Directory() const;
  // The containing folder; none at "/".
  FolderItemPtr Parent() const;
  // The item named name inside this folder, whether or not it exists. None
  // for a name that is empty, ".", "..", or holds "/" or a NUL.
  FolderItemPtr Child(std::string_view name) const;
  // The last path part ("/" for the root).
  std::string DisplayName() const;
  // The modification time on the Date scale; none when stat fails.
  DatePtr ModificationDate() const;
  // The absolute POSIX path.
  const std::string& UnixpathMBS() const { return path_; }

  // A saved-location string that GetRelative on Volume(0) reads back as
  // this item: "~dvloc/1/" + 8 hex digits of the CRC-32 of the rest +
  // "/" + the path below the volume, percent-encoded.
  std::string GetSaveInfo() const;
  // The item that a saved-location string of GetSaveInfo names relative to
  // this folder. None for any other text, another version, or a damaged
  // string (bad checksum, bad escape, a NUL, or a part that climbs out).
  FolderItemPtr GetRelative(std::string_view saved) const;

  // Opens the item: an application bundle by starting its executable, an
  // executable file by starting it, detached from the caller. The
  // executable's path is resolved once (links followed) and only that path
  // is checked and started: every folder on it from "/" down, and the
  // program itself, must belong to the current user or root and be
  // writable by no group and no other user, except that a sticky folder
  // (as /tmp) may be writable by others, the entry below it belonging to
  // the user or root. A script's interpreter (named on its "#!" line, and
  // so on for an interpreter that is a script) is checked by the same rule
  // along its path as written, links included; a program that the user
  // cannot read is refused, as its first line cannot be checked. Returns
  // once the program has started or failed to; LastErrorCode tells which.
  // activate asks for the program to come to the front; the programs
  // started here have no windows to bring forward, so it is accepted and
  // not used. Called on the agent's thread, with SIGCHLD not ignored.
  void Launch(bool activate);
  // 0 after a successful Launch; otherwise the error number of its cause:
  // -43 no such item, -10827 no executable (none named, none there once
  // resolved, not a regular file the user may execute), -10826 the
  // program, its interpreter or a folder or link on the way to either
  // belongs to another user or others can write to it (or the program
  // cannot be read), -10810 the start failed (also an interpreter that is
  // not there or a "#!" line the kernel refuses: nothing is started).
  int LastErrorCode() const { return last_error_; }

 private:
  explicit FolderItem(std::string path) : path_(std::move(path)) {}
  std::string path_;
  int last_error_ = 0;
};

// The startup volume, "/", for volume 0; none for any other number.
FolderItemPtr Volume(int index);

// Reads s as a path in the given mode: 0, an absolute POSIX path; 2, a
// "file://" URL of a local item ("file:///..." or "file://localhost/...",
// percent-decoded). None for text that cannot be read so: another host, a
// bad escape, a NUL, a relative path, another mode.
FolderItemPtr GetFolderItem(std::string_view s, int mode);

// Reads a POSIX path, a relative one taken from the working folder. None
// for an empty text, a NUL, a path part longer than 255 bytes or a whole
// path longer than 4095 bytes.
FolderItemPtr PathToFolderItemMBS(std::string_view path);

namespace SpecialFolder {
// The current user's Library folder; none when there is no home.
FolderItemPtr UserLibrary();
// The Applications folder; none when it cannot be had.
FolderItemPtr Applications();
}  // namespace SpecialFolder

}  // namespace platform
