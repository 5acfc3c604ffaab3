// Child processes with a pipe on their standard output: NSTaskMBS starts a
// program with arguments, NSPipeMBS carries its output and NSFileHandleMBS
// reads that output to its end. Children start with posix_spawn, never
// through a shell.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Bytes held in a list of blocks: a small first block, then blocks mapped
// on their own (2 MiB to 32 MiB, aligned for huge pages and advised so where
// the system offers them). Bytes are never moved
// from block to block, and the memory held is never more than one block
// beyond the bytes. Bytes that come when no further block can be had are
// counted as dropped, not held. No call allocates through operator new or
// throws: a memory shortage only ends the growth. Move-only;
// single-threaded.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Bytes held.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes that came but could not be held (see Drop).
  uint64_t dropped() const { return dropped_; }
  // The bytes held, in order, one piece for each block (a piece may be
  // empty). Valid until the buffer changes.
  std::span<const iovec> pieces() const { return {pieces_, count_}; }

  // The free room after the last byte held, adding a block when the last
  // one is full; an empty span when no further memory can be had.
  std::span<char> Room();
  // Counts n bytes written at the start of Room() as held.
  void Grow(size_t n);
  // Counts n bytes as dropped: they came, but there was no room for them.
  void Drop(uint64_t n) { dropped_ += n; }
  // Gives back every block; size() is 0 afterwards, dropped() stays.
  void Release();

 private:
  friend void ReplaceLineEndings(ByteBuffer& text, char with);
  // Adds a block after the last; false when it cannot be had.
  bool AddBlock();

  // Every block: its start and the bytes held, and its size (block 0 is
  // malloc'ed, the others mapped). Both arrays are malloc'ed and grown with
  // realloc, so that no memory shortage ever throws or calls the new
  // handler: the buffer only stops growing.
  iovec* pieces_ = nullptr;
  size_t* capacity_ = nullptr;
  size_t count_ = 0;               // blocks
  size_t slots_ = 0;               // room in both arrays
  size_t size_ = 0;
  uint64_t dropped_ = 0;
  void* reserve_ = nullptr;        // address space kept back, see task.cpp
  bool exhausted_ = false;         // no further block will be asked for
};

// Replaces, in place, each line ending of text (carriage return plus line
// feed, a lone carriage return, a lone line feed) by the one byte `with`;
// a carriage return at the end of one piece and a line feed at the start
// of the next count as one line ending. Every other byte, valid UTF-8 or
// not, stays as it is.
void ReplaceLineEndings(ByteBuffer& text, char with);

// Test seam of NSFileHandleMBS::readDataToEndOfFile and its prefault
// thread; nothing is counted or changed in production.
struct PrefaultHooks {
  // What the read's prefault thread did, counted as it happens (the test
  // may read the counts while the read runs); not counted when null.
  struct Counts {
    std::atomic<int> threads_started{0};
    std::atomic<int> start_failures{0};
    // Stretches (2 MiB each, or up to a block's end) handed to the system
    // to be made resident ahead of the reads, whether or not the system
    // can do that.
    std::atomic<uint64_t> stretches{0};
  };
  Counts* counts = nullptr;
  // When set, every start of the prefault thread fails with this errno,
  // as pthread_create fails for want of memory (EAGAIN).
  int start_error = 0;
};

// One end of a pipe; owns its descriptor and closes it when it goes.
class NSFileHandleMBS {
 public:
  explicit NSFileHandleMBS(int fd) : fd_(fd) {}
  ~NSFileHandleMBS();
  NSFileHandleMBS(const NSFileHandleMBS&) = delete;
  NSFileHandleMBS& operator=(const NSFileHandleMBS&) = delete;

  // Every byte that comes through up to end of file, read while the writer
  // goes on writing (read is retried after EINTR). Once no more memory can
  // be had, the rest is still read to end of file but dropped (counted in
  // ByteBuffer::dropped), so the writer never waits on a full pipe. A read
  // error ends the read early with what has come so far. Once the bytes
  // go past the first 2 MiB block mapped after the first block, a second
  // thread makes memory resident ahead of the reads (it blocks every
  // signal); it has ended when this returns. A smaller output starts no
  // thread, and when the thread cannot be started the read goes on without
  // it.
  ByteBuffer readDataToEndOfFile();
  // Closes the descriptor; later calls do nothing.
  void closeFile();
  // The descriptor, or -1 once closed.
  int fileDescriptor() const { return fd_; }

  // Applies to every later readDataToEndOfFile. Tests only.
  void SetPrefaultHooksForTesting(PrefaultHooks hooks) { prefault_hooks_ = hooks; }

 private:
  int fd_;
  PrefaultHooks prefault_hooks_;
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
// set with setStandardOutput (else the program's own). Descriptors that the
// program opens itself are close-on-exec and do not reach it, but every
// descriptor that the program was started with and that is not
// close-on-exec does (as with xargs): a caller that starts a tool with a
// descriptor 5 gives each of the tool's children that descriptor 5. Every
// signal starts at its default and the signal mask is empty. Its argument 0
// is the launch path.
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
