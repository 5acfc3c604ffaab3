/*
 * Starts a program the way a calling program would and collects its output. RunAsCaller gives the
 * child a memfd holding stdin_data as standard input, a pipe as standard output and another memfd
 * as standard error. It resets every signal to default and blocks only the chosen ones. It reads
 * the pipe to end of file before waitpid, then reads standard error back from its memfd.
 * ReadArgsRecord parses the length-prefixed runs that the child's args mode appends.
 */
#include "tests/support/console_caller.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace testing_support {
namespace {

// A setup failure prints errno's message and aborts the whole test program rather than failing one
// test.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

// Reads until end of file or error and retries on EINTR. With pause_us it reads 4096 bytes at a
// time and sleeps after each read, so the writer meets a slow reader.
std::string ReadAllFrom(int fd, int pause_us = 0) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, pause_us ? 4096 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
    if (pause_us) usleep(static_cast<useconds_t>(pause_us));
  }
  return s;
}

}  // namespace

CallerResult RunAsCaller(const std::string& program, const std::vector<std::string>& args,
                         const CallerOptions& options) {
  int out[2];
  Check(pipe2(out, O_CLOEXEC) == 0, "pipe2");
  // Standard error goes to a memfd rather than a pipe, so the child never blocks on it while only
  // standard output is read; it is read back after the child exits.
  int err = memfd_create("stderr", MFD_CLOEXEC);
  int in = memfd_create("stdin", MFD_CLOEXEC);
  Check(err >= 0 && in >= 0, "memfd_create");
  Check(write(in, options.stdin_data.data(), options.stdin_data.size()) ==
            static_cast<ssize_t>(options.stdin_data.size()),
        "write stdin");
  // Rewinds so the child reads stdin_data from the start, since the file offset is shared with the
  // child's duplicate.
  lseek(in, 0, SEEK_SET);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  // Closes every descriptor from 3 up in the child, so only 0 to 2 remain.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t set;
  // A full set with POSIX_SPAWN_SETSIGDEF resets every signal to its default in the child, for
  // example a SIGPIPE that the test process ignores.
  sigfillset(&set);
  posix_spawnattr_setsigdefault(&attr, &set);
  sigemptyset(&set);
  for (int sig : options.blocked_signals) sigaddset(&set, sig);
  posix_spawnattr_setsigmask(&attr, &set);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Ours, but for the variables that options.env sets.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    // The name keeps its "=", so an option "PATHX=..." does not replace "PATH=...".
    const std::string_view name(*e, std::strcspn(*e, "=") + 1);  // "NAME="
    const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const std::string& v) { return v.starts_with(name); });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Set on the write end before spawning; the child's dup2 copy shares the file status flags, so
  // its writes do not block.
  if (options.nonblocking_stdout) Check(fcntl(out[1], F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK");
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error instead of setting errno, so the code is copied into errno for
  // perror.
  errno = rc;
  Check(rc == 0, program.c_str());
  // Our write end must be closed, or ReadAllFrom would never see end of file after the child
  // exits.
  close(out[1]);
  close(in);

  CallerResult result;
  if (options.before_reading) options.before_reading(pid);
  // The child's writes to standard output then meet a pipe with no reader.
  if (options.close_stdout_early)
    close(out[0]);
  else {
    result.out = ReadAllFrom(out[0], options.read_pause_us);
    close(out[0]);
  }
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0) Check(errno == EINTR, "waitpid");
  // A child killed by SIGTERM (15) gives 143.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  lseek(err, 0, SEEK_SET);
  result.err = ReadAllFrom(err);
  close(err);
  return result;
}

// Example: "a\r\nb\rc\n" becomes "a b c ".
std::string LineEndingsAsSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR LF pair counts as one ending: the CR is skipped, and the LF gives the single space.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out.push_back(text[i] == '\r' || text[i] == '\n' ? ' ' : text[i]);
  }
  return out;
}

// Each "\n" ends a run. An argument is <length>:<bytes>, and the length is read before taking the
// bytes, so arguments may hold colons or line feeds. For example "1:a2:bc\n" gives {{"a","bc"}}.
// Reading stops at text with no colon, and a run without its final "\n" is dropped.
std::vector<std::vector<std::string>> ReadArgsRecord(const std::string& record) {
  std::vector<std::vector<std::string>> runs;
  const std::string data = ReadFile(record);
  std::vector<std::string> run;
  size_t i = 0;
  while (i < data.size()) {
    if (data[i] == '\n') {
      runs.push_back(std::move(run));
      run.clear();
      ++i;
      continue;
    }
    size_t colon = data.find(':', i);
    if (colon == std::string::npos) break;
    size_t len = std::stoul(data.substr(i, colon - i));
    run.push_back(data.substr(colon + 1, len));
    i = colon + 1 + len;
  }
  return runs;
}

}  // namespace testing_support
