/*
 * Writes text to standard output without a buffer and starts the console program: Write sends up
 * to three pieces through writev until every byte is taken, and Start sets signal handling, copies
 * argv and returns Event_Run's result.
 */
#include "platform/console.h"

#include <errno.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

void StandardOutputStream::Write(std::string_view text) {
  Write(text, {}, {});
}

void StandardOutputStream::Write(std::string_view head, std::string_view body,
                                 std::string_view tail) {
  iovec iov[3] = {
      {const_cast<char*>(head.data()), head.size()},
      {const_cast<char*>(body.data()), body.size()},
      {const_cast<char*>(tail.data()), tail.size()},
  };
  iovec* next = iov;
  int count = 3;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    ssize_t n = writev(fd_, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // passed over
    }
    size_t done = static_cast<size_t>(n);
    // Example: with head 4 bytes, body 10 bytes and 7 bytes taken, head is skipped and body is
    // left at offset 3 with 7 bytes to go.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

StandardOutputStreamPtr stdout() {
  static const StandardOutputStreamPtr stream =
      std::make_shared<StandardOutputStream>(STDOUT_FILENO);
  return stream;
}

int ConsoleApplication::Start(ConsoleApplication& app, int argc, char** argv) {
  // A write to a reader that has gone then fails with EPIPE, which Write passes over, instead of
  // the signal ending the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  std::vector<std::string> args(argv, argv + argc);
  return app.Event_Run(args);
}

}  // namespace platform
