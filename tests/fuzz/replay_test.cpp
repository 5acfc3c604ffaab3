// Runs a fuzz target once over each file of its seed corpus (the folder
// DV_FUZZ_CORPUS, tests named DV_FUZZ_SUITE), so that the normal and the
// sanitizer build check the seeds on every test run.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(DV_FUZZ_SUITE, EverySeedRunsClean) {
  int seeds = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(DV_FUZZ_CORPUS)) {
    SCOPED_TRACE(entry.path().string());
    std::string bytes = testing_support::ReadFile(entry.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}
