// The POSIX message box: zenity where a graphical session has it, the log
// otherwise, and the log too whenever zenity cannot show the box. No window
// is ever opened: each test puts a stand-in zenity on a PATH of its own.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/env.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A conversion message as the agent shows it: several lines, a quote, and
// XML that is no markup to show.
const std::string kText =
    "Failed to convert the CFObject \"AutoQuickCleanDayMonday\" into a boolean\n\nType: "
    "CFDate\nType ID: 42\nXML: <date>2026-12-17T08:00:00Z</date> & <b>";

// Sets an environment variable for the lifetime of the object (nullopt:
// unset), and puts the old value back.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Standard error into a file while the object lives: the POSIX debug log
// writes every line there (and to syslog).
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class MessageBoxTest : public testing::Test {
 protected:
  void SetUp() override {
    path_.emplace("PATH", tmp_.Sub("bin"));
    display_.emplace("DISPLAY", ":dvtest");
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
  }

  // A zenity on the test's PATH (which holds nothing else, so that a real
  // zenity is never found): a shell script that records its arguments (one
  // a line) into "args" and then runs body.
  void MakeZenity(const std::string& body, mode_t mode = 0755) {
    const std::string path = tmp_.Sub("bin/zenity");
    WriteFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                        tmp_.Sub("args") + "'\n" + body + "\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // Shows kText through MsgBox on the POSIX Env (which logs the text when
  // the Env says no box was shown); gives what the debug log got.
  std::string Show() {
    CapturedStderr captured(tmp_.Sub("stderr"));
    platform::MsgBox(kText);
    return captured.Restore();
  }

  bool ZenityRan() { return access(tmp_.Sub("args").c_str(), F_OK) == 0; }

  TempDir tmp_;
  std::optional<ScopedEnvVar> path_, display_, wayland_;
};

TEST_F(MessageBoxTest, ZenityShowsTheWholeTextAsPlainText) {
  MakeZenity("exit 0");
  EXPECT_EQ(Show(), "");
  EXPECT_EQ(ReadFile(tmp_.Sub("args")),
            "--warning\n--no-markup\n--title=Dustvane Helper\n--text=" + kText + "\n");
}

// Whatever keeps the box from being seen, the whole text goes to the log,
// once; a box that was shown and closed leaves the log alone.
TEST_F(MessageBoxTest, TextGoesToTheLogWheneverNoBoxIsShown) {
  struct Case {
    const char* name;
    const char* zenity;  // its body; null: no zenity on the PATH
    mode_t mode;
    bool logged;
  } cases[] = {
      {"closed with OK", "exit 0", 0755, false},
      {"closed otherwise", "exit 1", 0755, false},
      {"closed, much said on its standard error",
       "head -c 300000 /dev/zero | tr '\\0' x >&2; exit 0", 0755, false},
      {"display cannot be opened",
       "echo '(zenity:4242): Gtk-WARNING **: 09:00:00.000: cannot open display: :dvtest' >&2; "
       "exit 1",
       0755, true},
      {"exits with an error", "echo 'zenity: bad option' >&2; exit 255", 0755, true},
      {"ends by a signal", "kill -KILL $$", 0755, true},
      {"cannot be run", "exit 0", 0644, true},
      {"not installed", nullptr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(tmp_.Sub("bin/zenity").c_str());
    unlink(tmp_.Sub("args").c_str());
    if (c.zenity) MakeZenity(c.zenity, c.mode);
    EXPECT_EQ(Show(), c.logged ? kText + "\n" : "");
  }
}

TEST_F(MessageBoxTest, NoGraphicalSessionLogsWithoutRunningZenity) {
  MakeZenity("exit 0");
  ScopedEnvVar no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(Show(), kText + "\n");
  EXPECT_FALSE(ZenityRan());
  ScopedEnvVar empty_display("DISPLAY", "");
  EXPECT_EQ(Show(), kText + "\n");
  EXPECT_FALSE(ZenityRan());
}

// The quit signals blocked, as the run loop keeps them; restored after.
class MessageBoxQuitTest : public MessageBoxTest {
 protected:
  void SetUp() override {
    MessageBoxTest::SetUp();
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, &old_mask_);
  }
  void TearDown() override {
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    struct timespec zero = {0, 0};
    EXPECT_EQ(sigtimedwait(&quit, nullptr, &zero), SIGTERM) << "the quit stays for the run loop";
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  sigset_t old_mask_;
};

// A quit that comes while the box is open closes it at once: its program is
// ended and reaped, and the text (seen already) is not logged.
TEST_F(MessageBoxQuitTest, QuitWhileOpenClosesTheBox) {
  MakeZenity("echo $$ > '" + tmp_.Sub("pid") + "'\nkill -TERM $PPID\nexec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Show(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const pid_t box = std::atoi(ReadFile(tmp_.Sub("pid")).c_str());
  ASSERT_GT(box, 0);
  EXPECT_EQ(kill(box, 0), -1) << "the box's program is gone";
}

// A quit already pending: no box is opened, and the text goes to the log.
TEST_F(MessageBoxQuitTest, QuitPendingOpensNoBox) {
  MakeZenity("exit 0");
  raise(SIGTERM);
  EXPECT_EQ(Show(), kText + "\n");
  EXPECT_FALSE(ZenityRan());
}

}  // namespace
