/*
 * Builds each status record as one string and hands it to a single Write call. Three private
 * helpers give the record shapes, Status Update, Complete and Tool Notice, each closed by the end
 * marker; the public functions fill in the fixed texts and inserted values, and fatal records are
 * the Complete shape with kind Fatal Error.
 */
#include "tools/common/status_line.h"

#include <string>

#include "platform/base/text.h"

namespace tools {
namespace {

// The test support expects this exact marker after every record.
constexpr std::string_view kEnd = "[ENDOFLINE]";

// For kind Misc and detail x the record is "Status Update\tMisc\tx[ENDOFLINE]"; kind and detail
// are appended unchanged.
void WriteStatusUpdate(StandardOutputStream& out, std::string_view kind, std::string_view detail) {
  std::string record = "Status Update\t";
  record.append(kind).append("\t").append(detail).append(kEnd);
  out.Write(record);
}

void WriteComplete(StandardOutputStream& out, std::string_view kind, std::string_view detail) {
  std::string record = "Complete\t";
  record.append(kind).append("\t").append(detail).append(kEnd);
  out.Write(record);
}

// Unlike the other shapes it has no kind field and no TAB after its prefix.
void WriteToolNotice(StandardOutputStream& out, std::string_view detail) {
  std::string record = "Tool Notice: ";
  record.append(detail).append(kEnd);
  out.Write(record);
}

void WriteFatal(StandardOutputStream& out, std::string_view detail) {
  WriteComplete(out, "Fatal Error", detail);
}

}  // namespace

// The argument is appended as passed, untrimmed, so leading spaces stay visible in the record.
void WriteArgumentRecord(StandardOutputStream& out, std::string_view argument) {
  WriteStatusUpdate(out, "Misc", std::string("Argument Processed: ").append(argument));
}

void WriteNoArgumentsRecord(StandardOutputStream& out) {
  WriteFatal(out, "No arguments were specified.");
}

void WriteNoPathsRecord(StandardOutputStream& out) { WriteFatal(out, "No paths were specified."); }

void WriteToolMissingRecord(StandardOutputStream& out, std::string_view tool_argument) {
  WriteFatal(out, std::string("Helper tool '")
                      .append(tool_argument)
                      .append("' could not be found on this system."));
}

void WriteLipoMissingRecord(StandardOutputStream& out) {
  WriteFatal(out, "Helper tool 'lipo' could not be found on this system.");
}

void WriteUnevenCountRecord(StandardOutputStream& out) {
  WriteFatal(out, "Uneven number of arguments specified.");
}

void WriteSkippedPathRecord(StandardOutputStream& out, std::string_view text) {
  WriteStatusUpdate(out, "Non-Fatal Error",
                    std::string("Skipped file as the path could not be parsed: ").append(text));
}

void WriteSkippedFolderRecord(StandardOutputStream& out, std::string_view path) {
  WriteStatusUpdate(out, "Non-Fatal Error",
                    std::string("Skipped item as it was a folder not file: ").append(path));
}

// Position 2, count 3 and name line give "Status Update\tGUI\t2/3\tline[ENDOFLINE]".
void WriteProgressRecord(StandardOutputStream& out, int32_t position, int32_t count,
                         std::string_view display_name) {
  WriteStatusUpdate(out, "GUI",
                    platform::Str(int64_t{position})
                        .append("/")
                        .append(platform::Str(int64_t{count}))
                        .append("\t")
                        .append(display_name));
}

// Prefix, output pieces and marker go to one Write call, so the held output is not joined into a
// new string here.
void WriteToolOutputNotice(StandardOutputStream& out, std::span<const iovec> output) {
  out.Write("Tool Notice: ", output, kEnd);
}

// With kept 1048576 and total 1572864 the detail reads "... 1048576 of 1572864 bytes kept: "
// followed by path.
void WriteOutputCutRecord(StandardOutputStream& out, uint64_t kept, uint64_t total,
                          std::string_view path) {
  WriteStatusUpdate(out, "Non-Fatal Error",
                    std::string("Tool output cut as it could not be held in memory, ")
                        .append(std::to_string(kept))
                        .append(" of ")
                        .append(std::to_string(total))
                        .append(" bytes kept: ")
                        .append(path));
}

void WriteToolFailureNotice(StandardOutputStream& out, int32_t status, std::string_view path) {
  WriteToolNotice(out, std::string("Failed on file due to error code ")
                           .append(platform::Str(int64_t{status}))
                           .append(": ")
                           .append(path));
}

// Gives "Complete\tOK\tOK[ENDOFLINE]".
void WriteCompletionRecord(StandardOutputStream& out) { WriteComplete(out, "OK", "OK"); }

}  // namespace tools
