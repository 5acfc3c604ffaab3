#include "tools/archstripper/app.h"

int main(int argc, char** argv) {
  static archstripper::App app;
  app.Constructor();
  return platform::ConsoleApplication::Start(app, argc, argv);
}
