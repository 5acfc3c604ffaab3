/*
 * Strips one architecture from each listed file by running lipo, writing the result back over the
 * same path. Lipo is checked first, the kept arguments are paired as file and architecture, and
 * ForEachFile drives one lipo run per existing non-folder file.
 */
#include "tools/archstripper/app.h"

#include "platform/files/folderitem.h"
#include "tools/common/status_line.h"
#include "tools/common/tool_run.h"

namespace archstripper {

int32_t App::Event_Run(const std::vector<std::string>& args) {
  return RunWithLipo(args, "/usr/bin/lipo");
}

int32_t App::RunWithLipo(const std::vector<std::string>& args, const std::string& lipo_path) {
  xOut = platform::stdout();
  auto& out = *xOut;

  const platform::FolderItemPtr lipo = platform::PathToFolderItemMBS(lipo_path);
  // Checked before arguments are read, so a missing lipo leaves no argument records.
  if (!lipo || !lipo->Exists()) {
    tools::WriteLipoMissingRecord(out);
    return -101;
  }

  const std::vector<std::string> kept = tools::BuildEffectiveArgumentList(out, args);
  if (kept.empty()) {
    tools::WriteNoArgumentsRecord(out);
    return -102;
  }
  if (kept.size() % 2 != 0) {
    tools::WriteUnevenCountRecord(out);
    return -103;
  }

  std::vector<platform::FolderItemPtr> files;
  std::vector<std::string> architectures;
  // Files and architectures are pushed together, so an unparsable path drops its architecture and
  // indexes stay aligned; "a x86_64 b arm64" gives files a, b and architectures x86_64, arm64.
  for (size_t p = 0; p + 1 < kept.size(); p += 2) {
    platform::FolderItemPtr file = platform::PathToFolderItemMBS(kept[p]);
    if (!file) {
      tools::WriteSkippedPathRecord(out, kept[p]);
      continue;
    }
    files.push_back(std::move(file));
    architectures.push_back(kept[p + 1]);
  }

  tools::ForEachFile(out, files, [&](size_t index, const platform::FolderItem& file) {
    const std::string& path = file.UnixpathMBS();
    if (file.Directory()) {
      tools::WriteSkippedFolderRecord(out, path);
      return;
    }
    // The same path is input and output, so lipo overwrites the file.
    tools::RunChildTool(out, lipo_path, {path, "-remove", architectures[index], "-output", path},
                        path);
  });

  tools::WriteCompletionRecord(out);
  return 0;
}

}  // namespace archstripper
