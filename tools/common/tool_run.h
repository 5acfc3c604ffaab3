// What ToolRunner and ArchStripper share besides their status lines: the
// effective argument list and the run of one child tool for one file.
// Callers: the programs' Event_Run, after xOut is set.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/files/folderitem.h"

namespace tools {

// The arguments after element 0 of args (never read) that are not blank
// (Trim leaves something), each exactly as passed, in command-line order.
// Writes one argument record to out for each kept argument as it keeps it;
// a blank argument leaves no trace.
std::vector<std::string> BuildEffectiveArgumentList(platform::StandardOutputStream& out,
                                                    const std::vector<std::string>& args);

// Runs launch_path with child_arguments (argument 0 is the launch path) as
// a child whose standard output is read to its end, then waits for it.
// Writes the tool output notice when the child wrote anything (line
// endings made spaces, in place in the blocks that hold the output), then
// the tool failure notice naming file_path when its status is not 0. An
// output larger than the memory that can be had is still read to its end:
// the notice holds what could be kept, and the output cut record follows
// it, ahead of any failure notice.
// A child that cannot start reads as status 127 (no such file) or 126 and
// gets the failure notice. Returns once the child has ended.
void RunChildTool(platform::StandardOutputStream& out, const std::string& launch_path,
                  std::vector<std::string> child_arguments, const std::string& file_path);

// Works through files in order. For the file at position k of n it writes
// the progress record (k/n and the file's display name); then, for a file
// that does not exist, the skipped-path record, and otherwise calls
// run(k - 1, the file) with its index in files. Returns after the last file.
void ForEachFile(platform::StandardOutputStream& out,
                 const std::vector<platform::FolderItemPtr>& files,
                 const std::function<void(size_t, const platform::FolderItem&)>& run);

}  // namespace tools
