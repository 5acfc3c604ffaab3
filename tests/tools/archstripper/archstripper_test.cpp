// ArchStripper's lipo check, pair grammar and per-file loop, run as its
// caller runs it: the shipped program against whatever is at /usr/bin/lipo,
// and its body built with a stand-in lipo (llvm-lipo underneath) and with a
// lipo that does not exist, so that both roads run on every machine. The
// universal files are made at test time from tiny Mach-O objects.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/tools/common/tools_test_support.h"

namespace tools_test {
namespace {

using testing_support::ReadFile;
using testing_support::RunAsCaller;
using testing_support::WriteFile;

// kShipped is the program as installed, so it runs whatever /usr/bin/lipo the machine has; the
// other two are builds of the same body that differ only in the lipo path they are given.
const std::string kShipped = DV_BIN_DIR "/ArchStripper";
const std::string kWithLipo = DV_WITH_LIPO;
const std::string kWithoutLipo = DV_WITHOUT_LIPO;

class ArchStripperTest : public ToolsTest {
 protected:
  // The universal file is built once per test: a one-function source is assembled for x86_64 and
  // for arm64, and the two objects are joined with DV_LLVM_LIPO -create.
  void SetUp() override {
    ToolsTest::SetUp();
    WriteFile(Dir() + "/tiny.s", ".text\n.globl _f\n_f:\n  ret\n");
    for (const char* arch : {"x86_64", "arm64"})
      Tool(DV_LLVM_MC, {"-triple", std::string(arch) + "-apple-macos", "-filetype=obj",
                        Dir() + "/tiny.s", "-o", Dir() + "/" + arch + ".o"});
    Tool(DV_LLVM_LIPO,
         {"-create", Dir() + "/x86_64.o", Dir() + "/arm64.o", "-output", Dir() + "/universal"});
    universal_ = ReadFile(Dir() + "/universal");
    // Tool only records a failure and goes on, so this is where to stop; a fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_FALSE(universal_.empty());
  }

  // Runs a tool that the test needs; it must succeed.
  std::string Tool(const std::string& program, const std::vector<std::string>& args) {
    auto r = RunAsCaller(program, args);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    return r.out;
  }

  // Fresh files for one case: "fat" (x86_64 and arm64) and "thin"
  // (x86_64 only).
  void FreshFiles() {
    // Cases change "fat" in place, so each one needs fresh copies; "thin" is a plain x86_64
    // object, not a universal file, so lipo -remove on it fails.
    WriteFile(Dir() + "/fat", universal_);
    WriteFile(Dir() + "/thin", ReadFile(Dir() + "/x86_64.o"));
  }

