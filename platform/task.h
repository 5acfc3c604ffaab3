// Child processes with a pipe on their standard output, after the kit's
// NSTaskMBS, NSPipeMBS and NSFileHandleMBS. Children start with
// posix_spawn, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Bytes held in one growable block of memory (malloc/realloc, so a large
// block grows without being copied). Move-only.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  char* data() { return data_; }
  std::string_view view() const { return {data_, size_}; }

  // Makes room for at least `more` further bytes after size() and gives
  // where they go; false when the memory cannot be had (nothing changes).
  bool Reserve(size_t more);
  // Counts `n` bytes written at the end (after Reserve) as held.
  void Grow(size_t n) { size_ += n; }
  // Keeps only the first n bytes (n <= size()).
  void Truncate(size_t n) { size_ = n; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Replaces, in place, each line ending of text (carriage return plus line
// feed, a lone carriage return, a lone line feed) by the one byte `with`.
// Every other byte, valid UTF-8 or not, stays as it is.
void ReplaceLineEndings(ByteBuffer& text, char with);

// One end of a pipe; owns its descriptor and closes it when it goes.
class NSFileHandleMBS {
 public:
  explicit NSFileHandleMBS(int fd) : fd_(fd) {}
  ~NSFileHandleMBS();
  NSFileHandleMBS(const NSFileHandleMBS&) = delete;
  NSFileHandleMBS& operator=(const NSFileHandleMBS&) = delete;

  // Every byte that comes through up to end of file, read while the writer
  // goes on writing (read is retried after EINTR). A read error, or memory
  // that cannot be had, ends the read early with what has come so far.
  ByteBuffer readDataToEndOfFile();
  // Closes the descriptor; later calls do nothing.
  void closeFile();
  // The descriptor, or -1 once closed.
  int fileDescriptor() const { return fd_; }

 private:
  int fd_;
};
using NSFileHandleMBSPtr = std::shared_ptr<NSFileHandleMBS>;

// A new pipe; both descriptors are close-on-exec. When the system gives no
// pipe (too many open files) both handles read -1 and a child given the
// pipe cannot start.
class NSPipeMBS {
 public:
  NSPipeMBS();
  NSFileHandleMBSPtr fileHandleForReading() const { return reading_; }
  NSFileHandleMBSPtr fileHandleForWriting() const { return writing_; }

 private:
  NSFileHandleMBSPtr reading_;
  NSFileHandleMBSPtr writing_;
};
using NSPipeMBSPtr = std::shared_ptr<NSPipeMBS>;

// One child process. It inherits the program's standard input, standard
// error, environment and working folder; its standard output is the pipe
// set with setStandardOutput (else the program's own). No other descriptor
// of the program reaches it, every signal starts at its default and its
// signal mask is empty. Its argument 0 is the launch path.
class NSTaskMBS {
 public:
  NSTaskMBS() = default;
  ~NSTaskMBS();  // waits for a child that was started and not waited for
  NSTaskMBS(const NSTaskMBS&) = delete;
  NSTaskMBS& operator=(const NSTaskMBS&) = delete;

  // The program that the child runs, a path (no search along PATH).
  std::string launchPath;
  // The child's arguments after argument 0, each passed verbatim.
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  void setStandardOutput(NSPipeMBSPtr pipe) { output_ = std::move(pipe); }

  // Starts the child, then closes the program's copy of the pipe's writing
  // end. Gives no result: when the child cannot be started the pipe reads
  // as empty at once and terminationStatus is 127 for a launch path that
  // names nothing (ENOENT), 126 for any other cause (not executable, a
  // folder, no pipe, no memory). Call once.
  void launch();
  // Returns once the child has ended (waitpid, retried after EINTR);
  // returns at once when no child was started.
  void waitUntilExit();
  // After waitUntilExit: the child's exit status, 128 plus the signal
  // number for a child that a signal ended, 127 or 126 for a child that
  // could not start (see launch), -1 when the status could not be had.
  int32_t terminationStatus() const { return status_; }

 private:
  std::vector<std::string> arguments_;
  NSPipeMBSPtr output_;
  pid_t pid_ = -1;
  int32_t status_ = -1;
};
using NSTaskMBSPtr = std::shared_ptr<NSTaskMBS>;

}  // namespace platform
