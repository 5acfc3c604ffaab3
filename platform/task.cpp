#include "platform/task.h"

#include "platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

// First block of a read; later blocks double it.
constexpr size_t kFirstBlock = 64 * 1024;
// Once a read buffer is this large, the memory ahead of the reads is
// touched in steps of kPopulateStep before the data arrives.
constexpr size_t kPopulateFrom = 8u << 20;
constexpr size_t kPopulateStep = 4u << 20;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
// Capacity asked for each pipe: the default limit for unprivileged users.
constexpr int kPipeSize = 1 << 20;

// The status of a child that could not be started.
int32_t StartFailureStatus(int error) { return error == ENOENT ? 127 : 126; }

}  // namespace

ByteBuffer::~ByteBuffer() { std::free(data_); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

bool ByteBuffer::Reserve(size_t more) {
  if (capacity_ - size_ >= more) return true;
  size_t want = capacity_ ? capacity_ : kFirstBlock;
  while (want - size_ < more) {
    if (want > SIZE_MAX / 2) return false;
    want *= 2;
  }
  void* grown = std::realloc(data_, want);
  if (!grown) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = want;
  return true;
}

namespace {

// Replaces every line feed in p[0, n) by `with`, eight bytes at a time.
void ReplaceLineFeeds(char* p, size_t n, char with) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t lf = kOnes * '\n';
  const uint64_t replacement = kOnes * static_cast<unsigned char>(with);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    const uint64_t t = word ^ lf;  // a zero byte where a line feed was
    const uint64_t zero = ~(((t & kLow7) + kLow7) | t | kLow7);  // 0x80 there
    if (zero == 0) continue;
    const uint64_t mask = (zero >> 7) * 0xFF;
    word = (word & ~mask) | (replacement & mask);
    std::memcpy(p + i, &word, 8);
  }
  for (; i < n; ++i)
    if (p[i] == '\n') p[i] = with;
}

}  // namespace

void ReplaceLineEndings(ByteBuffer& text, char with) {
  char* p = text.data();
  const size_t n = text.size();
  // Runs without a carriage return need only their line feeds replaced; a
  // carriage return (alone or before a line feed) becomes one byte and the
  // rest moves up.
  const char* cr = n ? static_cast<const char*>(std::memchr(p, '\r', n)) : nullptr;
  size_t i = cr ? static_cast<size_t>(cr - p) : n;
  ReplaceLineFeeds(p, i, with);
  size_t out = i;
  while (i < n) {
    p[out++] = with;  // p[i] is a carriage return
    i += (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
    cr = i < n ? static_cast<const char*>(std::memchr(p + i, '\r', n - i)) : nullptr;
    const size_t end = cr ? static_cast<size_t>(cr - p) : n;
    if (out != i) std::memmove(p + out, p + i, end - i);
    ReplaceLineFeeds(p + out, end - i, with);
    out += end - i;
    i = end;
  }
  text.Truncate(out);
}

NSFileHandleMBS::~NSFileHandleMBS() { closeFile(); }

void NSFileHandleMBS::closeFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

namespace {

// Makes the pages of data's free room up to kPopulateStep ahead resident
// in one call, so that a large read does not fault page by page while it
// holds the pipe (and keeps the writer waiting). Nothing changes on a
// system without MADV_POPULATE_WRITE. Gives how far data is populated.
size_t PopulateAhead(ByteBuffer& data) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(data.data() + data.size());
  const uintptr_t to = reinterpret_cast<uintptr_t>(
      data.data() + std::min(data.capacity(), data.size() + kPopulateStep));
  const uintptr_t begin = (from + page - 1) & ~(page - 1), end = to & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  return static_cast<size_t>(to - reinterpret_cast<uintptr_t>(data.data()));
}

}  // namespace

ByteBuffer NSFileHandleMBS::readDataToEndOfFile() {
  ByteBuffer data;
  if (fd_ < 0) return data;
  size_t populated = 0;
  for (;;) {
    if (!data.Reserve(kFirstBlock)) break;
    if (data.capacity() >= kPopulateFrom && populated < data.size() + kPopulateStep / 2)
      populated = PopulateAhead(data);
    // Read into all the room there is, so a large output takes few calls.
    ssize_t n = read(fd_, data.data() + data.size(), data.capacity() - data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.Grow(static_cast<size_t>(n));
  }
  return data;
}

NSPipeMBS::NSPipeMBS() {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fds[0] = fds[1] = -1;
  } else {
    // A larger pipe (where the system allows it) lets a child that writes
    // much go on with fewer stops while we read.
    fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  }
  reading_ = std::make_shared<NSFileHandleMBS>(fds[0]);
  writing_ = std::make_shared<NSFileHandleMBS>(fds[1]);
}

NSTaskMBS::~NSTaskMBS() { waitUntilExit(); }

void NSTaskMBS::launch() {
  std::vector<char*> argv;
  argv.reserve(arguments_.size() + 2);
  argv.push_back(launchPath.data());
  for (auto& a : arguments_) argv.push_back(a.data());
  argv.push_back(nullptr);

  {
    // Every signal at its default (SIGPIPE above all, which the tools
    // ignore), and nothing blocked.
    SpawnAttributes attr;
    SpawnFileActions actions;
    int error = 0;
    if (output_) {
      int out = output_->fileHandleForWriting()->fileDescriptor();
      // dup2 leaves the copy on 1 without close-on-exec; the pipe's own
      // descriptors close on exec.
      error = out < 0 ? EMFILE
                      : posix_spawn_file_actions_adddup2(actions.get(), out, STDOUT_FILENO);
    }
    if (error == 0) {
      pid_t pid;
      error = posix_spawn(&pid, launchPath.c_str(), actions.get(), attr.get(), argv.data(),
                          environ);
      if (error == 0) pid_ = pid;
    }
    if (error != 0) status_ = StartFailureStatus(error);
  }
  if (output_) output_->fileHandleForWriting()->closeFile();
}

void NSTaskMBS::waitUntilExit() {
  if (pid_ < 0) return;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0)
    status_ = -1;
  else if (WIFEXITED(raw))
    status_ = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw))
    status_ = 128 + WTERMSIG(raw);
  else
    status_ = -1;
}

}  // namespace platform
