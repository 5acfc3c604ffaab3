// `cmake --install` of this build into a staging folder (DESTDIR), as a
// packager or a user runs it: the three programs land in <prefix>/bin, the
// agent's systemd user unit in <prefix>/lib/systemd/user/, bound to the
// desktop session, and its XDG autostart entry in /etc/xdg/autostart/
// (prefixes /usr and /usr/local) or <prefix>/etc/xdg/autostart/ (any
// other). The unit's ExecStart and the entry's Exec start the installed
// agent, which a SIGTERM ends with status 0, and `systemd-analyze verify`
// finds nothing to say about the unit.
// Nothing is written outside the test's temporary folder but the list of
// installed files that `cmake --install` keeps in the build folder; the test
// installs the one component there is by name, so that list is
// install_manifest_Unspecified.txt and a user's own install_manifest.txt is
// left alone.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/agent_process.h"
#include "tests/support/console_caller.h"
#include "tests/support/temp_dir.h"

namespace {

// A prefix that does not exist on the machine: with DESTDIR set, nothing
// may be written there.
const std::string kPrefix = "/opt/dustvane-install-test";

// A unit file or desktop entry as section -> key -> values, in order.
using Unit = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

Unit ParseUnit(const std::string& text) {
  Unit unit;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    unit[section][line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return unit;
}

// The program that an ExecStart value names: its first word, unquoted the
// way systemd reads it (double quotes, backslash escapes, %% for %).
std::string ExecStartProgram(const std::string& value) {
  std::string program;
  size_t i = 0;
  const bool quoted = !value.empty() && value[0] == '"';
  if (quoted) ++i;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '"') break;
    if (!quoted && c == ' ') break;
    if (c == '\\' && i + 1 < value.size()) {
      program += value[++i];
    } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      program += '%';
      ++i;
    } else {
      program += c;
    }
  }
  return program;
}

// The program that a desktop entry's Exec value names: its first argument,
// read as the desktop entry format says: the string escapes first (\s \n
// \t \r \\; any other is an error, for which readers such as GLib refuse
// the value), then %% for %, then double quotes with \ before " ` $ \.
// Empty for a value with an escape that is not one, or a field code.
std::string DesktopExecProgram(const std::string& value) {
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return "";
    switch (value[i]) {
      case 's': unescaped += ' '; break;
      case 'n': unescaped += '\n'; break;
      case 't': unescaped += '\t'; break;
      case 'r': unescaped += '\r'; break;
      case '\\': unescaped += '\\'; break;
      default: return "";
    }
  }
  std::string program;
  size_t i = 0;
  const bool quoted = !unescaped.empty() && unescaped[0] == '"';
  if (quoted) ++i;
  for (; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted && c == '"') break;
    if (!quoted && c == ' ') break;
    if (quoted && c == '\\' && i + 1 < unescaped.size()) {
      program += unescaped[++i];
    } else if (c == '%') {
      // A field code (%f, %u...) the launcher would replace; the program
      // path holds only %%.
      if (i + 1 == unescaped.size() || unescaped[i + 1] != '%') return "";
      program += '%';
      ++i;
    } else {
      program += c;
    }
  }
  return program;
}

// `cmake --install` of this build with prefix, below stage when it is not
// empty.
testing_support::CallerResult Install(const std::string& prefix, const std::string& stage) {
  testing_support::CallerOptions options;
  if (!stage.empty()) options.env = {"DESTDIR=" + stage};
  return testing_support::RunAsCaller(
      DV_CMAKE_COMMAND,
      {"--install", DV_BUILD_DIR, "--component", "Unspecified", "--prefix", prefix}, options);
}

// Checks the autostart entry at path: a hidden application that starts
// program, and that a session run by systemd leaves to the unit.
void ExpectAutostartEntry(const std::string& path, const std::string& program) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Unit entry = ParseUnit(testing_support::ReadFile(path));
  using V = std::vector<std::string>;
  auto& keys = entry["Desktop Entry"];
  EXPECT_EQ(keys["Type"], V{"Application"});
  EXPECT_EQ(keys["Name"], V{"Dustvane Helper"});
  EXPECT_EQ(keys["X-GNOME-HiddenUnderSystemd"], V{"true"});
  ASSERT_EQ(keys["Exec"].size(), 1u);
  EXPECT_EQ(DesktopExecProgram(keys["Exec"][0]), program) << keys["Exec"][0];
}

