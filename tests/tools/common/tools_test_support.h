// What the tests of ToolRunner and ArchStripper share: the exact text of
// each record, a temporary folder with the files the cases name, and a
// table row run as the tools' calling program runs them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/console_caller.h"
#include "tests/support/temp_dir.h"

namespace tools_test {

// The end marker of every record.
inline const std::string kEnd = "[ENDOFLINE]";
// The head of the record that follows a child's output ToolRunner could not
// hold whole; the count of bytes kept comes next.
inline const std::string kCutHead =
    "Status Update\tNon-Fatal Error\tTool output cut as it could not be held in memory, ";

// The records, each with its end marker.
std::string Arg(const std::string& argument);
std::string Progress(int position, int count, const std::string& name);
std::string SkippedPath(const std::string& text);
std::string SkippedFolder(const std::string& path);
std::string Notice(const std::string& output);
std::string Failure(int status, const std::string& path);
// The record after the output of the child run on path, of which kept of
// total bytes were held.
std::string OutputCut(size_t kept, uint64_t total, const std::string& path);
std::string Fatal(const std::string& detail);
std::string Completion();

// One run of a program: its arguments after argument 0 and what the caller
// must see. "{dir}" in args, want and stdin_data stands for the test's
// folder, "{child}" for dv_test_child.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string want;
  int status;  // as the parent sees it: -101 is 155
  std::string stdin_data = {};
  std::string want_err = {};  // everything on its standard error
};

// A temporary folder holding, for every case:
//   empty, line ("one line\n"), lf ("\n"), crlf ("a\r\nb\r\n\r\n"),
//   odd (bytes that are not UTF-8, a TAB, "[ENDOFLINE]", a lone CR),
//   big (1.5 MiB of lines), err ("to stderr\n"), plain (a script without
//   the execute bit), nointerp (a script whose interpreter does not exist),
//   folder/ (a folder with one file), and a file named by OddName().
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // s with "{dir}" and "{child}" replaced.
  std::string X(const std::string& s) const;
  std::string Dir() const { return dir_.path(); }
  static std::string OddName() { return "a b\tc\nd \xc3\xa9[ENDOFLINE]"; }
  static std::string BigContent();

  // Runs program (a path) for the case as its caller would, in the test's
  // folder, and checks output, exit status and that the output ends with
  // exactly one record of the Complete shape. Gives the run's result.
  testing_support::CallerResult Check(const std::string& program, const Case& c,
                                      testing_support::CallerOptions options = {});

  testing_support::TempDir dir_;
};

}  // namespace tools_test
