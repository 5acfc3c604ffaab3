// The status lines that ToolRunner and ArchStripper write to standard
// output: every record of the two programs, each written whole with one
// call of StandardOutputStream.Write and ended by "[ENDOFLINE]", with
// nothing between one record and the next. Variable pieces are inserted
// unchanged (no escaping). Callers: the programs' Event_Run, after xOut is
// set; each function writes exactly one record.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/console.h"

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
// "Tool Notice: " + output, written with one writev so that the output is
// not copied.
void WriteToolOutputNotice(StandardOutputStream& out, std::string_view output);
// "Tool Notice: Failed on file due to error code " + status + ": " + path.
void WriteToolFailureNotice(StandardOutputStream& out, int32_t status, std::string_view path);
// "Complete\tOK\tOK"; the caller returns 0 right after it.
void WriteCompletionRecord(StandardOutputStream& out);

}  // namespace tools
