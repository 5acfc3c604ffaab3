// AppleScriptMBS: a one-command "tell application" script, delivered to the
// running application over the user's D-Bus session bus as
// org.freedesktop.Application.ActivateAction(command, [], {}).
#include "platform/desktop/applescript.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstdint>

#include "platform/plist/bundle.h"
#include "platform/base/text.h"
#include "platform/desktop/process.h"
#include "platform/base/quit.h"

namespace platform {
namespace {

int64_t g_limit_usec = 25ll * 1000 * 1000;
// How far past the deadline sd-bus's own timer for the call is set.
constexpr uint64_t kBusTimerMarginUsec = 60ull * 1000 * 1000;

class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }

  // Skips spaces and tabs; true when it skipped any.
  bool Blanks() {
    size_t start = pos_;
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    return pos_ > start;
  }

  // Skips spaces, tabs, CR and LF; true when a CR or LF was among them.
  bool Space() {
    bool line_break = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\r' || c == '\n') line_break = true;
      else if (c != ' ' && c != '\t') break;
      ++pos_;
    }
    return line_break;
  }

  // A word of letters, digits and underscores, not starting with a digit.
  bool Word(std::string* word) {
    size_t start = pos_;
    while (pos_ < s_.size() && IsWordChar(s_[pos_], pos_ == start)) ++pos_;
    if (pos_ == start) return false;
    *word = s_.substr(start, pos_ - start);
    return true;
  }

  bool Keyword(const char* keyword) {
    size_t start = pos_;
    std::string word;
    if (Word(&word) && TextEquals(word, keyword)) return true;
    pos_ = start;
    return false;
  }

  // "text" on one line, not empty.
  bool Quoted(std::string* text) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    size_t end = s_.find('"', pos_ + 1);
    if (end == std::string::npos || end == pos_ + 1) return false;
    std::string inner = s_.substr(pos_ + 1, end - pos_ - 1);
    if (inner.find_first_of("\r\n") != std::string::npos) return false;
    *text = inner;
    pos_ = end + 1;
    return true;
  }

 private:
  static bool IsWordChar(char c, bool first) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    return letter || (!first && c >= '0' && c <= '9');
  }

  const std::string& s_;
  size_t pos_ = 0;
};

bool ParseTell(const std::string& source, std::string* app, std::string* command) {
  Parser p(source);
  p.Space();
  if (!p.Keyword("tell") || !p.Blanks() || !p.Keyword("application")) return false;
  p.Blanks();
  if (!p.Quoted(app)) return false;
  bool blank = p.Blanks();
  if (blank && p.Keyword("to")) {
    // tell application "<name>" to <command>
    if (!p.Blanks() || !p.Word(command)) return false;
    p.Space();
    return p.AtEnd();
  }
  // The block: the command and "end tell" each on a line of their own.
  if (!p.Space() || !p.Word(command) || TextEquals(*command, "end")) return false;
  if (!p.Space() || !p.Keyword("end") || !p.Blanks() || !p.Keyword("tell")) return false;
  p.Space();
  return p.AtEnd();
}

// The bundle identifier of the current user's first running process whose
// bundle is "<name>.app" or has CFBundleName <name>; empty when none.
std::string RunningApplicationIdentifier(const std::string& name) {
  ProcessMBS process;
  for (bool more = process.GetFirstProcess(); more; more = process.GetNextProcess()) {
    const std::string& bundle = process.BundlePath();
    if (bundle.empty()) continue;
    std::string folder = bundle.substr(bundle.rfind('/') + 1);
    BundleInfo info;
    if (!ReadBundleInfo(bundle, &info)) continue;
    if (TextEquals(folder, name + ".app") || TextEquals(info.name, name))
      return info.identifier;
  }
  return "";
}

std::string ObjectPathOf(const std::string& identifier) {
  std::string path = "/" + identifier;
  for (char& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  return path;
}

int64_t MonotonicUsec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The answer to the method call, once it has come (or sd-bus has given up
// on it).
struct Answer {
  bool came = false;
  std::string error_name;  // empty for a method return
  // The error was sent by another connection on the bus (the application),
  // not by the bus daemon and not made up by sd-bus itself.
  bool error_from_peer = false;
};

// True when sender, the sender of an answer that came on a bus
// connection, is another client of the bus daemon. The daemon stamps
// everything a client sends with that client's unique name (":1.42"),
// which no client can forge; what the daemon says itself comes from
// "org.freedesktop.DBus", and what sd-bus makes up (a lost connection, its
// own timer) from no unique name.
bool SentByPeer(const char* sender) { return sender != nullptr && sender[0] == ':'; }

int OnAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->came = true;
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    answer->error_name = e->name ? e->name : SD_BUS_ERROR_FAILED;
    answer->error_from_peer = SentByPeer(sd_bus_message_get_sender(m));
  }
  return 0;
}

