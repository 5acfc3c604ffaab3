// Turning stored text into file references, and walking from a folder
// through child names. Neither function tests whether the item it returns
// exists; callers test FolderItem.Exists themselves.
#pragma once

#include <string>
#include <vector>

#include "platform/files/folderitem.h"

namespace FolderItemExtensionModified {

// The item that s names, by the first of three readings that gives one: a
// saved-location string (Volume(0).GetRelative), then, only for a text whose
// first 7 characters equal "file://" (ASCII letter case ignored), a file
// URL (GetFolderItem mode 2), then an absolute path (GetFolderItem mode 0).
// Each reading gets the whole text. None for an empty text (nothing is
// tried) or when no reading gives an item.
platform::FolderItemPtr GetRelFolderItemHSW(const std::string& s);

// From root through each of names in order by FolderItem.Child. None when
// root is none or a step gives none; otherwise the item reached, provided
// the folder containing it exists (the item itself need not), else none.
// With no names: root itself, under the same proviso.
platform::FolderItemPtr GetSubFolderItem(const platform::FolderItemPtr& root,
                                         const std::vector<std::string>& names);

// The variable argument list form: GetSubFolderItem(root, "a", "b").
template <class... Names>
platform::FolderItemPtr GetSubFolderItem(const platform::FolderItemPtr& root,
                                         const Names&... names) {
  return GetSubFolderItem(root, std::vector<std::string>{std::string(names)...});
}

}  // namespace FolderItemExtensionModified
