// The console application of the batch tools and their standard output.
// One thread: Event_Run does the program's whole job on the thread that
// called ConsoleApplication::Start.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The process's standard output, written without any buffer of its own.
class StandardOutputStream {
 public:
  explicit StandardOutputStream(int fd) : fd_(fd) {}
  StandardOutputStream(const StandardOutputStream&) = delete;
  StandardOutputStream& operator=(const StandardOutputStream&) = delete;

  // Hands text to the operating system at once, in one writev call where
  // the system takes it whole; after a partial write, EINTR, or EAGAIN on a
  // non-blocking descriptor (then it first waits with poll until the
  // descriptor can take more) it goes on with the rest, so the text always
  // arrives whole and in order. Nothing is added. A write that fails for
  // any other cause (a reader that has gone, a bad descriptor, a full disk)
  // is passed over: the rest of the text is dropped and the caller goes on.
  void Write(std::string_view text);
  // The same for the text head + body + tail, handed over without joining
  // the pieces in memory first.
  void Write(std::string_view head, std::string_view body, std::string_view tail);
  // The same for head, then each piece of body in order, then tail; as few
  // writev calls as IOV_MAX allows when the system takes each whole.
  void Write(std::string_view head, std::span<const iovec> body, std::string_view tail);

 private:
  int fd_;
};
using StandardOutputStreamPtr = std::shared_ptr<StandardOutputStream>;

// The process's standard output (descriptor 1). Every call gives the same
// stream.
StandardOutputStreamPtr stdout();

// Base of a console program's application object.
class ConsoleApplication {
 public:
  ConsoleApplication() = default;
  virtual ~ConsoleApplication() = default;
  ConsoleApplication(const ConsoleApplication&) = delete;
  ConsoleApplication& operator=(const ConsoleApplication&) = delete;

  // Handler of the Run event: gets the command line, element 0 the program
  // itself, and gives the exit code.
  virtual int32_t Event_Run(const std::vector<std::string>& args) = 0;

  // Runs the program; called once, from main, before anything else.
  // Ignores SIGPIPE (a failed write is passed over instead) and puts
  // SIGCHLD back to its default, so that every child's status can be had;
  // then raises Event_Run with argv and returns its result as main's
  // result. The parent sees that value modulo 256 (-101 as 155).
  // From its first step on, an allocation through operator new that finds
  // no memory ends the process at once (no exception, no abort) with exit
  // status kOutOfMemoryStatus, after a line on standard error: the records
  // written until then stand whole, none is written in part.
  static int Start(ConsoleApplication& app, int argc, char** argv);

  // The exit status of a run that ran out of memory (EX_OSERR).
  static constexpr int kOutOfMemoryStatus = 71;
};

}  // namespace platform
