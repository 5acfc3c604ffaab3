#include "platform/desktop/process.h"

#include <algorithm>
#include <dirent.h>

#include "platform/plist/bundle.h"
#include "platform/base/text.h"
#include "platform/base/env.h"

namespace platform {

bool ProcessMBS::GetFirstProcess() {
  pids_ = Env::Current()->ListProcessIds();
  return StandOnNextFrom(0);
}

bool ProcessMBS::GetNextProcess() {
  if (index_ >= pids_.size()) return false;
  return StandOnNextFrom(index_ + 1);
}

std::string ProcessMBS::BundleID() const { return bundle_id_; }

// Stands on the first process at or after index that still runs, reading
// its executable only now, so a walk that stops early asks about no more
// processes than it looked at.
bool ProcessMBS::StandOnNextFrom(size_t index) {
  bundle_path_.clear();
  bundle_id_.clear();
  for (index_ = index; index_ < pids_.size(); ++index_) {
    std::string executable;
    if (!Env::Current()->ProcessExecutable(pids_[index_], &executable)) continue;
    bundle_path_ = BundleOfExecutable(executable);
    if (!bundle_path_.empty()) {
      BundleInfo info;
      if (ReadBundleInfo(bundle_path_, &info)) bundle_id_ = info.identifier;
    }
    return true;
  }
  return false;
}

namespace {

bool IsDirectory(const std::string& path) {
  FolderItemPtr item = FolderItem::FromPath(path);
  return item && item->Directory();
}

// The names in folder, sorted; empty when it cannot be read.
std::vector<std::string> SortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool BundleHasIdentifier(const std::string& bundle, const std::string& id) {
  BundleInfo info;
  return IsDirectory(bundle) && ReadBundleInfo(bundle, &info) &&
         TextEquals(info.identifier, id);
}

// A bundle in folder (first its own bundles by name, then those of its
// subfolders by name) whose identifier is id; empty when none.
std::string FindBundleIn(const std::string& folder, const std::string& id) {
  std::vector<std::string> names = SortedEntries(folder);
  for (const auto& name : names)
    if (HasAppExtension(name) && BundleHasIdentifier(folder + "/" + name, id))
      return folder + "/" + name;
  for (const auto& name : names) {
    std::string sub = folder + "/" + name;
    if (HasAppExtension(name) || !IsDirectory(sub)) continue;
    for (const auto& inner : SortedEntries(sub))
      if (HasAppExtension(inner) && BundleHasIdentifier(sub + "/" + inner, id))
        return sub + "/" + inner;
  }
  return "";
}

}  // namespace

FolderItemPtr LaunchServicesFindApplicationForInfoMBS(const std::string& /*creator*/,
                                                      const std::string& bundle_id,
                                                      const std::string& /*name*/) {
  if (bundle_id.empty()) return nullptr;
  std::vector<std::string> folders;
  if (FolderItemPtr library = FolderItem::FromPath(Env::Current()->UserLibraryPath())) {
    if (FolderItemPtr home = library->Parent())
      if (FolderItemPtr apps = home->Child("Applications")) folders.push_back(apps->UnixpathMBS());
  }
  if (FolderItemPtr apps = FolderItem::FromPath(Env::Current()->ApplicationsPath()))
    folders.push_back(apps->UnixpathMBS());
  for (const auto& folder : folders) {
    std::string found = FindBundleIn(folder == "/" ? "" : folder, bundle_id);
    if (!found.empty()) return FolderItem::FromPath(found);
  }
  return nullptr;
}

}  // namespace platform
