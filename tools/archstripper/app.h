// ArchStripper: for each (file, architecture) pair on the command line,
// runs "/usr/bin/lipo" to remove that architecture from the file, writing
// the result over the file, and reports every step as status lines on
// standard output.
//
//   ArchStripper <file> <architecture> [<file> <architecture>]...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/console/console.h"

namespace archstripper {

class App : public platform::ConsoleApplication {
 public:
  // The output channel of the run; empty until Event_Run sets it.
  platform::StandardOutputStreamPtr xOut;

  // The whole run with "/usr/bin/lipo" (RunWithLipo). Returns 0 after the
  // completion record; -101 lipo cannot be found, -102 no kept argument,
  // -103 an odd number of kept arguments, each right after its fatal record.
  int32_t Event_Run(const std::vector<std::string>& args) override;

 protected:
  // The body of Event_Run with lipo at lipo_path: lipo_path is both the
  // item tested for existence and the launch path of every lipo run.
  int32_t RunWithLipo(const std::vector<std::string>& args, const std::string& lipo_path);
};

}  // namespace archstripper
