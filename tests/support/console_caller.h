// Runs a program the way a calling program runs the batch tools: posix_spawn
// with only descriptors 0 to 2, its standard output read to end of file,
// then waitpid.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct CallerOptions {
  // Bytes the program reads on its standard input (else /dev/null).
  std::string stdin_data;
  // The program's working folder (else the test's).
  std::string cwd;
  // Signals blocked in the program when it starts.
  std::vector<int> blocked_signals;
  // Close our reading end of its standard output at once, read nothing.
  bool close_stdout_early = false;
  // Variables ("NAME=value") set in the environment it gets (ours, less any
  // variable of the same name).
  std::vector<std::string> env;
  // Its standard output is a non-blocking pipe, read 4 KiB at a time with a
  // pause of this many microseconds after each read (0: read at once).
  bool nonblocking_stdout = false;
  int read_pause_us = 0;
  // Called with the program's process id once it runs, before anything is
  // read from its standard output.
  std::function<void(pid_t)> before_reading;
};

struct CallerResult {
  std::string out;  // everything on its standard output
  std::string err;  // everything on its standard error
  // The exit status as a parent sees it (0 to 255), or 128 + the signal
  // number when a signal ended it.
  int status = -1;
};

// Runs program with args (argument 0 is program). Aborts the test program
// when the program cannot be started.
CallerResult RunAsCaller(const std::string& program, const std::vector<std::string>& args,
                         const CallerOptions& options = {});

// text with each line ending (CR LF, CR, LF) made one space: what a
// calling program gets for a child's output.
std::string LineEndingsAsSpaces(std::string_view text);

// The arguments that "dv_test_child args <record>" appended to record, one
// list per run, argument 0 included.
std::vector<std::vector<std::string>> ReadArgsRecord(const std::string& record);

}  // namespace testing_support
