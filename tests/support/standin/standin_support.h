// Test support around the stand-in main application: a private session bus
// and stand-in bundles whose records a test reads.
//
//   testing_support::TempDir tmp;
//   standin::SessionBus bus(tmp.Sub("bus"));     // sets DBUS_SESSION_BUS_ADDRESS
//   std::string record = tmp.Sub("standin.log");
//   std::string app = standin::MakeBundle(tmp.Sub("Applications"), record);
//   ... start it (FolderItem::Launch, or the agent does) ...
//   ASSERT_TRUE(standin::WaitForRecord(record, "ready"));
//   standin::Records(record)  // {"start pid=... AutoQuickCleanOnNextLaunch=true", "ready", ...}
//   standin::StopAll(record); // SIGTERM to every stand-in that recorded a start
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace standin {

// A private dbus-daemon (session configuration) listening on a socket in
// folder (made if missing). Its address is put in this process's
// DBUS_SESSION_BUS_ADDRESS, so that programs started from here and the
// platform's session bus calls use it. Stops the daemon, waits for it and
// restores the variable when destroyed. Aborts the test program when the
// daemon cannot be started.
class SessionBus {
 public:
  explicit SessionBus(const std::string& folder);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // Stops the daemon now (every connection to it breaks).
  void Stop();
  // Makes the bus stop answering, for every connection made from now on:
  // the socket's path then leads to a listener that never takes a
  // connection, so that a client connects, sends its authentication and
  // waits for an answer that never comes. Connections made before go on
  // as they were. No signal is involved, so nothing done to this
  // process's group (a SIGCONT when it is orphaned) can end the freeze.
  // Resume leads the path back to the daemon; connections made while
  // paused are then dropped. Aborts the test program when the socket's
  // path cannot be switched.
  void Pause();
  void Resume();

 private:
  pid_t pid_ = -1;
  std::string socket_;       // the path in the address
  int silent_ = -1;          // the listener that never answers, while paused
  std::string address_;
  std::string old_address_;
  bool had_old_address_ = false;
};

// How the stand-in takes every action.
enum class Answer {
  kReply,          // answers it
  kRefuse,         // answers it with a D-Bus error (BundleOptions::error)
  kEndUnanswered,  // ends at the first action, without answering it
  kHold,           // never answers it
};

struct BundleOptions {
  Answer answer = Answer::kReply;
  std::string domain;    // CFBundleIdentifier; empty: the build's domain
  std::string name = "Dustvane";
  // The name of the error it refuses with (kRefuse); empty:
  // com.dustvane.Standin.Error.Refused.
  std::string error;
};

// Makes folder/<name>.app, a bundle of the stand-in that records into record
// (an absolute path). Returns the bundle's path. Aborts the test program on
// failure.
std::string MakeBundle(const std::string& folder, const std::string& record,
                       const BundleOptions& options = {});

// The lines of the record file, in order (none when there is no file).
std::vector<std::string> Records(const std::string& record);

// Waits (polling every 10 ms, at most timeout_ms) until the record file has
// a line equal to line, or beginning with it when line ends in a space or
// '='. True when it came.
bool WaitForRecord(const std::string& record, const std::string& line,
                   int timeout_ms = 20000);

// The pids of every "start pid=" line.
std::vector<pid_t> StartedPids(const std::string& record);

// Sends SIGTERM to every stand-in that recorded a start and has not recorded
// "quit" yet, and waits (up to 10 s) until as many "quit" lines as starts
// are in the record or the processes are gone.
void StopAll(const std::string& record);

}  // namespace standin
