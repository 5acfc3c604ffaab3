/*
 * Hands the static ArchStripper application to the console start routine.
 */
#include "tools/archstripper/app.h"

int main(int argc, char** argv) {
  static archstripper::App app;
  return platform::ConsoleApplication::Start(app, argc, argv);
}
