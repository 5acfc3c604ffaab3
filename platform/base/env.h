// The few operating-system services that tests must control, behind one
// seam: the clock, the debug log, the message box, the special folders and
// the list of running processes. Production code reaches them through
// Env::Current(); tests install a fake with Env::SetCurrent().
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

class Env {
 public:
  virtual ~Env() = default;

  // The present moment as local wall-clock seconds counted from
  // 1904-01-01 00:00:00 (the Date.TotalSeconds scale).
  virtual double NowLocalTotalSeconds() = 0;

  // Writes one debug log entry. Never fails as seen by the caller.
  virtual void DebugLog(const std::string& line) = 0;

  // Shows text in a modal message box and returns true when it is closed;
  // false at once where no box can be shown, having logged nothing (the
  // text is the caller's to log).
  virtual bool MessageBox(const std::string& text) = 0;

  // The current user's Library folder and the Applications folder, as
  // absolute paths; empty when none can be had.
  virtual std::string UserLibraryPath() = 0;
  virtual std::string ApplicationsPath() = 0;

  // The current user's running processes, in ascending pid order.
  virtual std::vector<int> ListProcessIds() = 0;

  // The absolute path of the executable of process pid. Returns false when
  // the process has gone or cannot be examined.
  virtual bool ProcessExecutable(int pid, std::string* path) = 0;

  // Told by FolderItem::Launch right before it starts program, once every
  // check has passed: what the program will find at its start is in place.
  // The POSIX environment does nothing; a test's sees the order of a launch
  // against the other effects of the caller.
  virtual void LaunchingProgram(const std::string& program) { (void)program; }

  // The environment in use. Never null: the POSIX one unless a test has
  // installed another.
  static Env* Current();

  // Installs env (null restores the POSIX one) and returns the one it
  // replaces. For tests, called while no other thread uses the platform.
  static Env* SetCurrent(Env* env);

  // The one POSIX implementation.
  static Env* Posix();
};

// Writes one line to the debug log of the current Env.
namespace System {
void DebugLog(const std::string& line);
}

// Shows text in the current Env's modal message box and returns when it is
// closed. Where no box can be shown, hands text to not_shown instead, or
// when that is empty writes it to the debug log. Any caller.
void MsgBox(const std::string& text,
            const std::function<void(const std::string&)>& not_shown = nullptr);

}  // namespace platform
