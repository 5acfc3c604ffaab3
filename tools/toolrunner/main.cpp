#include "tools/toolrunner/app.h"

int main(int argc, char** argv) {
  static toolrunner::App app;
  app.Constructor();
  return platform::ConsoleApplication::Start(app, argc, argv);
}
