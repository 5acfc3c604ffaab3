// DustvaneHelper: the background agent. Takes no arguments; runs until it is
// told to quit (SIGTERM, SIGINT, SIGHUP) and then exits with status 0.
#include <memory>

#include "agent/app.h"

int main() {
  auto app = std::make_unique<App>();
  const int status = app->Run();
  app.reset();
  return status;
}
