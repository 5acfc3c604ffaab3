// ArchStripper's own body built with a lipo of the test's choosing
// (DV_LIPO_PATH) in place of "/usr/bin/lipo".
#include "tools/archstripper/app.h"

namespace {
class TestApp : public archstripper::App {
 public:
  int32_t Event_Run(const std::vector<std::string>& args) override {
    return RunWithLipo(args, DV_LIPO_PATH);
  }
};
}  // namespace

int main(int argc, char** argv) {
  static TestApp app;
  return platform::ConsoleApplication::Start(app, argc, argv);
}
