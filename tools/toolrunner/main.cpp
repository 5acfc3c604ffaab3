/*
 * Hands the static ToolRunner application to the console start routine.
 */
#include "tools/toolrunner/app.h"

int main(int argc, char** argv) {
  static toolrunner::App app;
  return platform::ConsoleApplication::Start(app, argc, argv);
}
