// Commands to running applications: a "tell application" script, delivered
// over the D-Bus session bus as org.freedesktop.Application.ActivateAction.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class AppleScriptMBS {
 public:
  // Error codes of Lasterror.
  static constexpr int kSyntaxError = -2740;
  static constexpr int kNotRunning = -600;
  static constexpr int kNoConnection = -609;
  static constexpr int kAppError = -1708;
  static constexpr int kTimeout = -1712;
  static constexpr int kCancelled = -128;

  // Accepts `tell application "<name>"`, one command, `end tell` (any
  // spaces, tabs, CR or LF between them) or the one-line
  // `tell application "<name>" to <command>`. Anything else: Lasterror
  // -2740.
  void Compile(const std::string& source);
  // Delivers the compiled command to the running application of that name
  // and waits for its answer: 25 s at most for the whole of it, connecting
  // to the session bus included. Lasterror: 0 on success; -2740 when
  // nothing compiled; -600 no such application runs or its name has no
  // owner; -609 no session bus (no address, nothing listening), the
  // connection to the bus broke, or the application's connection ended
  // without an answer (it quit or crashed while the command was on its
  // way); -1708 the application answered with an error, whatever its name
  // (-600, -609 and -1712 come only from what the bus daemon or sd-bus
  // report); -1712 no answer in time (a bus that does not answer
  // included); -128 given up because a quit signal is pending
  // (platform/base/quit.h). Called on the agent's thread.
  void Execute();
  int Lasterror() const { return last_error_; }

  // Sets the limit of every later Execute (25 s unless set). Tests only.
  static void SetTimeLimitForTesting(int64_t milliseconds);

 private:
  bool compiled_ = false;
  std::string app_name_;
  std::string command_;
  int last_error_ = 0;
};

}  // namespace platform