// The code of an answer that came before the deadline. An error that the
// application sent is its own (-1708), whatever its name: only the bus
// daemon and sd-bus speak for the bus. sd-bus's own timer for the call
// runs past the deadline (CallActivateAction), so a NoReply here never
// means that time ran out: either sd-bus gave it to every waiting call
// because our connection ended, or the bus daemon sent it because the
// application's connection ended without an answer. Either way the
// connection to the application is gone.
int CodeOfAnswer(const Answer& answer, sd_bus* bus) {
  const std::string& name = answer.error_name;
  if (name.empty()) return 0;
  if (answer.error_from_peer) return AppleScriptMBS::kAppError;
  if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER)
    return AppleScriptMBS::kNotRunning;
  if (sd_bus_is_open(bus) <= 0 || name == SD_BUS_ERROR_NO_REPLY)
    return AppleScriptMBS::kNoConnection;
  if (name == SD_BUS_ERROR_TIMEOUT) return AppleScriptMBS::kTimeout;
  return AppleScriptMBS::kAppError;
}

// Waits for the answer to the call on bus until deadline (CLOCK_MONOTONIC
// microseconds), driving the connection (authentication, Hello, the call)
// without ever blocking in sd-bus itself, and watching the quit signals.
int AwaitAnswer(sd_bus* bus, const Answer& answer, int64_t deadline) {
  int quit_fd = OpenQuitSignalFd();
  int result;
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (answer.came) {
      result = CodeOfAnswer(answer, bus);
      break;
    }
    if (r < 0) {
      result = AppleScriptMBS::kNoConnection;
      break;
    }
    if (r > 0) continue;  // more to process before waiting
    int64_t now = MonotonicUsec();
    if (now >= deadline) {
      result = AppleScriptMBS::kTimeout;
      break;
    }
    int fd = sd_bus_get_fd(bus);
    int events = sd_bus_get_events(bus);
    uint64_t bus_until = UINT64_MAX;
    if (fd < 0 || events < 0 || sd_bus_get_timeout(bus, &bus_until) < 0) {
      result = AppleScriptMBS::kNoConnection;
      break;
    }
    int64_t until = deadline;
    if (bus_until < static_cast<uint64_t>(until)) until = static_cast<int64_t>(bus_until);
    int64_t left = until > now ? until - now : 0;
    struct timespec timeout = {static_cast<time_t>(left / 1000000),
                               static_cast<long>(left % 1000000) * 1000};
    struct pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {quit_fd, POLLIN, 0}};
    int n = ppoll(fds, quit_fd >= 0 ? 2 : 1, &timeout, nullptr);
    if (n < 0 && errno != EINTR) {
      result = AppleScriptMBS::kNoConnection;
      break;
    }
    if (n > 0 && quit_fd >= 0 && (fds[1].revents & POLLIN)) {
      result = AppleScriptMBS::kCancelled;
      break;
    }
  }
  if (quit_fd >= 0) close(quit_fd);
  return result;
}

// Calls ActivateAction(action) on the application that owns identifier on
// the session bus. The whole of it, from connecting to the answer, takes
// at most limit_usec; a pending quit ends it at once.
int CallActivateAction(const std::string& identifier, const std::string& action,
                       int64_t limit_usec) {
  const int64_t deadline = MonotonicUsec() + limit_usec;
  // Opening starts connecting (a non-blocking connect, authentication
  // queued); it fails at once when there is no bus address or nothing
  // listens there.
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return AppleScriptMBS::kNoConnection;
  sd_bus_message* call = nullptr;
  sd_bus_slot* slot = nullptr;
  Answer answer;
  int result;
  int r = sd_bus_message_new_method_call(bus, &call, identifier.c_str(),
                                         ObjectPathOf(identifier).c_str(),
                                         "org.freedesktop.Application", "ActivateAction");
  if (r < 0) {
    // An identifier that cannot be a bus name or an object path: no
    // application can own it.
    result = AppleScriptMBS::kNotRunning;
  } else if (sd_bus_message_set_auto_start(call, 0) < 0 ||
             sd_bus_message_append(call, "sava{sv}", action.c_str(), 0, 0) < 0 ||
             // sd-bus's timer for the call must never answer first: running
             // out of time is the deadline's alone (see CodeOfAnswer).
             sd_bus_call_async(bus, &slot, call, OnAnswer, &answer,
                               static_cast<uint64_t>(limit_usec) + kBusTimerMarginUsec) < 0) {
    result = AppleScriptMBS::kNoConnection;
  } else {
    result = AwaitAnswer(bus, answer, deadline);
  }
  sd_bus_slot_unref(slot);
  sd_bus_message_unref(call);
  // No flush: it would wait, without a limit of ours, for a bus that does
  // not answer.
  sd_bus_close_unref(bus);
  return result;
}

}  // namespace

void AppleScriptMBS::Compile(const std::string& source) {
  std::string app, command;
  compiled_ = ParseTell(source, &app, &command);
  app_name_ = compiled_ ? app : "";
  command_ = compiled_ ? command : "";
  last_error_ = compiled_ ? 0 : kSyntaxError;
}

void AppleScriptMBS::Execute() {
  if (!compiled_) {
    last_error_ = kSyntaxError;
    return;
  }
  std::string identifier = RunningApplicationIdentifier(app_name_);
  last_error_ = identifier.empty() ? kNotRunning
                                    : CallActivateAction(identifier, command_, g_limit_usec);
}

void AppleScriptMBS::SetTimeLimitForTesting(int64_t milliseconds) {
  g_limit_usec = milliseconds * 1000;
}

}  // namespace platform
