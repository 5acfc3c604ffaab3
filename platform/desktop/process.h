// The current user's running processes, and application bundles found by
// bundle identifier.
#pragma once

#include <string>
#include <vector>

#include "platform/files/folderitem.h"

namespace platform {

// Walks the current user's processes in ascending pid order, from the
// current Env's process list. A process that ends while it is examined is
// passed over.
class ProcessMBS {
 public:
  ProcessMBS() = default;
  // Stands on the first process; false when there is none.
  bool GetFirstProcess();
  // Moves to the next process; false when there is none left.
  bool GetNextProcess();
  // The bundle identifier of the process stood on: when its executable lies
  // in an application bundle (<Name>.app/Contents/MacOS/<executable>), the
  // CFBundleIdentifier of that bundle's Contents/Info.plist; else empty.
  std::string BundleID() const;
  // The bundle of the process stood on ("/x/Name.app"), or empty.
  const std::string& BundlePath() const { return bundle_path_; }

 private:
  bool StandOnNextFrom(size_t index);

  std::vector<int> pids_;
  size_t index_ = 0;
  std::string bundle_path_;
  std::string bundle_id_;
};

// The application bundle whose CFBundleIdentifier is bundle_id, among the
// bundles in ~/Applications and the Applications folder and their immediate
// subfolders; none when none matches. The agent's lookup passes a creator
// code and a name as well, as application registries elsewhere match on
// them; here only the bundle identifier identifies an application, so both
// are accepted and not used.
FolderItemPtr LaunchServicesFindApplicationForInfoMBS(const std::string& creator,
                                                      const std::string& bundle_id,
                                                      const std::string& name);

}  // namespace platform
