// `cmake --install` of this build into a staging folder (DESTDIR), as a
// packager or a user runs it: the three programs land in <prefix>/bin, the
// agent's systemd user unit in <prefix>/lib/systemd/user/, and the unit's
// ExecStart starts the installed agent, which a SIGTERM ends with status 0.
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

// The unit file as section -> key -> values, in order.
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

TEST(InstallTest, InstallsTheProgramsAndAUnitThatStartsTheInstalledAgent) {
  testing_support::TempDir dir;
  const std::string stage = dir.Sub("stage");
  testing_support::CallerOptions options;
  options.env = {"DESTDIR=" + stage};
  const testing_support::CallerResult r = testing_support::RunAsCaller(
      DV_CMAKE_COMMAND,
      {"--install", DV_BUILD_DIR, "--component", "Unspecified", "--prefix", kPrefix}, options);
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
  EXPECT_EQ(unit["Install"]["WantedBy"], V{"default.target"});
  ASSERT_EQ(unit["Service"]["ExecStart"].size(), 1u);
  const std::string program = ExecStartProgram(unit["Service"]["ExecStart"][0]);
  ASSERT_EQ(program, kPrefix + "/bin/DustvaneHelper");

  // The program the unit names, as staged, started the way the service
  // manager starts it: no arguments, the user's HOME.
  const std::string agent_log = dir.Sub("agent.log");
  agent_test::AgentProcess agent(stage + program, agent_log, {{"HOME", dir.Sub("home")}});
  ASSERT_TRUE(agent_test::WaitForLine(agent_log, "Dustvane Helper Launch Complete"))
      << testing_support::ReadFile(agent_log);
  const int agent_status = agent.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(agent_status) && WEXITSTATUS(agent_status) == 0) << agent_status;
}

}  // namespace
