// ToolRunner's command line, checks, file list and per-file loop, run as
// its caller runs it.
#include <gtest/gtest.h>

#include "tests/tools/common/tools_test_support.h"

namespace tools_test {
namespace {

// DV_BIN_DIR must expand to a string literal, since the path is joined from adjacent literals at
// compile time.
const std::string kToolRunner = DV_BIN_DIR "/ToolRunner";

using ToolRunnerTest = ToolsTest;

// Check runs each row and compares records and exit status; the status is seen modulo 256, so
// -101, -102 and -103 show as 155, 154 and 153.
TEST_F(ToolRunnerTest, CommandLineChecksAndPerFileLoop) {
  // A path part longer than 255 bytes gives no file reference.
  const std::string too_long = "{dir}/" + std::string(256, 'x');
  // Its first part is 300 bytes long, so this relative path also gives no file reference and is
  // skipped before the files are counted.
  const std::string also_too_long = std::string(300, 'y') + "/line";
  // A file whose name ends in a space, so "{dir}/line " names it while " line" names nothing and
  // is skipped as "{dir}/ line".
  testing_support::WriteFile(Dir() + "/line ", "a space after its name\n");
  // Traces for the echo rows: "  a  b  " is trimmed to "a  b" and split at single spaces into "a",
  // "" and "b", so echo prints two spaces; echo's final newline becomes a space, hence the
  // trailing space in each notice; a blank argument is dropped before positions are assigned, so
  // "{dir}/line" moves up into the tool-argument place.
  const Case cases[] = {
      {"only blank arguments", {"", " ", "\t\n"}, Fatal("No arguments were specified."), 155},
      {"one kept argument", {"/no/such/tool"}, Arg("/no/such/tool") + Fatal("No paths were specified."), 154},
      {"two kept arguments: no paths, even with the tool missing",
       {"/no/such/tool", "x"},
       Arg("/no/such/tool") + Arg("x") + Fatal("No paths were specified."),
       154},
      {"tool missing: quoted exactly as passed; no file argument looked at",
       {" /no/such tool ", "x", too_long},
       Arg(" /no/such tool ") + Arg("x") + Arg(too_long) +
           Fatal("Helper tool ' /no/such tool ' could not be found on this system."),
       153},
      {"the tool argument is used untrimmed: a space in front is not found",
       {" /bin/echo", "x", "{dir}/line"},
       Arg(" /bin/echo") + Arg("x") + Arg("{dir}/line") +
           Fatal("Helper tool ' /bin/echo' could not be found on this system."),
       153},
      {"file arguments are used untrimmed",
       {"{child}", "emit", "{dir}/line ", " line"},
       Arg("{child}") + Arg("emit") + Arg("{dir}/line ") + Arg(" line") +
           Progress(1, 2, "line ") + Notice("a space after its name ") +
           Progress(2, 2, " line") + SkippedPath("{dir}/ line") + Completion(),
       0},
      {"empty argument in the place of the tool arguments: the next one moves up",
       {"/bin/echo", "", "{dir}/line", "{dir}/empty"},
       Arg("/bin/echo") + Arg("{dir}/line") + Arg("{dir}/empty") + Progress(1, 1, "empty") +
           Notice("{dir}/line {dir}/empty ") + Completion(),
       0},
      {"empty argument in the place of the tool arguments, one file: no paths",
       {"/bin/echo", "", "{dir}/line"},
       Arg("/bin/echo") + Arg("{dir}/line") + Fatal("No paths were specified."),
       154},
      {"outer spaces give no argument; two in a row give an empty one",
       {"/bin/echo", "  a  b  ", "{dir}/line"},
       Arg("/bin/echo") + Arg("  a  b  ") + Arg("{dir}/line") + Progress(1, 1, "line") +
           Notice("a  b {dir}/line ") + Completion(),
       0},
      {"file arguments without a reference: skipped first, not counted",
       {"{child}", "emit", too_long, "{dir}/line", also_too_long},
       Arg("{child}") + Arg("emit") + Arg(too_long) + Arg("{dir}/line") + Arg(also_too_long) +
           SkippedPath(too_long) + SkippedPath(also_too_long) + Progress(1, 1, "line") +
           Notice("one line ") + Completion(),
       0},
      {"no file argument gives a reference: no child, completion",
       {"{child}", "emit", too_long},
       Arg("{child}") + Arg("emit") + Arg(too_long) + SkippedPath(too_long) + Completion(),
       0},
      {"missing file: counted, skipped with its POSIX path; relative paths from the working folder",
       {"{child}", "emit", "gone", "./line"},
       Arg("{child}") + Arg("emit") + Arg("gone") + Arg("./line") + Progress(1, 2, "gone") +
           SkippedPath("{dir}/gone") + Progress(2, 2, "line") + Notice("one line ") +
           Completion(),
       0},
      {"a folder goes to the tool like a file",
       {"/bin/echo", "x", "{dir}/folder/"},
       Arg("/bin/echo") + Arg("x") + Arg("{dir}/folder/") + Progress(1, 1, "folder") +
           Notice("x {dir}/folder ") + Completion(),
       0},
      {"a file listed twice runs twice",
       {"{child}", "emit", "{dir}/line", "{dir}/line"},
       Arg("{child}") + Arg("emit") + Arg("{dir}/line") + Arg("{dir}/line") +
           Progress(1, 2, "line") + Notice("one line ") + Progress(2, 2, "line") +
           Notice("one line ") + Completion(),
       0},
  };
  // Check makes its own assertions, so its returned result is not needed here.
  for (const Case& c : cases) Check(kToolRunner, c);
}

TEST_F(ToolRunnerTest, EveryChildGetsTheToolArgumentsVerbatimThenItsFile) {
  // The tool named through "/./" and "//": the child runs the tool's POSIX
  // path, which is also its argument 0.
  const std::string child = DV_TEST_CHILD;
  const std::string slash = child.substr(0, child.rfind('/'));
  // For example "/b/c" becomes "/b/.//c", the same file under a different spelling.
  const std::string tool = slash + "/.//" + child.substr(slash.size() + 1);
  // Trim removes the outer spaces, and the split at each single space leaves tabs, newlines,
  // quotes, backslashes and the end marker inside their pieces; the double space yields one empty
  // argument.
  const std::string tool_args =
      " args {dir}/record one\ttab  caf\xc3\xa9 [ENDOFLINE] \"x y\" a\nb\\ ";
  // The expected records hold no tool notice, so in this mode the child writes nothing on standard
  // output; the odd-named file is passed by its bare name, relative to the test's folder.
  Case c{"arguments", {tool, tool_args, "{dir}/line", OddName(), "{dir}/line"}, "", 0};
  c.want = Arg(tool) + Arg(tool_args) + Arg("{dir}/line") + Arg(OddName()) +
           Arg("{dir}/line") + Progress(1, 3, "line") + Progress(2, 3, OddName()) +
           Progress(3, 3, "line") + Completion();
  Check(kToolRunner, c);

  // The argument list expected for one run: argument 0 is the plain child path, not the spelling
  // with "/./" and "//", then the split tool arguments and the file's full path.
  auto run = [&](const std::string& file) {
    return std::vector<std::string>{child, "args", X("{dir}/record"), "one\ttab", "",
                                    "caf\xc3\xa9", "[ENDOFLINE]", "\"x", "y\"", "a\nb\\",
                                    X(file)};
  };
  // One recorded list per run, in file order, so the file listed twice appears twice.
  EXPECT_EQ(testing_support::ReadArgsRecord(X("{dir}/record")),
            (std::vector<std::vector<std::string>>{run("{dir}/line"), run("{dir}/" + OddName()),
                                                   run("{dir}/line")}));
}

}  // namespace
}  // namespace tools_test
