/*
 * Runs one tool per listed file with a fixed argument list: the kept arguments are the tool path,
 * one string of tool arguments split at spaces, then files, and each existing file gets one child
 * run whose output is reported as notices.
 */
#include "tools/toolrunner/app.h"

#include "platform/files/folderitem.h"
#include "platform/base/text.h"
#include "tools/common/status_line.h"
#include "tools/common/tool_run.h"

namespace toolrunner {

int32_t App::Event_Run(const std::vector<std::string>& args) {
  xOut = platform::stdout();
  auto& out = *xOut;

  const std::vector<std::string> kept = tools::BuildEffectiveArgumentList(out, args);
  if (kept.empty()) {
    tools::WriteNoArgumentsRecord(out);
    return -101;
  }
  // Tool, tool arguments and one file make three; the count is checked before the tool, so a
  // missing tool with two arguments still gives no paths.
  if (kept.size() < 3) {
    tools::WriteNoPathsRecord(out);
    return -102;
  }

  const platform::FolderItemPtr tool = platform::PathToFolderItemMBS(kept[0]);
  if (!tool || !tool->Exists()) {
    tools::WriteToolMissingRecord(out, kept[0]);
    return -103;
  }

  // Split at each single space after trimming: "  a  b  " gives a, an empty argument and b.
  const std::vector<std::string> tool_arguments =
      platform::Split(platform::Trim(kept[1]), " ");

  std::vector<platform::FolderItemPtr> files;
  for (size_t i = 2; i < kept.size(); ++i) {
    platform::FolderItemPtr file = platform::PathToFolderItemMBS(kept[i]);
    if (!file) {
      tools::WriteSkippedPathRecord(out, kept[i]);
      continue;
    }
    files.push_back(std::move(file));
  }

  tools::ForEachFile(out, files, [&](size_t, const platform::FolderItem& file) {
    std::vector<std::string> child_arguments = tool_arguments;
    child_arguments.push_back(file.UnixpathMBS());
    // The launch path is the tool's POSIX path, not kept[0] as typed.
    tools::RunChildTool(out, tool->UnixpathMBS(), std::move(child_arguments), file.UnixpathMBS());
  });

  tools::WriteCompletionRecord(out);
  return 0;
}

}  // namespace toolrunner
