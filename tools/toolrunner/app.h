// ToolRunner: runs one named tool, with one fixed list of tool arguments,
// once for each file listed on the command line, and reports every step as
// status lines on standard output.
//
//   ToolRunner <tool path> "<tool arguments, split at spaces>" <file>...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/console/console.h"

namespace toolrunner {

class App : public platform::ConsoleApplication {
 public:
  // The output channel of the run; empty until Event_Run sets it.
  platform::StandardOutputStreamPtr xOut;

  // The whole run. Returns 0 after the completion record; -101 no kept
  // argument, -102 fewer than three, -103 the tool cannot be found, each
  // right after its fatal record.
  int32_t Event_Run(const std::vector<std::string>& args) override;
};

}  // namespace toolrunner
