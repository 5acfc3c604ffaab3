#include "platform/console/task.h"

#include "platform/base/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

extern char** environ;

namespace platform {
namespace {

// Size of the first block of a buffer: most children write less.
constexpr size_t kFirstBlock = 64 * 1024;
// Later blocks are mapped on their own, sized from kMappedBlock (the size
// of a huge page, and their alignment) up to kLargestBlock, each about as
// large as what is held already.
constexpr size_t kMappedBlock = 2u << 20;
constexpr size_t kLargestBlock = 32u << 20;
// Address space kept back while a buffer grows past its first block and
// given back when no further block can be had, so that the stack and the
// small allocations of what follows still have room.
constexpr size_t kReserve = 1u << 20;
// The pages of a mapped block are made resident ahead of the reads, on a
// thread of their own, one huge page's worth at a time, about this far
// ahead (see Prefaulter).
constexpr size_t kPrefaultAhead = 4u << 20;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
// Capacity asked for each pipe: the default limit for unprivileged users.
constexpr int kPipeSize = 1 << 20;

// The status of a child that could not be started.
int32_t StartFailureStatus(int error) { return error == ENOENT ? 127 : 126; }

// A block of size bytes (a multiple of kMappedBlock) mapped at an address
// aligned to kMappedBlock and advised for huge pages, so that the system
// can back it with them where it offers them; nullptr when it cannot be
// had.
char* MapBlock(size_t size) {
  constexpr int kProt = PROT_READ | PROT_WRITE, kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
  // Map one alignment more and give back what lies outside the aligned
  // block; when even that is too much, take the block as it comes.
  char* block;
  void* p = mmap(nullptr, size + kMappedBlock, kProt, kFlags, -1, 0);
  if (p != MAP_FAILED) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kMappedBlock - 1) & ~uintptr_t{kMappedBlock - 1};
    if (aligned > start) munmap(p, aligned - start);
    const uintptr_t tail = start + size + kMappedBlock - (aligned + size);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    block = reinterpret_cast<char*>(aligned);
  } else {
    p = mmap(nullptr, size, kProt, kFlags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    block = static_cast<char*>(p);
  }
  madvise(block, size, MADV_HUGEPAGE);  // EINVAL where there are none: fine
  return block;
}

}  // namespace

