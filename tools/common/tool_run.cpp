/*
 * Holds the steps ToolRunner and ArchStripper share: filtering the command line into kept
 * arguments, running one child with its standard output captured, and walking the file list with a
 * progress record per file. ForEachFile calls back into each program, which calls RunChildTool, so
 * each file's records come out as progress, then notices.
 */
#include "tools/common/tool_run.h"

#include <memory>

#include "platform/console/task.h"
#include "platform/base/text.h"
#include "tools/common/status_line.h"

namespace tools {

std::vector<std::string> BuildEffectiveArgumentList(platform::StandardOutputStream& out,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (size_t i = 1; i < args.size(); ++i) {
    // Blankness is judged on a trimmed copy, but the untrimmed original is recorded and kept, so "
    // /bin/echo" stays a tool path with a leading space.
    if (platform::Len(platform::Trim(args[i])) == 0) continue;
    WriteArgumentRecord(out, args[i]);
    kept.push_back(args[i]);
  }
  return kept;
}

void RunChildTool(platform::StandardOutputStream& out, const std::string& launch_path,
                  std::vector<std::string> child_arguments, const std::string& file_path) {
  auto task = std::make_shared<platform::NSTaskMBS>();
  auto pipe = std::make_shared<platform::NSPipeMBS>();
  task->launchPath = launch_path;
  task->setArguments(std::move(child_arguments));
  task->setStandardOutput(pipe);
  platform::NSFileHandleMBSPtr reading = pipe->fileHandleForReading();
  task->launch();
  // The bytes are taken as UTF-8 text as they are; nothing is converted.
  platform::ByteBuffer output = reading->readDataToEndOfFile();
  // Waiting comes only after the output is read to its end: a child that fills the pipe would
  // otherwise block while the parent waits for it.
  task->waitUntilExit();
  const int32_t status = task->terminationStatus();
  // Sizes are taken before line endings are replaced and the buffer released, so they count bytes
  // as the child wrote them.
  const uint64_t kept = output.size(), dropped = output.dropped();
  if (!output.empty()) {
    platform::ReplaceLineEndings(output, ' ');
    WriteToolOutputNotice(out, output.pieces());
  }
  // The memory goes back before anything else is built, so that after an
  // output too large to hold the records below still have room.
  output.Release();
  if (dropped > 0) WriteOutputCutRecord(out, kept, kept + dropped, file_path);
  if (status != 0) WriteToolFailureNotice(out, status, file_path);
}

void ForEachFile(platform::StandardOutputStream& out,
                 const std::vector<platform::FolderItemPtr>& files,
                 const std::function<void(size_t, const platform::FolderItem&)>& run) {
  const int32_t n = static_cast<int32_t>(files.size());
  for (int32_t k = 1; k <= n; ++k) {
    const platform::FolderItem& file = *files[k - 1];
    WriteProgressRecord(out, k, n, file.DisplayName());
    // The progress record comes first, so a missing file is still counted in k/n, as with 1/2 for
    // gone.
    if (!file.Exists()) {
      WriteSkippedPathRecord(out, file.UnixpathMBS());
      continue;
    }
    run(static_cast<size_t>(k - 1), file);
  }
}

}  // namespace tools
