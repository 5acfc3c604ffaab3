/*
 * Resolves stored text to a file reference by trying readings in turn, and walks child names down
 * from a root folder.
 */
#include "prefs/folder_item_extension_modified.h"

#include "platform/base/text.h"

namespace FolderItemExtensionModified {

using platform::FolderItemPtr;

FolderItemPtr GetRelFolderItemHSW(const std::string& s) {
  if (platform::Len(s) == 0) return nullptr;
  FolderItemPtr f;
  if (FolderItemPtr volume = platform::Volume(0)) f = volume->GetRelative(s);
  // The file URL reading runs only when the saved-location reading gave nothing.
  if (!f && platform::TextEquals(platform::Left(s, 7), "file://")) {
    f = platform::GetFolderItem(s, 2);
  }
  if (!f) f = platform::GetFolderItem(s, 0);
  return f;
}

FolderItemPtr GetSubFolderItem(const FolderItemPtr& root, const std::vector<std::string>& names) {
  if (!root) return nullptr;
  FolderItemPtr cur = root;
  for (const std::string& name : names) {
    cur = cur->Child(name);
    if (!cur) return nullptr;
  }
  // Only the parent is checked, so the last name may name an item not yet made.
  FolderItemPtr parent = cur->Parent();
  if (parent && parent->Exists()) return cur;
  return nullptr;
}

}  // namespace FolderItemExtensionModified
