// A stand-in for the main application, for tests and the demo.
//
//   dustvane-standin --make-bundle FOLDER --record FILE [--domain ID]
//                    [--name NAME] [--refuse [ERROR] | --end-unanswered | --hold]
// makes FOLDER/NAME.app (NAME defaults to Dustvane, ID to the build's
// domain): Contents/Info.plist with CFBundleIdentifier ID,
// CFBundleExecutable and CFBundleName NAME; Contents/MacOS/NAME, a copy of
// this program; Contents/Resources/standin.conf naming the record file and
// how to take actions. Prints the bundle's path.
//
// Started with no arguments from inside such a bundle (the way a launcher
// starts it), it appends one line per event to the record file:
//   start pid=<pid> AutoQuickCleanOnNextLaunch=<true|false|absent|other>
//       the value found in $HOME/Library/Preferences/<ID>.plist at start
//   ready                  owns ID on the session bus and serves
//                          org.freedesktop.Application at /<ID with . -> />
//   action <name>          an ActivateAction call it answered
//   refused <name>         an ActivateAction call it refused (--refuse): it
//                          answered with the D-Bus error named ERROR, or
//                          com.dustvane.Standin.Error.Refused
//   ended <name>           an ActivateAction call it got, and then ended at
//                          once without answering (--end-unanswered)
//   held <name>            an ActivateAction call it got and never answers
//                          (--hold)
//   error <text>           it could not start serving; it then exits 1
//   quit                   it ends (SIGTERM, SIGINT, SIGHUP, or the bus went)
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/plist/bundle.h"

