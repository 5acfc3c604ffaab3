/*
 * Builds the exact records the tools print, prepares the fixture files that cases name, and runs
 * one Case through RunAsCaller. Expected output is made by joining the builders' records, each
 * ending in kEnd with no line feed. Check expands the {dir} and {child} placeholders in a case's
 * arguments, wanted output, standard input and wanted standard error, runs the program in the test
 * folder, then compares status and both outputs. SetUp must have written the fixtures before any
 * Check that names them.
 */
#include "tests/tools/common/tools_test_support.h"

#include <sys/stat.h>

namespace tools_test {

using testing_support::WriteFile;

namespace {
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is not
  // expanded again and the loop cannot feed on its own output.
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
}
}  // namespace

std::string Arg(const std::string& a) { return "Status Update\tMisc\tArgument Processed: " + a + kEnd; }
// k counts files from 1 up to n, and name is what the tool shows for the file, e.g. Progress(2,
// 12, "empty") is "2/12" then TAB then "empty".
std::string Progress(int k, int n, const std::string& name) {
  return "Status Update\tGUI\t" + std::to_string(k) + "/" + std::to_string(n) + "\t" + name + kEnd;
}
std::string SkippedPath(const std::string& t) {
  return "Status Update\tNon-Fatal Error\tSkipped file as the path could not be parsed: " + t + kEnd;
}
std::string SkippedFolder(const std::string& p) {
  return "Status Update\tNon-Fatal Error\tSkipped item as it was a folder not file: " + p + kEnd;
}
std::string Notice(const std::string& o) { return "Tool Notice: " + o + kEnd; }
std::string Failure(int status, const std::string& p) {
  return "Tool Notice: Failed on file due to error code " + std::to_string(status) + ": " + p + kEnd;
}
// The record opens with kCutHead, which FindCutRecord looks for to read the kept count that
// follows it.
std::string OutputCut(size_t kept, uint64_t total, const std::string& p) {
  return kCutHead + std::to_string(kept) + " of " + std::to_string(total) + " bytes kept: " + p +
         kEnd;
}
// Fatal and Completion both open with "Complete\t", the shape that Check requires exactly once, as
// the last record.
std::string Fatal(const std::string& d) { return "Complete\tFatal Error\t" + d + kEnd; }
std::string Completion() { return "Complete\tOK\tOK" + kEnd; }

std::string ToolsTest::BigContent() {
  // Numbered lines are added until at least 3 << 19 bytes (1.5 MiB), so the last line takes the
  // content slightly past that size.
  std::string big;
  while (big.size() < (3u << 19)) big += "line " + std::to_string(big.size()) + " of big\n";
  return big;
}

void ToolsTest::SetUp() {
  WriteFile(dir_.Sub("empty"), "");
  WriteFile(dir_.Sub("line"), "one line\n");
  WriteFile(dir_.Sub("lf"), "\n");
  WriteFile(dir_.Sub("crlf"), "a\r\nb\r\n\r\n");
  WriteFile(dir_.Sub("odd"), "\xff\xfe\tx[ENDOFLINE]y\r");
  WriteFile(dir_.Sub("big"), BigContent());
  WriteFile(dir_.Sub("err"), "to stderr\n");
  // Unlike nointerp, plain is given no chmod here; the cases expect status 126 when it is used as
  // the tool.
  WriteFile(dir_.Sub("plain"), "#!/bin/sh\nexit 0\n");
  WriteFile(dir_.Sub("nointerp"), "#!/no/such/interpreter\n");
  chmod(dir_.Sub("nointerp").c_str(), 0755);
  WriteFile(dir_.Sub("folder/inside"), "");
  WriteFile(dir_.Sub(OddName()), "odd name\n");
}

std::string ToolsTest::X(const std::string& s) const {
  std::string out = s;
  // {dir} is expanded before {child}.
  ReplaceAll(out, "{dir}", dir_.path());
  ReplaceAll(out, "{child}", DV_TEST_CHILD);
  return out;
}

testing_support::CallerResult ToolsTest::Check(const std::string& program, const Case& c,
                                               testing_support::CallerOptions options) {
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(X(a));
  // options is a copy, so setting cwd and stdin here leaves the caller's options unchanged;
  // relative arguments such as "gone" resolve in the test folder.
  options.cwd = dir_.path();
  options.stdin_data = X(c.stdin_data);
  testing_support::CallerResult r = testing_support::RunAsCaller(program, args, options);
  const std::string want = X(c.want);
  EXPECT_EQ(r.status, c.status) << c.name;
  // Long outputs are compared by size and equality without printing both strings whole.
  if (r.out.size() > 4096 || want.size() > 4096) {
    EXPECT_EQ(r.out.size(), want.size()) << c.name;
    EXPECT_TRUE(r.out == want) << c.name << ": long output differs";
  } else {
    EXPECT_EQ(r.out, want) << c.name;
  }
  EXPECT_EQ(r.err, X(c.want_err)) << c.name;
  // Exactly one record of the Complete shape, and it comes last.
  size_t completes = r.out.rfind("Complete\t", 0) == 0 ? 1 : 0;
  for (size_t i = r.out.find(kEnd + "Complete\t"); i != std::string::npos;
       i = r.out.find(kEnd + "Complete\t", i + 1))
    ++completes;
  EXPECT_EQ(completes, 1u) << c.name;
  size_t last = r.out.rfind("Complete\t");
  EXPECT_TRUE(last != std::string::npos &&
              r.out.find(kEnd, last) + kEnd.size() == r.out.size())
      << c.name << ": the Complete record is not last";
  return r;
}

}  // namespace tools_test
