// A child program for the console tests, run directly or as the tool of
// ToolRunner, which passes the file's path as the last argument:
//
//   dv_test_child emit [status] <file>   writes the file's bytes to stdout,
//                                        then exits with status (default 0)
//   dv_test_child stderr <file>          writes the file's bytes to stderr
//   dv_test_child stdin <file>           copies its standard input to stdout
//   dv_test_child signal <n> <file>      ends itself with signal n
//   dv_test_child check <file>           writes "clean\n" when it holds no
//                                        descriptor besides 0 to 2, SIGPIPE is
//                                        at its default and nothing is
//                                        blocked; otherwise one line per fault
//   dv_test_child args <record> <file>   appends its whole argv to record:
//                                        each argument as <length>:<bytes>,
//                                        then "\n"
//   dv_test_child where <file>           writes its working folder, a line
//                                        feed, the value of DV_TEST_PROBE
//                                        (or "unset") and a line feed
//   dv_test_child fill <file>            writes as many MiB as the file's
//                                        number says, in lines of 63 "x"
//                                        and a line feed, from a small
//                                        buffer (so it needs no memory)
//   dv_test_child odd <file>             writes as many bytes as the file's
//                                        number says, in lines of 62 "x"
//                                        and CR LF, in writes of odd sizes
//                                        (1 byte to about 98 KiB), from a
//                                        small buffer
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace {

void WriteAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

std::string ReadFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) _exit(4);
  std::string s = ReadAll(fd);
  close(fd);
  return s;
}

std::string Check() {
  std::string faults;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "no /proc/self/fd\n";
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd > 2 && fd != dirfd(dir)) {
      char target[4096] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      faults += "fd " + std::to_string(fd) + " " + (n > 0 ? target : "?") + "\n";
    }
  }
  closedir(dir);
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  if (sa.sa_handler != SIG_DFL) faults += "SIGPIPE not at default\n";
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&mask, sig) == 1) faults += "signal " + std::to_string(sig) + " blocked\n";
  return faults.empty() ? "clean\n" : faults;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  const char* file = argv[argc - 1];
  if (mode == "emit") {
    WriteAll(1, ReadFile(file));
    return argc > 3 ? atoi(argv[2]) : 0;
  }
  if (mode == "stderr") {
    WriteAll(2, ReadFile(file));
    return 0;
  }
  if (mode == "stdin") {
    WriteAll(1, ReadAll(0));
    return 0;
  }
  if (mode == "signal" && argc > 3) {
    kill(getpid(), atoi(argv[2]));
    return 101;  // only when the signal did not end it
  }
  if (mode == "check") {
    WriteAll(1, Check());
    return 0;
  }
  if (mode == "args" && argc > 3) {
    std::string record;
    for (int i = 0; i < argc; ++i)
      record += std::to_string(strlen(argv[i])) + ":" + argv[i];
    record += "\n";
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 4;
    WriteAll(fd, record);
    close(fd);
    return 0;
  }
  if (mode == "where") {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 5;
    const char* probe = getenv("DV_TEST_PROBE");
    WriteAll(1, std::string(cwd) + "\n" + (probe ? probe : "unset") + "\n");
    return 0;
  }
  if (mode == "fill") {
    static char block[1 << 16];
    for (size_t i = 0; i < sizeof block; ++i) block[i] = i % 64 == 63 ? '\n' : 'x';
    const long mib = atol(ReadFile(file).c_str());
    for (long i = 0; i < mib * 16; ++i) WriteAll(1, std::string_view(block, sizeof block));
    return 0;
  }
  if (mode == "odd") {
    constexpr size_t kChunks[] = {4093, 1, 100003, 777, 65521, 3, 31337};
    static char pattern[100003 + 64];
    for (size_t i = 0; i < sizeof pattern; ++i)
      pattern[i] = i % 64 == 62 ? '\r' : i % 64 == 63 ? '\n' : 'x';
    const size_t total = strtoull(ReadFile(file).c_str(), nullptr, 10);
    for (size_t done = 0, k = 0; done < total; ++k) {
      const size_t n = std::min(kChunks[k % std::size(kChunks)], total - done);
      WriteAll(1, std::string_view(pattern + done % 64, n));
      done += n;
    }
    return 0;
  }
  return 100;
}
