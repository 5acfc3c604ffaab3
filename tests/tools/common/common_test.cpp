// Status lines, exit codes, the effective argument list and the child tool
// run, seen through the real ToolRunner as its caller sees it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/tools/common/tools_test_support.h"

namespace tools_test {
namespace {

const std::string kToolRunner = DV_BIN_DIR "/ToolRunner";

// Sets *kept to the bytes kept that the cut record in out counts; a fatal
// failure (call it in ASSERT_NO_FATAL_FAILURE) when out holds no cut record.
[[maybe_unused]] void FindCutRecord(const std::string& out, size_t* kept) {
  const size_t at = out.find(kCutHead);
  ASSERT_NE(at, std::string::npos);
  *kept = std::stoul(out.substr(at + kCutHead.size()));
}

// got is want, byte for byte; outputs too large to print whole name their
// sizes and the first byte that differs instead.
[[maybe_unused]] void ExpectSameBytes(const std::string& got, const std::string& want) {
  EXPECT_EQ(got.size(), want.size());
  const auto differs = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first;
  EXPECT_TRUE(got == want) << "differs from byte " << differs - got.begin();
}

using testing_support::LineEndingsAsSpaces;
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

TEST_F(ArgumentsAndChildRunTest, ChildRunsInOurWorkingFolderWithOurEnvironment) {
  // Check runs ToolRunner in the test's folder; the variable is set for
  // ToolRunner alone.
  testing_support::CallerOptions options;
  options.env = {"DV_TEST_PROBE=probe\tvalue"};
  Check(kToolRunner,
        {"working folder and environment",
         {"{child}", "where", "{dir}/empty"},
         Arg("{child}") + Arg("where") + Arg("{dir}/empty") + Progress(1, 1, "empty") +
             Notice("{dir} probe\tvalue ") + Completion(),
         0},
        options);
}

TEST_F(ArgumentsAndChildRunTest, NonBlockingOutputAndSlowReaderGetEveryRecordWhole) {
  // Each record of 3 MiB is far more than the caller's pipe holds, so the
  // writes stop part way (EAGAIN) again and again.
  std::string big;
  while (big.size() < (3u << 20)) big += "line " + std::to_string(big.size()) + "\r\n";
  testing_support::WriteFile(Dir() + "/big3", big);
  std::string replaced;
  for (size_t i = 0; i < big.size(); ++i) {
    if (big[i] == '\r') continue;
    replaced.push_back(big[i] == '\n' ? ' ' : big[i]);
  }
  testing_support::CallerOptions options;
  options.nonblocking_stdout = true;
  options.read_pause_us = 50;
  Check(kToolRunner,
        {"non-blocking output",
         {"{child}", "emit 1", "{dir}/big3", "{dir}/big3"},
         Arg("{child}") + Arg("emit 1") + Arg("{dir}/big3") + Arg("{dir}/big3") +
             Progress(1, 2, "big3") + Notice(replaced) + Failure(1, "{dir}/big3") +
             Progress(2, 2, "big3") + Notice(replaced) + Failure(1, "{dir}/big3") + Completion(),
         0},
        options);
}

#if defined(__SANITIZE_ADDRESS__)
#define DV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DV_ASAN 1
#endif
#endif

TEST_F(ArgumentsAndChildRunTest, OutputsEndingAtEachBlockBoundaryAndLineEndingsAcrossIt) {
  // The output is held in blocks of 64 KiB (malloc'ed), then 2 MiB, 4 MiB
  // and larger (mapped), each filled before the next is added. Where the
  // first three end: an output of exactly that size (the block added last
  // stays empty) ending in CR or LF, one a byte shorter, and ones a byte
  // or two longer, a CR ending the one block and an LF beginning the next
  // (one line ending).
  size_t boundary = 64 * 1024;
  for (size_t block : {2u << 20, 4u << 20, 0u}) {
    const struct {
      size_t size;
      std::string tail;
    } cases[] = {{boundary, "\r"}, {boundary, "\n"}, {boundary + 1, "\r\n"},
                 {boundary + 2, "\r\n\r"}, {boundary - 1, "\r"}};
    for (const auto& c : cases) {
      std::string text(c.size, 'y');
      for (size_t i = 99; i < c.size; i += 100) text[i] = '\n';
      text.replace(c.size - c.tail.size(), c.tail.size(), c.tail);
      testing_support::WriteFile(Dir() + "/edge", text);
      std::string name = "size " + std::to_string(c.size) + ", ending";
      for (char ch : c.tail) name += ch == '\r' ? " CR" : " LF";
      Check(kToolRunner, {name.c_str(),
                          {"{child}", "emit", "{dir}/edge"},
                          Arg("{child}") + Arg("emit") + Arg("{dir}/edge") + Progress(1, 1, "edge") +
                              Notice(LineEndingsAsSpaces(text)) + Completion(),
                          0});
    }
    boundary += block;
  }
}

TEST_F(ArgumentsAndChildRunTest, OutputLargerThanTheMemoryToBeHadIsReadToItsEndAndCut) {
#ifdef DV_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow "
                  "memory, so the sanitizer build cannot run under an address-space limit";
#else
  // ToolRunner and its children run with 64 MiB of address space; the
  // first child writes 96 MiB, the second 1 MiB. The first output is read
  // to its end (the child is not stopped by a full or closed pipe, so no
  // failure notice), what was held is written, the cut record follows, and
  // the run goes on.
  testing_support::WriteFile(Dir() + "/size96", "96");
  testing_support::WriteFile(Dir() + "/size1", "1");
  auto r = testing_support::RunAsCaller(
      "/bin/bash", {"-c", "ulimit -v 65536 && exec \"$0\" \"$@\"", kToolRunner, DV_TEST_CHILD,
                    "fill", Dir() + "/size96", Dir() + "/size1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  size_t kept = 0;
  ASSERT_NO_FATAL_FAILURE(FindCutRecord(r.out, &kept));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 64u << 20);
  auto lines = [](size_t n) {
    std::string s(n, 'x');
    for (size_t i = 63; i < n; i += 64) s[i] = ' ';
    return s;
  };
  const std::string want =
      Arg(DV_TEST_CHILD) + Arg("fill") + Arg(Dir() + "/size96") + Arg(Dir() + "/size1") +
      Progress(1, 2, "size96") + Notice(lines(kept)) +
      OutputCut(kept, 96u << 20, Dir() + "/size96") + Progress(2, 2, "size1") + Notice(lines(1u << 20)) + Completion();
  ExpectSameBytes(r.out, want);
#endif
}

TEST_F(ArgumentsAndChildRunTest, CutRecordCountsTheBytesTheChildWroteAndTheNoticeHoldsTheFirstOnes) {
#ifdef DV_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow "
                  "memory, so the sanitizer build cannot run under an address-space limit";
#else
  // Under 64 MiB of address space the child writes 100,000,007 bytes of
  // CR LF lines in writes of odd sizes, so reads of odd sizes come in after
  // the memory is gone: N counts every byte, K the bytes kept as the child
  // wrote them (before each CR LF became one space), and the notice is
  // exactly those K bytes with their line endings replaced (K may end
  // between a CR and its LF).
  const size_t total = 100000007;
  testing_support::WriteFile(Dir() + "/odd-size", std::to_string(total));
  auto r = testing_support::RunAsCaller(
      "/bin/bash", {"-c", "ulimit -v 65536 && exec \"$0\" \"$@\"", kToolRunner, DV_TEST_CHILD,
                    "odd", Dir() + "/odd-size"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t kept = 0;
  ASSERT_NO_FATAL_FAILURE(FindCutRecord(r.out, &kept));
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 64u << 20);
  std::string written(kept, 'x');
  for (size_t i = 0; i < kept; ++i)
    if (i % 64 == 62)
      written[i] = '\r';
    else if (i % 64 == 63)
      written[i] = '\n';
  const std::string want = Arg(DV_TEST_CHILD) + Arg("odd") + Arg(Dir() + "/odd-size") +
                           Progress(1, 1, "odd-size") + Notice(LineEndingsAsSpaces(written)) +
                           OutputCut(kept, total, Dir() + "/odd-size") + Completion();
  ExpectSameBytes(r.out, want);
#endif
}

TEST_F(ArgumentsAndChildRunTest, LargeOutputIsHeldWithinTheMemoryItNeeds) {
#ifdef DV_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow "
                  "memory, so the sanitizer build cannot run under an address-space limit";
#else
  // 256 MiB of output: held whole under an address-space limit of the
  // output plus 8 MiB (mapped blocks hold nothing but the output, the last
  // one shrinking to fit), and at most the output plus 64 MiB of address
  // space at its peak without a limit (no block over 32 MiB). The peak is
  // read while ToolRunner waits to write the notice, the whole output held.
  const size_t size = 256u << 20;
  testing_support::WriteFile(Dir() + "/size256", "256");
  const std::string cut = "Tool output cut";
  auto r = testing_support::RunAsCaller(
      "/bin/bash", {"-c", "ulimit -v " + std::to_string((size >> 10) + 8 * 1024) +
                              " && exec \"$0\" \"$@\"",
                    kToolRunner, DV_TEST_CHILD, "fill", Dir() + "/size256"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(cut), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(Completion()));

  size_t peak_kib = 0, resident_kib = 0;
  testing_support::CallerOptions options;
  options.before_reading = [&](pid_t pid) {
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    while (!testing_support::ReadFile(wchan).ends_with("pipe_write")) usleep(10000);
    peak_kib = testing_support::ProcStatusValue(pid, "VmPeak:");
    resident_kib = testing_support::ProcStatusValue(pid, "VmHWM:");
  };
  r = testing_support::RunAsCaller(kToolRunner, {DV_TEST_CHILD, "fill", Dir() + "/size256"},
                                   options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find(cut), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(Completion()));
  EXPECT_GT(peak_kib, size >> 10);
  EXPECT_LE(peak_kib, (size >> 10) + 64 * 1024) << "the output plus "
                                                  << (peak_kib - (size >> 10)) / 1024 << " MiB";
  // Memory is made resident only a little ahead of the bytes: the last
  // block, 32 MiB, holds less than 2 MiB of them.
  EXPECT_LE(resident_kib, (size >> 10) + 16 * 1024)
      << "the output plus " << (resident_kib - (size >> 10)) / 1024 << " MiB";
#endif
}

TEST_F(ArgumentsAndChildRunTest, TooLittleMemoryAnywhereEndsTheRunCleanlyNeverByAnAbort) {
#ifdef DV_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow "
                  "memory, so the sanitizer build cannot run under an address-space limit";
#else
  // ToolRunner under address-space limits from where the loader cannot even
  // start it (about 5.6 MiB) up to where the whole run fits (about 9 MiB),
  // in 16 KiB steps around the start and 64 KiB steps beyond: allocations fail at every step of the
  // start and of the run (the records, the child's start, the blocks of a
  // 1.5 MiB output). Each run either ends with its Complete record and 0,
  // or stops with status 71 and a line on standard error after whole
  // records and no Complete record; a run that the loader could not start
  // (127) wrote nothing. Never a signal (an abort is 134).
  const std::vector<std::string> args = {kToolRunner, DV_TEST_CHILD, "emit",
                                         Dir() + "/line", Dir() + "/big"};
  std::string big = BigContent();
  for (char& ch : big)
    if (ch == '\n') ch = ' ';
  const std::string whole = Arg(DV_TEST_CHILD) + Arg("emit") + Arg(Dir() + "/line") +
                            Arg(Dir() + "/big") + Progress(1, 2, "line") + Notice("one line ") +
                            Progress(2, 2, "big") + Notice(big) + Completion();
  int completed = 0, out_of_memory = 0, whole_runs = 0;
  for (size_t kib = 5120; kib <= 9728; kib += kib < 6656 ? 16 : 64) {
    std::vector<std::string> command = {"--as=" + std::to_string(kib * 1024), "--"};
    command.insert(command.end(), args.begin(), args.end());
    const auto r = testing_support::RunAsCaller("/usr/bin/prlimit", command);
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB, status " + std::to_string(r.status) +
                 ", standard error: " + r.err);
    ASSERT_TRUE(r.status == 0 || r.status == 71 || r.status == 127);
    if (r.status == 127) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    // Whole records of the three shapes, and a Complete record exactly
    // when the run ended with 0, as its last.
    size_t complete_at = std::string::npos;
    for (size_t at = 0; at < r.out.size();) {
      const size_t end = r.out.find(kEnd, at);
      ASSERT_NE(end, std::string::npos) << "a record cut at byte " << at;
      const std::string_view record(r.out.data() + at, end - at);
      ASSERT_TRUE(record.starts_with("Status Update\t") || record.starts_with("Tool Notice: ") ||
                  record.starts_with("Complete\t"))
          << record.substr(0, 80);
      if (record.starts_with("Complete\t")) complete_at = at;
      at = end + kEnd.size();
    }
    if (r.status == 0) {
      ++completed;  // standard error may hold what a child said as it failed
      EXPECT_EQ(complete_at, r.out.size() - Completion().size());
      whole_runs += r.out == whole;
    } else {
      ++out_of_memory;
      EXPECT_TRUE(r.err.ends_with("ToolRunner: out of memory, the run ends here\n"));
      EXPECT_EQ(complete_at, std::string::npos);
    }
  }
  // The sweep reached both sides of the start and a run that fits whole.
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(completed, 0);
  EXPECT_GT(whole_runs, 0);
#endif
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