namespace {

std::string g_record;
// How it takes an action: "reply", "refuse", "end" (ends without answering)
// or "hold" (never answers).
std::string g_answer = "reply";
// The name of the error it refuses with.
std::string g_error = "com.dustvane.Standin.Error.Refused";

void Record(const std::string& line) {
  std::string data = line + "\n";
  int fd = open(g_record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

std::string ReadAll(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  *ok = static_cast<bool>(in);
  return ss.str();
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = fchmod(fd, mode) == 0 && ok;
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

int MakeBundle(int argc, char** argv) {
  std::string folder, domain = DV_DOMAIN, name = "Dustvane", record;
  std::string answer = "reply", error;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--make-bundle") folder = value();
    else if (a == "--record") record = value();
    else if (a == "--domain") domain = value();
    else if (a == "--name") name = value();
    else if (a == "--refuse") {
      answer = "refuse";
      // An error name never starts with "-".
      if (i + 1 < argc && argv[i + 1][0] != '-') error = argv[++i];
    }
    else if (a == "--end-unanswered") answer = "end";
    else if (a == "--hold") answer = "hold";
    else {
      std::fprintf(stderr, "dustvane-standin: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (folder.empty() || record.empty() || record[0] != '/' || name.empty() ||
      name.find('/') != std::string::npos) {
    std::fprintf(stderr, "dustvane-standin: --make-bundle FOLDER --record /ABS/FILE needed\n");
    return 2;
  }
  std::string bundle = folder + "/" + name + ".app";
  for (const std::string& dir : {folder, bundle, bundle + "/Contents", bundle + "/Contents/MacOS",
                                 bundle + "/Contents/Resources"}) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(dir.c_str());
      return 1;
    }
  }
  bool ok = false;
  std::string self = ReadAll(SelfPath(), &ok);
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>" + XmlEscape(domain) + "</string>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>" + XmlEscape(name) + "</string>\n"
      "\t<key>CFBundleName</key>\n\t<string>" + XmlEscape(name) + "</string>\n"
      "</dict>\n</plist>\n";
  std::string conf = "record=" + record + "\nanswer=" + answer + "\n";
  if (!error.empty()) conf += "error=" + error + "\n";
  if (!ok || !WriteFile(bundle + "/Contents/MacOS/" + name, self, 0755) ||
      !WriteFile(bundle + "/Contents/Info.plist", plist, 0644) ||
      !WriteFile(bundle + "/Contents/Resources/standin.conf", conf, 0644)) {
    std::fprintf(stderr, "dustvane-standin: cannot write %s\n", bundle.c_str());
    return 1;
  }
  std::printf("%s\n", bundle.c_str());
  return 0;
}

std::string FlagAtStart(const std::string& domain) {
  const char* home = std::getenv("HOME");
  if (!home) return "absent";
  bool ok = false;
  std::string data =
      ReadAll(std::string(home) + "/Library/Preferences/" + domain + ".plist", &ok);
  if (!ok || data.empty()) return "absent";
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return "other";
  std::string out = "absent";
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t node = plist_dict_get_item(root, "AutoQuickCleanOnNextLaunch");
    if (node && plist_get_node_type(node) == PLIST_BOOLEAN) {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = b ? "true" : "false";
    } else if (node) {
      out = "other";
    }
  }
  plist_free(root);
  return out;
}

int OnActivateAction(sd_bus_message* m, void*, sd_bus_error*) {
  const char* action = nullptr;
  int r = sd_bus_message_read(m, "s", &action);
  if (r < 0) return r;
  if (g_answer == "refuse") {
    Record(std::string("refused ") + action);
    return sd_bus_reply_method_errorf(m, g_error.c_str(), "The stand-in refuses %s", action);
  }
  if (g_answer == "end") {
    Record(std::string("ended ") + action);
    _exit(0);  // the connection ends with the call unanswered
  }
  if (g_answer == "hold") {
    Record(std::string("held ") + action);
    return 1;  // taken, and no answer, ever
  }
  Record(std::string("action ") + action);
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ActivateAction", "sava{sv}", "", OnActivateAction,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int OnSignal(sd_event_source* s, const struct signalfd_siginfo*, void*) {
  return sd_event_exit(sd_event_source_get_event(s), 0);
}

int Serve() {
  std::string bundle = platform::BundleOfExecutable(SelfPath());
  platform::BundleInfo info;
  bool ok = false;
  std::string conf = bundle.empty() ? "" : ReadAll(bundle + "/Contents/Resources/standin.conf", &ok);
  if (!ok || !platform::ReadBundleInfo(bundle, &info) || info.identifier.empty()) {
    std::fprintf(stderr, "dustvane-standin: not inside a bundle made by --make-bundle\n");
    return 2;
  }
  std::istringstream lines(conf);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("record=", 0) == 0) g_record = line.substr(7);
    if (line.rfind("answer=", 0) == 0) g_answer = line.substr(7);
    if (line.rfind("error=", 0) == 0) g_error = line.substr(6);
  }
  if (g_record.empty()) return 2;

  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  sigprocmask(SIG_BLOCK, &ending, nullptr);

  Record("start pid=" + std::to_string(getpid()) +
         " AutoQuickCleanOnNextLaunch=" + FlagAtStart(info.identifier));

  std::string path = "/" + info.identifier;
  for (char& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  sd_event* event = nullptr;
  sd_bus* bus = nullptr;
  int r = sd_event_default(&event);
  if (r >= 0) r = sd_bus_open_user(&bus);
  if (r < 0) {
    Record(std::string("error no session bus: ") + strerror(-r));
    sd_event_unref(event);
    return 1;
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sd_event_add_signal(event, nullptr, sig, OnSignal, nullptr);
  r = sd_bus_add_object_vtable(bus, nullptr, path.c_str(), "org.freedesktop.Application",
                               kVtable, nullptr);
  if (r >= 0) r = sd_bus_request_name(bus, info.identifier.c_str(), 0);
  if (r >= 0) r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
  if (r >= 0) r = sd_bus_set_exit_on_disconnect(bus, 1);
  if (r < 0) {
    Record(std::string("error cannot serve: ") + strerror(-r));
    sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
    return 1;
  }
  Record("ready");
  sd_event_loop(event);
  Record("quit");
  sd_bus_flush_close_unref(bus);
  sd_event_unref(event);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return MakeBundle(argc, argv);
  return Serve();
}
