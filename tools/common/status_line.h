// The status lines that ToolRunner and ArchStripper write to standard
// output: every record of the two programs, each written whole with one
// call of StandardOutputStream.Write and ended by "[ENDOFLINE]", with
// nothing between one record and the next. Variable pieces are inserted
// unchanged (no escaping). Callers: the programs' Event_Run, after xOut is
// set; each function writes exactly one record.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/console/console.h"

namespace tools {

using platform::StandardOutputStream;

// "Status Update\tMisc\tArgument Processed: " + argument.
void WriteArgumentRecord(StandardOutputStream& out, std::string_view argument);

// The fatal records (Complete shape, kind "Fatal Error"). The caller returns
// its exit code right after one of them.
void WriteNoArgumentsRecord(StandardOutputStream& out);
void WriteNoPathsRecord(StandardOutputStream& out);
// Quotes the tool argument exactly as passed.
void WriteToolMissingRecord(StandardOutputStream& out, std::string_view tool_argument);
void WriteLipoMissingRecord(StandardOutputStream& out);
void WriteUnevenCountRecord(StandardOutputStream& out);

// "Status Update\tNon-Fatal Error\tSkipped file as the path could not be
// parsed: " + the file argument or the file's POSIX path.
void WriteSkippedPathRecord(StandardOutputStream& out, std::string_view text);
// "Status Update\tNon-Fatal Error\tSkipped item as it was a folder not
// file: " + the item's POSIX path.
void WriteSkippedFolderRecord(StandardOutputStream& out, std::string_view path);
// "Status Update\tGUI\t" + position + "/" + count + TAB + display name.
void WriteProgressRecord(StandardOutputStream& out, int32_t position, int32_t count,
                         std::string_view display_name);
// "Tool Notice: " + output, where output is the pieces in order; handed to
// the stream without being copied or joined.
void WriteToolOutputNotice(StandardOutputStream& out, std::span<const iovec> output);
// "Status Update\tNon-Fatal Error\tTool output cut as it could not be held
// in memory, " + kept + " of " + total + " bytes kept: " + path. Follows the
// tool output notice (if any) of a child whose output was too large to
// hold: kept and total count the bytes that the child wrote, before line
// endings were replaced.
void WriteOutputCutRecord(StandardOutputStream& out, uint64_t kept, uint64_t total,
                          std::string_view path);
// "Tool Notice: Failed on file due to error code " + status + ": " + path.
void WriteToolFailureNotice(StandardOutputStream& out, int32_t status, std::string_view path);
// "Complete\tOK\tOK"; the caller returns 0 right after it.
void WriteCompletionRecord(StandardOutputStream& out);

}  // namespace tools