  std::string Archs(const std::string& file) {
    // lipo -archs ends its list with a line feed; stripping trailing line feeds and spaces lets
    // the result match "x86_64 arm64" as written.
    std::string out = Tool(DV_LLVM_LIPO, {"-archs", Dir() + "/" + file});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::string universal_;
};

struct ArchCase {
  Case run;
  // Each case binds this reference to kWithLipo or kWithoutLipo, namespace constants that live
  // longer than the array.
  const std::string& program;
  std::string fat_after;  // the architectures left in "fat"
};

TEST_F(ArchStripperTest, LipoCheckPairsAndPerFileLoop) {
  // A last path component of 256 bytes, which the cases expect to be reported with SkippedPath and
  // dropped with its architecture.
  const std::string too_long = "{dir}/" + std::string(256, 'x');
  const std::string lipo_missing = Fatal("Helper tool 'lipo' could not be found on this system.");
  const std::string both = "x86_64 arm64";
  // For example, in "the same file twice" the first pair removes x86_64 and leaves arm64; the
  // second asks lipo to remove arm64, lipo refuses with status 1, a Failure record follows, the
  // run still exits 0, and "fat" ends as arm64.
  const ArchCase cases[] = {
      {{"no lipo, no argument", {}, lipo_missing, 155}, kWithoutLipo, both},
      {{"no lipo: nothing but its record, whatever the arguments", {"{dir}/fat", "arm64"},
        lipo_missing, 155},
       kWithoutLipo, both},
      {{"no argument", {}, Fatal("No arguments were specified."), 154}, kWithLipo, both},
      {{"only blank arguments", {"", "  ", "\t"}, Fatal("No arguments were specified."), 154},
       kWithLipo, both},
      {{"three kept arguments", {"{dir}/fat", "arm64", "{dir}/thin"},
        Arg("{dir}/fat") + Arg("arm64") + Arg("{dir}/thin") +
            Fatal("Uneven number of arguments specified."),
        153},
       kWithLipo, both},
      {{"a blank argument inside a pair is dropped", {"{dir}/fat", " ", "x86_64"},
        Arg("{dir}/fat") + Arg("x86_64") + Progress(1, 1, "fat") + Completion(), 0},
       kWithLipo, "arm64"},
      {{"a pair whose file gives no reference is dropped whole",
        {too_long, "x86_64", "fat", "arm64"},
        Arg(too_long) + Arg("x86_64") + Arg("fat") + Arg("arm64") + SkippedPath(too_long) +
            Progress(1, 1, "fat") + Completion(),
        0},
       kWithLipo, "x86_64"},
      {{"file arguments are used untrimmed", {" " + too_long + " ", "x86_64", "fat ", "arm64"},
        Arg(" " + too_long + " ") + Arg("x86_64") + Arg("fat ") + Arg("arm64") +
            SkippedPath(" " + too_long + " ") + Progress(1, 1, "fat ") +
            SkippedPath("{dir}/fat ") + Completion(),
        0},
       kWithLipo, both},
      {{"missing file: skipped with its POSIX path", {"gone", "arm64"},
        Arg("gone") + Arg("arm64") + Progress(1, 1, "gone") + SkippedPath("{dir}/gone") +
            Completion(),
        0},
       kWithLipo, both},
      {{"a folder is skipped", {"{dir}/folder/", "arm64"},
        Arg("{dir}/folder/") + Arg("arm64") + Progress(1, 1, "folder") +
            SkippedFolder("{dir}/folder") + Completion(),
        0},
       kWithLipo, both},
      {{"the same file twice: the second run works on what the first left",
        {"{dir}/fat", "x86_64", "{dir}/fat", "arm64"},
        Arg("{dir}/fat") + Arg("x86_64") + Arg("{dir}/fat") + Arg("arm64") +
            Progress(1, 2, "fat") + Progress(2, 2, "fat") + Failure(1, "{dir}/fat") +
            Completion(),
        0, "", "lipo: -remove's specified would result in an empty fat file\n"},
       kWithLipo, "arm64"},
      {{"the architecture reaches lipo untrimmed", {"{dir}/fat", " arm64 "},
        Arg("{dir}/fat") + Arg(" arm64 ") + Progress(1, 1, "fat") + Failure(1, "{dir}/fat") +
            Completion(),
        0, "",
        "lipo: -remove ' arm64 ' specified but fat file: {dir}/fat does not contain that "
        "architecture\n"},
       kWithLipo, both},
      {{"every lipo run fails", {"{dir}/thin", "x86_64", "{dir}/" + OddName(), "arm64"},
        Arg("{dir}/thin") + Arg("x86_64") + Arg("{dir}/" + OddName()) + Arg("arm64") +
            Progress(1, 2, "thin") + Failure(1, "{dir}/thin") + Progress(2, 2, OddName()) +
            Failure(1, "{dir}/" + OddName()) + Completion(),
        0, "",
        "lipo: input file ({dir}/thin) must be a fat file when the -remove option is "
        "specified\nlipo: can't figure out the architecture type of: {dir}/" + OddName() + "\n"},
       kWithLipo, both},
  };
  for (const ArchCase& c : cases) {
    // This must run before each Check because an earlier case may have stripped "fat"; the
    // architectures left then show what lipo actually did.
    FreshFiles();
    Check(c.program, c.run);
    EXPECT_EQ(Archs("fat"), c.fat_after) << c.run.name;
  }
}

TEST_F(ArchStripperTest, ShippedProgramRunsUsrBinLipo) {
  FreshFiles();
  struct stat st;
  // Only existence is checked; when lipo is present just the no-argument run is made, and when it
  // is missing the lipo check must come first and leave "fat" whole.
  if (stat("/usr/bin/lipo", &st) == 0) {
    Check(kShipped, {"lipo present, no argument", {}, Fatal("No arguments were specified."), 154});
  } else {
    Check(kShipped, {"lipo missing", {"{dir}/fat", "arm64"},
                     Fatal("Helper tool 'lipo' could not be found on this system."), 155});
    EXPECT_EQ(Archs("fat"), "x86_64 arm64");
  }
}

}  // namespace
}  // namespace tools_test