ByteBuffer::~ByteBuffer() { Release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : pieces_(std::exchange(other.pieces_, nullptr)),
      capacity_(std::exchange(other.capacity_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      slots_(std::exchange(other.slots_, 0)),
      size_(std::exchange(other.size_, 0)),
      dropped_(std::exchange(other.dropped_, 0)),
      reserve_(std::exchange(other.reserve_, nullptr)),
      exhausted_(std::exchange(other.exhausted_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    pieces_ = std::exchange(other.pieces_, nullptr);
    capacity_ = std::exchange(other.capacity_, nullptr);
    count_ = std::exchange(other.count_, 0);
    slots_ = std::exchange(other.slots_, 0);
    size_ = std::exchange(other.size_, 0);
    dropped_ = std::exchange(other.dropped_, 0);
    reserve_ = std::exchange(other.reserve_, nullptr);
    exhausted_ = std::exchange(other.exhausted_, false);
  }
  return *this;
}

void ByteBuffer::Release() {
  for (size_t i = 0; i < count_; ++i) {
    if (i == 0)
      std::free(pieces_[i].iov_base);
    else
      munmap(pieces_[i].iov_base, capacity_[i]);
  }
  std::free(pieces_);
  std::free(capacity_);
  pieces_ = nullptr;
  capacity_ = nullptr;
  count_ = slots_ = 0;
  size_ = 0;
  if (reserve_) munmap(reserve_, kReserve);
  reserve_ = nullptr;
}

bool ByteBuffer::AddBlock() {
  if (count_ == slots_) {
    // realloc, not a vector: a shortage here gives false, never a throw.
    const size_t slots = std::max<size_t>(8, 2 * slots_);
    void* pieces = std::realloc(pieces_, slots * sizeof *pieces_);
    if (!pieces) return false;
    pieces_ = static_cast<iovec*>(pieces);
    void* capacity = std::realloc(capacity_, slots * sizeof *capacity_);
    if (!capacity) return false;
    capacity_ = static_cast<size_t*>(capacity);
    slots_ = slots;
  }
  char* block = nullptr;
  size_t size = 0;
  if (count_ == 0) {
    size = kFirstBlock;
    block = static_cast<char*>(std::malloc(size));
  } else {
    if (!reserve_) {
      reserve_ = mmap(nullptr, kReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (reserve_ == MAP_FAILED) {
        reserve_ = nullptr;
        return false;
      }
    }
    size_t want = kMappedBlock;
    while (want < size_ && want < kLargestBlock) want *= 2;
    // Near the end of the memory to be had, a smaller block may still fit.
    for (; want >= kMappedBlock && !block; want /= 2) {
      block = MapBlock(want);
      size = want;
    }
  }
  if (!block) return false;
  pieces_[count_] = {block, 0};
  capacity_[count_] = size;
  ++count_;
  return true;
}

std::span<char> ByteBuffer::Room() {
  if (count_ == 0 || pieces_[count_ - 1].iov_len == capacity_[count_ - 1]) {
    if (exhausted_ || !AddBlock()) {
      exhausted_ = true;
      if (reserve_) munmap(reserve_, kReserve);
      reserve_ = nullptr;
      return {};
    }
  }
  const iovec& last = pieces_[count_ - 1];
  return {static_cast<char*>(last.iov_base) + last.iov_len, capacity_[count_ - 1] - last.iov_len};
}

void ByteBuffer::Grow(size_t n) {
  pieces_[count_ - 1].iov_len += n;
  size_ += n;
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

// Rewrites p[0, n) in place and gives its new length. after_cr tells
// whether the byte before p[0] was a carriage return (then a line feed at
// p[0] belongs to that line ending), and is set for the next piece.
size_t ReplaceLineEndingsIn(char* p, size_t n, char with, bool& after_cr) {
  if (n == 0) return 0;
  const bool ends_with_cr = p[n - 1] == '\r';
  size_t i = after_cr && p[0] == '\n' ? 1 : 0;
  after_cr = ends_with_cr;
  // Runs without a carriage return need only their line feeds replaced; a
  // carriage return (alone or before a line feed) becomes one byte and the
  // rest moves up.
  size_t out = 0;
  while (i < n) {
    const char* cr = static_cast<const char*>(std::memchr(p + i, '\r', n - i));
    const size_t end = cr ? static_cast<size_t>(cr - p) : n;
    if (out != i) std::memmove(p + out, p + i, end - i);
    ReplaceLineFeeds(p + out, end - i, with);
    out += end - i;
    i = end;
    if (i < n) {  // p[i] is a carriage return
      p[out++] = with;
      i += (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
    }
  }
  return out;
}

}  // namespace

void ReplaceLineEndings(ByteBuffer& text, char with) {
  bool after_cr = false;
  text.size_ = 0;
  for (iovec& piece : std::span<iovec>(text.pieces_, text.count_)) {
    piece.iov_len = ReplaceLineEndingsIn(static_cast<char*>(piece.iov_base), piece.iov_len, with,
                                         after_cr);
    text.size_ += piece.iov_len;
  }
}

NSFileHandleMBS::~NSFileHandleMBS() { closeFile(); }

void NSFileHandleMBS::closeFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

namespace {

// Makes the pages of the block being filled resident ahead of the reads on
// a thread of its own, so that what that costs (zeroing them, and in a
// virtual machine whose host took back the memory that lay free, getting
// them from the host first) runs beside the reads instead of between them,
// while the writer waits on a full pipe. The thread takes the stretches of
// kMappedBlock (one huge page) after the one that the next read goes to,
// each beginning less than kPrefaultAhead past where that read goes and
// none past the block's end, and sleeps while there is none; the reads
// fault in whatever it has not reached. Making a page resident never
// changes bytes that are there already, so the two need no further order.
// Nothing changes on a system without MADV_POPULATE_WRITE.
class Prefaulter {
 public:
  explicit Prefaulter(const PrefaultHooks& hooks) : hooks_(hooks) {}
  // Stops the thread, waiting for a call it has begun.
  ~Prefaulter() {
    if (!started_) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    pthread_join(thread_, nullptr);
  }
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  // Tells the thread that the next read goes to the start of room, in a
  // mapped block that ends where room ends, and wakes it; filling tells
  // whether that block holds bytes already. Starts the thread at the first
  // call that finds bytes in the block and a stretch after them for the
  // thread to take, and only then: an output that ends within the first
  // mapped block, or where it ends, starts none. Tries that once. When no
  // thread can be started the reads fault pages in as they go. Called by
  // the reading thread only.
  void Reading(std::span<char> room, bool filling) {
    const uintptr_t next = reinterpret_cast<uintptr_t>(room.data());
    const uintptr_t end = next + room.size();
    if (!started_) {
      if (tried_ || !filling || StretchAfter(next) >= end) return;
      tried_ = true;
      Start();
      if (!started_) return;
    }
    {
      std::lock_guard lock(mutex_);
      next_ = next;
      if (end != end_) {  // a new block
        end_ = end;
        done_ = 0;
      }
    }
    wake_.notify_one();
  }

 private:
  // Starts the thread with a small stack and every signal blocked, so that
  // signals keep going to the program's own thread; started_ tells whether
  // it runs.
  void Start() {
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
      pthread_attr_setstacksize(&attr, 64 * 1024);
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      error = hooks_.start_error != 0
                  ? hooks_.start_error
                  : pthread_create(&thread_, &attr, &Prefaulter::Main, this);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      pthread_attr_destroy(&attr);
    }
    started_ = error == 0;
    if (hooks_.counts) ++(started_ ? hooks_.counts->threads_started : hooks_.counts->start_failures);
  }
  // The start of the stretch after the one that holds address.
  static uintptr_t StretchAfter(uintptr_t address) {
    return (address & ~uintptr_t{kMappedBlock - 1}) + kMappedBlock;
  }
  static void* Main(void* self) {
    static_cast<Prefaulter*>(self)->Run();
    return nullptr;
  }
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_) return;
      // The stretch after the one the next read goes to, or after the last
      // one taken in this block.
      const uintptr_t from = std::max(done_, StretchAfter(next_));
      if (from >= end_ || from >= next_ + kPrefaultAhead) {
        wake_.wait(lock);
        continue;
      }
      const uintptr_t to = std::min(end_, from + kMappedBlock);
      done_ = to;  // taken
      lock.unlock();
      madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
      if (hooks_.counts) ++hooks_.counts->stretches;
      lock.lock();
    }
  }

  const PrefaultHooks& hooks_;
  pthread_t thread_{};
  bool tried_ = false;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  uintptr_t next_ = 0;  // where the next read goes
  uintptr_t end_ = 0;   // the end of its block
  uintptr_t done_ = 0;  // how far the thread has taken that block
};

}  // namespace

ByteBuffer NSFileHandleMBS::readDataToEndOfFile() {
  ByteBuffer data;
  if (fd_ < 0) return data;
  // Where the bytes go once no memory can be had: they are read and
  // dropped. Only ever written, never read.
  static char dropped[64 * 1024];
  Prefaulter prefaulter(prefault_hooks_);
  for (;;) {
    const std::span<char> room = data.Room();
    if (data.pieces().size() > 1 && !room.empty())
      prefaulter.Reading(room, data.pieces().back().iov_len > 0);
    char* const into = room.empty() ? dropped : room.data();
    const size_t len = room.empty() ? sizeof dropped : room.size();
    const ssize_t n = read(fd_, into, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (room.empty())
      data.Drop(static_cast<uint64_t>(n));
    else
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
