#include "platform/console/console.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace platform {

namespace {

// Waits until fd can take more bytes (or has an error that the next write
// reports). False when it cannot wait.
bool WaitWritable(int fd) {
  pollfd p = {fd, POLLOUT, 0};
  for (;;) {
    const int r = poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// The new handler of a console program: operator new found no memory.
// Nothing here allocates; a record being built is lost before any of it
// was written. Throwing std::bad_alloc instead is not safe: with the
// memory gone, the exception itself may not be had, and the runtime
// aborts.
[[noreturn]] void OutOfMemory() {
  static constexpr char kText[] = ": out of memory, the run ends here\n";
  const char* name = program_invocation_short_name;
  iovec line[2] = {{const_cast<char*>(name), std::strlen(name)},
                   {const_cast<char*>(kText), sizeof kText - 1}};
  ssize_t n;
  do {
    n = writev(STDERR_FILENO, line, 2);
  } while (n < 0 && errno == EINTR);
  _exit(ConsoleApplication::kOutOfMemoryStatus);
}

}  // namespace

void StandardOutputStream::Write(std::string_view text) {
  Write(text, std::span<const iovec>{}, {});
}

void StandardOutputStream::Write(std::string_view head, std::string_view body,
                                 std::string_view tail) {
  const iovec piece = {const_cast<char*>(body.data()), body.size()};
  Write(head, std::span<const iovec>(&piece, 1), tail);
}

void StandardOutputStream::Write(std::string_view head, std::span<const iovec> body,
                                 std::string_view tail) {
  // The record is the pieces head, body[0] ... body[n - 1], tail; the next
  // byte to go is at offset `offset` of piece k.
  const size_t count = body.size() + 2;
  auto piece = [&](size_t k) -> iovec {
    if (k == 0) return {const_cast<char*>(head.data()), head.size()};
    if (k == count - 1) return {const_cast<char*>(tail.data()), tail.size()};
    return body[k - 1];
  };
  size_t k = 0, offset = 0;
  iovec batch[IOV_MAX];
  for (;;) {
    int filled = 0;
    for (size_t j = k, skip = offset; j < count && filled < IOV_MAX; ++j, skip = 0) {
      const iovec p = piece(j);
      if (p.iov_len > skip)
        batch[filled++] = {static_cast<char*>(p.iov_base) + skip, p.iov_len - skip};
    }
    if (filled == 0) return;
    const ssize_t n = writev(fd_, batch, filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(fd_)) continue;
      return;  // passed over
    }
    for (size_t done = static_cast<size_t>(n); done > 0;) {
      const size_t left = piece(k).iov_len - offset;
      if (done < left) {
        offset += done;
        done = 0;
      } else {
        done -= left;
        ++k;
        offset = 0;
      }
    }
  }
}

StandardOutputStreamPtr stdout() {
  static const StandardOutputStreamPtr stream =
      std::make_shared<StandardOutputStream>(STDOUT_FILENO);
  return stream;
}

int ConsoleApplication::Start(ConsoleApplication& app, int argc, char** argv) {
  std::set_new_handler(OutOfMemory);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  std::vector<std::string> args(argv, argv + argc);
  return app.Event_Run(args);
}

}  // namespace platform
