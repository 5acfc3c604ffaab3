// Status lines, exit codes, the effective argument list and the child tool
// run, seen through the real ToolRunner as its caller sees it.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/tools/common/tools_test_support.h"

namespace tools_test {
namespace {

const std::string kToolRunner = DV_BIN_DIR "/ToolRunner";

using StatusLinesTest = ToolsTest;
using ArgumentsAndChildRunTest = ToolsTest;

TEST_F(StatusLinesTest, RecordsAndExitCodes) {
  Case twelve{"progress of the third of twelve files", {"{child}", "emit"}, "", 0};
  twelve.want = Arg("{child}") + Arg("emit");
  for (int k = 1; k <= 12; ++k) {
    twelve.args.push_back("{dir}/empty");
    twelve.want += Arg("{dir}/empty");
  }
  for (int k = 1; k <= 12; ++k) twelve.want += Progress(k, 12, "empty");
  twelve.want += Completion();

  const Case cases[] = {
      {"no argument: exactly the fatal record, no line ending",
       {},
       "Complete\tFatal Error\tNo arguments were specified.[ENDOFLINE]",
       155},
      {"TAB, line feed and end marker echoed unchanged; records joined with nothing",
       {"a\tb", "c\nd", "x[ENDOFLINE]y"},
       "Status Update\tMisc\tArgument Processed: a\tb[ENDOFLINE]"
       "Status Update\tMisc\tArgument Processed: c\nd[ENDOFLINE]"
       "Status Update\tMisc\tArgument Processed: x[ENDOFLINE]y[ENDOFLINE]"
       "Complete\tFatal Error\tHelper tool 'a\tb' could not be found on this system.[ENDOFLINE]",
       153},
      twelve,
      {"failure notice with status 1",
       {"{child}", "emit 1", "{dir}/empty"},
       Arg("{child}") + Arg("emit 1") + Arg("{dir}/empty") + Progress(1, 1, "empty") +
           "Tool Notice: Failed on file due to error code 1: {dir}/empty[ENDOFLINE]"
           "Complete\tOK\tOK[ENDOFLINE]",
       0},
      {"every file skipped: completion and 0",
       {"{child}", "emit", "{dir}/gone1", "{dir}/gone2"},
       Arg("{child}") + Arg("emit") + Arg("{dir}/gone1") + Arg("{dir}/gone2") +
           Progress(1, 2, "gone1") + SkippedPath("{dir}/gone1") + Progress(2, 2, "gone2") +
           SkippedPath("{dir}/gone2") + Completion(),
       0},
      {"every child fails: completion and 0",
       {"{child}", "emit 2", "{dir}/empty", "{dir}/line"},
       Arg("{child}") + Arg("emit 2") + Arg("{dir}/empty") + Arg("{dir}/line") +
           Progress(1, 2, "empty") + Failure(2, "{dir}/empty") + Progress(2, 2, "line") +
           Notice("one line ") + Failure(2, "{dir}/line") + Completion(),
       0},
  };
  for (const Case& c : cases) Check(kToolRunner, c);
}

TEST_F(ArgumentsAndChildRunTest, ArgumentListAndChildOutputStatusAndStart) {
  auto one = [](const char* name, const std::string& tool, const std::string& tool_args,
                const std::string& file, const std::string& records, std::string stdin_data = {},
                std::string want_err = {}) {
    return Case{name,
                {tool, tool_args, "{dir}/" + file},
                Arg(tool) + Arg(tool_args) + Arg("{dir}/" + file) + Progress(1, 1, file) +
                    records + Completion(),
                0,
                std::move(stdin_data),
                std::move(want_err)};
  };
  std::string big = BigContent();
  for (char& ch : big)
    if (ch == '\n') ch = ' ';

  const Case cases[] = {
      {"blank arguments leave no trace; white space around a kept one stays",
       {"", "   ", "{child}", "\t", " emit ", " ", "{dir}/line", "\n"},
       Arg("{child}") + Arg(" emit ") + Arg("{dir}/line") + Progress(1, 1, "line") +
           Notice("one line ") + Completion(),
       0},
      one("status 0 and no output: no record", "{child}", "emit", "empty", ""),
      one("one line", "{child}", "emit", "line", Notice("one line ")),
      one("only a line feed", "{child}", "emit", "lf", Notice(" ")),
      one("CR LF pairs, two in a row", "{child}", "emit", "crlf", Notice("a b  ")),
      one("not UTF-8, TAB, end marker, lone CR", "{child}", "emit", "odd",
          Notice("\xff\xfe\tx[ENDOFLINE]y ")),
      one("more than a pipe holds", "{child}", "emit", "big", Notice(big)),
      one("output, then status 1", "{child}", "emit 1", "line",
          Notice("one line ") + Failure(1, "{dir}/line")),
      one("nothing, status 2", "{child}", "emit 2", "empty", Failure(2, "{dir}/empty")),
      one("status 255", "{child}", "emit 255", "empty", Failure(255, "{dir}/empty")),
      one("ended by SIGTERM", "{child}", "signal 15", "empty", Failure(143, "{dir}/empty")),
      one("standard error only: no record", "{child}", "stderr", "err", "", "", "to stderr\n"),
      one("reads the caller's standard input", "{child}", "stdin", "empty",
          Notice("from the caller "), "from the caller\n"),
      one("no descriptor of ours, SIGPIPE at default, nothing blocked", "{child}", "check",
          "empty", Notice("clean ")),
      {"tool not executable: 126 for each file, the run goes on",
       {"{dir}/plain", "x", "{dir}/line", "{dir}/empty"},
       Arg("{dir}/plain") + Arg("x") + Arg("{dir}/line") + Arg("{dir}/empty") +
           Progress(1, 2, "line") + Failure(126, "{dir}/line") + Progress(2, 2, "empty") +
           Failure(126, "{dir}/empty") + Completion(),
       0},
      one("a folder as the tool: 126", "{dir}/folder", "x", "line", Failure(126, "{dir}/line")),
      one("interpreter of the tool missing: 127", "{dir}/nointerp", "x", "line",
          Failure(127, "{dir}/line")),
  };
  // The caller starts ToolRunner with signals blocked; its children must
  // not inherit them.
  testing_support::CallerOptions options;
  options.blocked_signals = {SIGUSR1, SIGTERM};
  for (const Case& c : cases) Check(kToolRunner, c, options);
}

TEST_F(ArgumentsAndChildRunTest, CallerClosingOurOutputEarlyDoesNotStopTheRun) {
  // Each child records its run; the first also writes far more than the
  // pipe holds, so ToolRunner's writes fail once the caller has gone.
  const std::string record = Dir() + "/record";
  testing_support::CallerOptions options;
  options.close_stdout_early = true;
  auto r = testing_support::RunAsCaller(
      kToolRunner, {DV_TEST_CHILD, "args " + record, Dir() + "/big", Dir() + "/line"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing_support::ReadArgsRecord(record).size(), 2u);

  r = testing_support::RunAsCaller(kToolRunner, {DV_TEST_CHILD, "emit", Dir() + "/big"}, options);
  EXPECT_EQ(r.status, 0);
}

TEST_F(ArgumentsAndChildRunTest, ChildStatusComesThroughWhenTheCallerIgnoresSigchld) {
  // An ignored SIGCHLD survives exec; with it children would be reaped
  // unseen and their status lost.
  auto r = testing_support::RunAsCaller(
      "/bin/bash", {"-c", "trap '' CHLD; exec \"$0\" \"$@\"", kToolRunner, DV_TEST_CHILD,
                  "emit 2", Dir() + "/line"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Arg(DV_TEST_CHILD) + Arg("emit 2") + Arg(Dir() + "/line") +
                       Progress(1, 1, "line") + Notice("one line ") +
                       Failure(2, Dir() + "/line") + Completion());
}

}  // namespace
}  // namespace tools_test