TEST(InstallTest, InstallsTheProgramsAndAUnitThatStartsTheInstalledAgent) {
  testing_support::TempDir dir;
  const std::string stage = dir.Sub("stage");
  const testing_support::CallerResult r = Install(kPrefix, stage);
  ASSERT_EQ(r.status, 0) << "cmake --install failed:\n" << r.out << r.err;
  struct stat st;
  ASSERT_NE(stat(kPrefix.c_str(), &st), 0) << "the install wrote outside DESTDIR";

  for (const char* program : {"DustvaneHelper", "ToolRunner", "ArchStripper"}) {
    const std::string path = stage + kPrefix + "/bin/" + program;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << path;
  }

  const std::string unit_path = stage + kPrefix + "/lib/systemd/user/dustvane-helper.service";
  ASSERT_EQ(stat(unit_path.c_str(), &st), 0) << unit_path;
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Unit unit = ParseUnit(testing_support::ReadFile(unit_path));
  using V = std::vector<std::string>;
  EXPECT_EQ(unit["Service"]["KillSignal"], V{"SIGTERM"});
  EXPECT_EQ(unit["Service"]["Restart"], V{"on-failure"});
  // Started once the desktop has put its display into the service
  // manager's environment, and stopped with the session.
  EXPECT_EQ(unit["Unit"]["PartOf"], V{"graphical-session.target"});
  EXPECT_EQ(unit["Unit"]["After"], V{"graphical-session.target"});
  EXPECT_EQ(unit["Install"]["WantedBy"], V{"graphical-session.target"});
  ASSERT_EQ(unit["Service"]["ExecStart"].size(), 1u);
  const std::string program = ExecStartProgram(unit["Service"]["ExecStart"][0]);
  ASSERT_EQ(program, kPrefix + "/bin/DustvaneHelper");
  ExpectAutostartEntry(stage + kPrefix + "/etc/xdg/autostart/dustvane-helper.desktop", program);

  // The program the unit names, as staged, started the way the service
  // manager starts it: no arguments, the user's HOME.
  const std::string agent_log = dir.Sub("agent.log");
  agent_test::AgentProcess agent(stage + program, agent_log, {{"HOME", dir.Sub("home")}});
  ASSERT_TRUE(agent_test::WaitForLine(agent_log, "Dustvane Helper Launch Complete"))
      << testing_support::ReadFile(agent_log);
  const int agent_status = agent.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(agent_status) && WEXITSTATUS(agent_status) == 0) << agent_status;
}

// Where the autostart entry goes: /etc/xdg/autostart, the folder session
// managers read, for /usr and /usr/local; <prefix>/etc/xdg/autostart for
// a prefix of one's own. Exec names the agent of that prefix, whatever
// characters it holds.
TEST(InstallTest, PutsTheAutostartEntryWhereThePrefixCallsFor) {
  const struct {
    std::string prefix;
    std::string entry_folder;
  } cases[] = {
      {"/usr", "/etc/xdg/autostart"},
      {"/usr/local", "/etc/xdg/autostart"},
      {"/usr/local/", "/etc/xdg/autostart"},
      {"/usr/lib", "/usr/lib/etc/xdg/autostart"},
      {kPrefix, kPrefix + "/etc/xdg/autostart"},
      {kPrefix + " a$b%c\"d`e", kPrefix + " a$b%c\"d`e/etc/xdg/autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    testing_support::TempDir dir;
    const std::string stage = dir.Sub("stage");
    const testing_support::CallerResult r = Install(c.prefix, stage);
    ASSERT_EQ(r.status, 0) << "cmake --install failed:\n" << r.out << r.err;
    std::string bin = c.prefix;
    while (bin.size() > 1 && bin.back() == '/') bin.pop_back();
    ExpectAutostartEntry(stage + c.entry_folder + "/dustvane-helper.desktop",
                         bin + "/bin/DustvaneHelper");
  }
}

// systemd's own check of the unit, installed into a prefix in the test's
// folder so that the program its ExecStart names is there: no error, and
// no warning either (an unknown key or a value systemd cannot read is only
// a warning to it). The check needs a runtime folder of the user's own.
TEST(InstallTest, SystemdFindsNothingWrongWithTheUnit) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  ASSERT_EQ(access(analyze.c_str(), X_OK), 0) << analyze << " (Debian package systemd)";
  testing_support::TempDir dir;
  const std::string prefix = dir.Sub("prefix");
  const testing_support::CallerResult r = Install(prefix, "");
  ASSERT_EQ(r.status, 0) << "cmake --install failed:\n" << r.out << r.err;
  const std::string runtime = dir.Sub("runtime");
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);

  testing_support::CallerOptions options;
  options.env = {"XDG_RUNTIME_DIR=" + runtime};
  const testing_support::CallerResult verify = testing_support::RunAsCaller(
      analyze, {"verify", "--user", prefix + "/lib/systemd/user/dustvane-helper.service"},
      options);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");
}

}  // namespace
