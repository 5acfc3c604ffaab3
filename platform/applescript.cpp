// AppleScriptMBS: a one-command "tell application" script, delivered to the
// running application over the user's D-Bus session bus as
// org.freedesktop.Application.ActivateAction(command, [], {}).
#include "platform/applescript.h"

#include <errno.h>

#include <systemd/sd-bus.h>

#include "platform/bundle.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr uint64_t kCallTimeoutUsec = 25ull * 1000 * 1000;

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
    if (Word(&word) && EqualsIgnoringCase(word, keyword)) return true;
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
  if (!p.Space() || !p.Word(command) || EqualsIgnoringCase(*command, "end")) return false;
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
    if (EqualsIgnoringCase(folder, name + ".app") || EqualsIgnoringCase(info.name, name))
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

int CallActivateAction(const std::string& identifier, const std::string& action) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return AppleScriptMBS::kNoConnection;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int result;
  int r = sd_bus_message_new_method_call(bus, &call, identifier.c_str(),
                                         ObjectPathOf(identifier).c_str(),
                                         "org.freedesktop.Application", "ActivateAction");
  if (r < 0) {
    // An identifier that cannot be a bus name or an object path: no
    // application can own it.
    result = AppleScriptMBS::kNotRunning;
  } else if (sd_bus_message_set_auto_start(call, 0) < 0 ||
             sd_bus_message_append(call, "sava{sv}", action.c_str(), 0, 0) < 0) {
    result = AppleScriptMBS::kNoConnection;
  } else {
    r = sd_bus_call(bus, call, kCallTimeoutUsec, &error, &reply);
    if (r >= 0) {
      result = 0;
    } else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
               sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      result = AppleScriptMBS::kNotRunning;
    } else if (sd_bus_is_open(bus) <= 0 || r == -ECONNRESET || r == -ENOTCONN ||
               r == -EPIPE || r == -ECONNREFUSED) {
      result = AppleScriptMBS::kNoConnection;
    } else if (r == -ETIMEDOUT || sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY) ||
               sd_bus_error_has_name(&error, SD_BUS_ERROR_TIMEOUT)) {
      result = AppleScriptMBS::kTimeout;
    } else {
      result = AppleScriptMBS::kAppError;
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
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
  last_error_ = identifier.empty() ? kNotRunning : CallActivateAction(identifier, command_);
}

}  // namespace platform
