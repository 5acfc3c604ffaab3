#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/task.h"
#include "tests/support/console_caller.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using testing_support::LineEndingsAsSpaces;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kChild = DV_TEST_CHILD;

// Appends bytes through Room and Grow, as the child run does; false when
// anything had to be dropped.
bool Append(ByteBuffer& b, std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> room = b.Room();
    if (room.empty()) {
      b.Drop(bytes.size());
      return false;
    }
    const size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    b.Grow(n);
    bytes.remove_prefix(n);
  }
  return true;
}

// The bytes held, in one string.
std::string Joined(const ByteBuffer& b) {
  std::string s;
  for (const iovec& piece : b.pieces())
    s.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  return s;
}

std::string Replaced(const std::string& in) {
  ByteBuffer b;
  EXPECT_TRUE(Append(b, in));
  ReplaceLineEndings(b, ' ');
  EXPECT_EQ(b.size(), Joined(b).size());
  return Joined(b);
}

TEST(ReplaceLineEndingsTest, EachLineEndingBecomesOneSpace) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"one line\n", "one line "},
      {"\n", " "},
      {"a\r\nb\r\n\r\n", "a b  "},
      {"a\rb\r", "a b "},
      {"\r\r\n\n\n\r", "     "},
      {"\xff\xfe\r\n\x80\tx[ENDOFLINE]", "\xff\xfe \x80\tx[ENDOFLINE]"},
      {std::string("nul\0in\n", 7), std::string("nul\0in ", 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(Replaced(c.in), c.want) << c.in;
}

TEST(ReplaceLineEndingsTest, AgreesWithTheByteByByteRuleOnMixedText) {
  // The replacement works eight bytes at a time between carriage returns;
  // line endings at every offset and run length must come out as the
  // plain rule says.
  const char alphabet[] = {'a', '\n', '\r', '\x8a', '\0'};
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const size_t len = round % 70;
    for (size_t i = 0; i < len; ++i) {
      seed = seed * 1103515245u + 12345u;
      in.push_back(alphabet[(seed >> 16) % (round % 2 ? 2 : 5)]);
    }
    ASSERT_EQ(Replaced(in), LineEndingsAsSpaces(in)) << round;
  }
}

TEST(ReplaceLineEndingsTest, LineEndingsWhereOneBlockEndsAndTheNextBegins) {
  // Text longer than the first block, with mixed line endings around the
  // place where the first block ends, at every offset near it.
  const char alphabet[] = {'a', '\n', '\r'};
  uint32_t seed = 99;
  for (size_t before = 0; before < 24; ++before) {
    ByteBuffer probe;
    Append(probe, std::string(1 << 20, 'p'));
    ASSERT_GT(probe.pieces().size(), 1u);
    const size_t first_block = probe.pieces()[0].iov_len;
    std::string in(first_block - before, 'p');
    for (int i = 0; i < 48; ++i) {
      seed = seed * 1103515245u + 12345u;
      in.push_back(alphabet[(seed >> 16) % 3]);
    }
    ASSERT_TRUE(Replaced(in) == LineEndingsAsSpaces(in)) << before;
  }
  // A carriage return that ends the first block and a line feed that
  // begins the next are one line ending.
  ByteBuffer b;
  Append(b, "x");
  const size_t first_block = b.pieces()[0].iov_len + b.Room().size();
  Append(b, std::string(first_block - 2, 'x') + "\r\nz");
  ASSERT_EQ(b.pieces().size(), 2u);
  ReplaceLineEndings(b, ' ');
  EXPECT_TRUE(Joined(b) == std::string(first_block - 1, 'x') + " z");
}

TEST(StandardOutputStreamTest, EachRecordIsOneWriteCall) {
  // On a SOCK_SEQPACKET socket every write call is one message.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  StandardOutputStream out(sv[0]);
  out.Write("Complete\tOK\tOK[ENDOFLINE]");
  out.Write("Tool Notice: ", "a b ", "[ENDOFLINE]");
  out.Write("", "", "");  // nothing to write: no message
  close(sv[0]);
  std::vector<std::string> messages;
  char buf[4096];
  ssize_t n;
  while ((n = recv(sv[1], buf, sizeof buf, 0)) > 0) messages.emplace_back(buf, n);
  close(sv[1]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Complete\tOK\tOK[ENDOFLINE]",
                                                "Tool Notice: a b [ENDOFLINE]"}));
}

// Calls write with a stream on a pipe (made with flags) whose reader has
// gone, SIGPIPE ignored meanwhile: each write fails, and must be passed over
// rather than end or hold up the caller.
void WriteToAGoneReader(int flags, const std::function<void(StandardOutputStream&)>& write) {
  auto old = signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe2(p, flags), 0);
  close(p[0]);
  StandardOutputStream gone(p[1]);
  write(gone);
  close(p[1]);
  signal(SIGPIPE, old);
}

TEST(StandardOutputStreamTest, LargeRecordGoesOutWholeAndAFailedWriteIsPassedOver) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const std::string body(3 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, n);
  });
  {
    StandardOutputStream out(p[1]);
    out.Write("head", body, "tail");
    close(p[1]);
  }
  reader.join();
  EXPECT_EQ(got, "head" + body + "tail");

  // A reader that has gone: with SIGPIPE ignored, the write fails and is
  // passed over.
  WriteToAGoneReader(O_CLOEXEC, [&](StandardOutputStream& gone) {
    gone.Write("head", body, "tail");
    gone.Write("more");
  });
}

TEST(StandardOutputStreamTest, NonBlockingOutputWithASlowReaderGetsEveryRecordWholeAndInOrder) {
  // A small non-blocking pipe: nearly every write stops part way or finds
  // the pipe full (EAGAIN). One record has more pieces than one writev
  // call takes, some of them empty.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  int flags = fcntl(p[0], F_GETFL);
  fcntl(p[0], F_SETFL, flags & ~O_NONBLOCK);  // the reader blocks
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i)
    texts.push_back(std::string(i % 7 == 0 ? 0 : i % 500, static_cast<char>('a' + i % 26)));
  std::vector<iovec> pieces;
  std::string want = "head";
  for (auto& t : texts) {
    pieces.push_back({t.data(), t.size()});
    want += t;
  }
  want += "tail";
  const std::string body(300000, 'b');
  want += "first" + body + "last" + "Complete\tOK\tOK[ENDOFLINE]";

  std::string got;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) {
      got.append(buf, n);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  {
    StandardOutputStream out(p[1]);
    out.Write("head", pieces, "tail");
    out.Write("first", body, "last");
    out.Write("Complete\tOK\tOK[ENDOFLINE]");
    close(p[1]);
  }
  reader.join();
  close(p[0]);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);

  // A non-blocking pipe whose reader has gone: the write is passed over
  // rather than waited on.
  WriteToAGoneReader(O_CLOEXEC | O_NONBLOCK,
                     [&](StandardOutputStream& gone) { gone.Write("head", body, "tail"); });
}

TEST(StandardOutputStreamTest, WriterWaitingOnAFullNonBlockingPipeSleeps) {
  // No one reads the full non-blocking pipe until the writer is found
  // asleep; then, while it still waits, it uses no CPU time. A writer that
  // retries without waiting is never asleep, and keeps a CPU busy.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  const std::string body(1 << 20, 'w');
  std::atomic<pid_t> tid{0};
  clockid_t clock;
  std::thread writer([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    StandardOutputStream out(p[1]);
    out.Write("head", body, "tail");
  });
  ASSERT_EQ(pthread_getcpuclockid(writer.native_handle(), &clock), 0);
  while (tid == 0) std::this_thread::yield();
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  auto state = [&] {
    const std::string s = testing_support::ReadFile(stat);
    return s.substr(s.rfind(')') + 2, 1);
  };
  // Asleep within seconds (a busy writer never is: the test fails here
  // rather than at ctest's timeout).
  bool asleep = false;
  for (int i = 0; i < 5000 && !asleep; ++i) {
    asleep = state() == "S";
    if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto cpu = [&] {
    timespec t;
    clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto used = cpu() - before;
  EXPECT_TRUE(asleep);
  EXPECT_LT(used, std::chrono::milliseconds(20));
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (got.size() == body.size() + 8) {
      break;
    } else {
      pollfd in = {p[0], POLLIN, 0};
      poll(&in, 1, -1);
    }
  }
  writer.join();
  close(p[0]);
  close(p[1]);
  EXPECT_TRUE(got == "head" + body + "tail");
}

struct RunResult {
  std::string out;
  int32_t status;
};

RunResult RunChild(const std::string& path, std::vector<std::string> args,
                   PrefaultHooks hooks = {}) {
  NSTaskMBS task;
  auto pipe = std::make_shared<NSPipeMBS>();
  task.launchPath = path;
  task.setArguments(std::move(args));
  task.setStandardOutput(pipe);
  auto reading = pipe->fileHandleForReading();
  reading->SetPrefaultHooksForTesting(hooks);
  task.launch();
  ByteBuffer out = reading->readDataToEndOfFile();
  task.waitUntilExit();
  EXPECT_EQ(out.dropped(), 0u);
  return {Joined(out), task.terminationStatus()};
}

TEST(NSTaskMBSTest, OutputAndStatusOfAChild) {
  TempDir dir;
  std::string big;
  while (big.size() < (3 << 20)) big += "line " + std::to_string(big.size()) + "\r\n";
  WriteFile(dir.Sub("big"), big);
  WriteFile(dir.Sub("line"), "one line\n");
  WriteFile(dir.Sub("empty"), "");
  WriteFile(dir.Sub("plain"), "#!/bin/sh\necho no\n");
  WriteFile(dir.Sub("nointerp"), "#!/no/such/interpreter\n");
  chmod(dir.Sub("nointerp").c_str(), 0755);
  WriteFile(dir.Sub("folder/x"), "");
  const std::string line = dir.Sub("line"), empty = dir.Sub("empty");

  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    std::string out;
    int32_t status;
  } cases[] = {
      {"one line", kChild, {"emit", line}, "one line\n", 0},
      {"nothing", kChild, {"emit", empty}, "", 0},
      {"more than a pipe holds", kChild, {"emit", dir.Sub("big")}, big, 0},
      {"exit 1 with output", kChild, {"emit", "1", line}, "one line\n", 1},
      {"exit 2", kChild, {"emit", "2", empty}, "", 2},
      {"exit 255", kChild, {"emit", "255", empty}, "", 255},
      {"SIGTERM", kChild, {"signal", "15", empty}, "", 128 + 15},
      {"SIGKILL", kChild, {"signal", "9", empty}, "", 128 + 9},
      {"SIGPIPE at its default", kChild, {"signal", "13", empty}, "", 128 + 13},
      {"no such program", dir.Sub("missing"), {"x"}, "", 127},
      {"interpreter missing", dir.Sub("nointerp"), {"x"}, "", 127},
      {"not executable", dir.Sub("plain"), {"x"}, "", 126},
      {"a folder", dir.Sub("folder"), {"x"}, "", 126},
      {"relative path without a folder", "dv-no-such-program", {}, "", 127},
  };
  for (const auto& c : cases) {
    RunResult r = RunChild(c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out.size(), c.out.size()) << c.name;
    EXPECT_TRUE(r.out == c.out) << c.name;
  }
}

TEST(NSTaskMBSTest, LargeOutputHeldWholeAndInOrderWithAndWithoutHugePages) {
  // 40 MiB fills blocks of every size; each line is numbered, so a block
  // out of place shows. The second run has huge pages switched off for
  // this process, as on a system that does not offer them.
  TempDir dir;
  std::string big;
  big.reserve(41u << 20);
  while (big.size() < (40u << 20)) big += std::to_string(big.size()) + " of the large output\n";
  WriteFile(dir.Sub("big"), big);
  for (int thp_disabled : {0, 1}) {
    ASSERT_EQ(prctl(PR_SET_THP_DISABLE, thp_disabled, 0, 0, 0), 0);
    RunResult r = RunChild(kChild, {"emit", dir.Sub("big")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), big.size()) << thp_disabled;
    EXPECT_TRUE(r.out == big) << thp_disabled;
  }
  prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
}

// Writes every byte to fd, retrying short writes; false on an error.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The threads of this process, each with its state ("R", "S", ...).
std::vector<std::pair<pid_t, std::string>> Threads() {
  std::vector<std::pair<pid_t, std::string>> threads;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return threads;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string stat =
        testing_support::ReadFile(std::string("/proc/self/task/") + entry->d_name + "/stat");
    if (stat.rfind(')') == std::string::npos) continue;  // gone meanwhile
    threads.emplace_back(std::stoi(entry->d_name), stat.substr(stat.rfind(')') + 2, 1));
  }
  closedir(dir);
  return threads;
}

TEST(NSFileHandleMBSTest, ReadSleepsWhileTheWriterPausesAndLeavesNoThreadBehind) {
  // The writer stops with 31 MiB written, near the start of a 32 MiB block,
  // then goes on with 14 MiB more. While it pauses every thread but this
  // one sleeps, the process uses no CPU time, and little memory beyond the
  // bytes is resident (not the rest of the block); the bytes come whole and
  // in order, and no thread outlives the read.
  const size_t before = Threads().size();
  std::string bytes;
  bytes.reserve(46u << 20);
  while (bytes.size() < (45u << 20)) bytes += std::to_string(bytes.size()) + " of the output\n";
  const size_t pause = 31u << 20;
  const size_t resident_before = testing_support::ProcStatusValue(getpid(), "RssAnon:");
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] { got = Joined(NSFileHandleMBS(p[0]).readDataToEndOfFile()); });
  ASSERT_TRUE(WriteAll(p[1], std::string_view(bytes).substr(0, pause)));

  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  auto all_others_asleep = [&] {
    for (const auto& [tid, state] : Threads())
      if (tid != self && state != "S") return false;
    return true;
  };
  // Asleep within seconds (a thread that waits by spinning never is).
  bool asleep = false;
  for (int i = 0; i < 5000 && !asleep; ++i) {
    asleep = all_others_asleep();
    if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(asleep);
  auto cpu = [] {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto start = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(cpu() - start, std::chrono::milliseconds(20));
  const size_t resident = testing_support::ProcStatusValue(getpid(), "RssAnon:") - resident_before;
  EXPECT_LE(resident, (pause >> 10) + 12 * 1024)
      << "the bytes plus " << (resident - (pause >> 10)) / 1024 << " MiB";

  ASSERT_TRUE(WriteAll(p[1], std::string_view(bytes).substr(pause)));
  close(p[1]);
  reader.join();
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
  EXPECT_EQ(Threads().size(), before);
}

TEST(NSFileHandleMBSTest, PrefaultThreadOnlyWhenItHasMemoryToMakeResidentAndAFailedStartIsNoFault) {
  // The thread starts once the bytes go past the first mapped block (2 MiB
  // after the first 64 KiB): never for a short run, and once at most for a
  // long one. When it cannot be started, the output is still held whole,
  // and the start is not tried again at each read.
  TempDir dir;
  std::string big;
  while (big.size() < (8u << 20)) big += std::to_string(big.size()) + " of the output\n";
  const struct {
    const char* name;
    size_t size;
    int start_error;
    int started, failed;
  } cases[] = {
      {"nothing", 0, 0, 0, 0},
      {"one line", 15, 0, 0, 0},
      {"the first block exactly", 64u << 10, 0, 0, 0},
      {"the first mapped block exactly", (64u << 10) + (2u << 20), 0, 0, 0},
      {"into the second mapped block", 3u << 20, 0, 1, 0},
      {"8 MiB", 8u << 20, 0, 1, 0},
      {"8 MiB, the thread cannot start", 8u << 20, EAGAIN, 0, 1},
      {"the first block, the thread cannot start", 64u << 10, EAGAIN, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string want = big.substr(0, c.size);
    WriteFile(dir.Sub("out"), want);
    PrefaultHooks::Counts counts;
    const RunResult r = RunChild(kChild, {"emit", dir.Sub("out")}, {&counts, c.start_error});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out.size(), want.size()) << c.name;
    EXPECT_TRUE(r.out == want) << c.name;
    EXPECT_EQ(counts.threads_started, c.started) << c.name;
    EXPECT_EQ(counts.start_failures, c.failed) << c.name;
    if (c.started == 0) {
      EXPECT_EQ(counts.stretches, 0u) << c.name;
    }
  }
}

// Whether condition holds within 10 s, asked every millisecond (a
// condition that holds in the end comes true long before).
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

TEST(NSFileHandleMBSTest, PrefaultThreadWakesForEachRead) {
  // The writer pauses twice. At 3 MiB, near the start of the 4 MiB block,
  // the thread makes the block's second half resident, then sleeps: every
  // thread but this one sleeps. At 31 MiB, 1 MiB into the 32 MiB block, it
  // must have been woken by the reads, to make the next two stretches of
  // that block resident, whatever it did in between; a thread that no read
  // wakes sleeps on with the one stretch.
  std::string bytes;
  while (bytes.size() < (32u << 20)) bytes += std::to_string(bytes.size()) + " of the output\n";
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  PrefaultHooks::Counts counts;
  std::string got;
  std::thread reader([&] {
    NSFileHandleMBS handle(p[0]);
    handle.SetPrefaultHooksForTesting({&counts, 0});
    got = Joined(handle.readDataToEndOfFile());
  });
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  auto all_others_asleep = [&] {
    for (const auto& [tid, state] : Threads())
      if (tid != self && state != "S") return false;
    return true;
  };
  ASSERT_TRUE(WriteAll(p[1], std::string_view(bytes).substr(0, 3u << 20)));
  EXPECT_TRUE(Eventually([&] { return counts.stretches == 1 && all_others_asleep(); }))
      << counts.stretches << " stretches";
  ASSERT_TRUE(WriteAll(p[1], std::string_view(bytes).substr(3u << 20, 28u << 20)));
  EXPECT_TRUE(Eventually([&] { return counts.stretches >= 3; })) << counts.stretches << " stretches";
  ASSERT_TRUE(WriteAll(p[1], std::string_view(bytes).substr(31u << 20)));
  close(p[1]);
  reader.join();
  EXPECT_EQ(counts.threads_started, 1);
  EXPECT_TRUE(got == bytes);
}

TEST(NSTaskMBSTest, ChildGetsArgumentsVerbatimAndTheLaunchPathAsArgumentZero) {
  TempDir dir;
  const std::string record = dir.Sub("record");
  const std::vector<std::string> args = {"args", record, "", " two words ", "tab\there",
                                         "line\nfeed", "caf\xc3\xa9", "\xff", "[ENDOFLINE]",
                                         "'q' \"q\" \\ $HOME *"};
  EXPECT_EQ(RunChild(kChild, args).status, 0);
  std::vector<std::string> want = args;
  want.insert(want.begin(), kChild);
  EXPECT_EQ(testing_support::ReadArgsRecord(record),
            std::vector<std::vector<std::string>>{want});
}

TEST(NSTaskMBSTest, ChildStartsWithDefaultSignalsEmptyMaskAndNoDescriptorOfOurs) {
  // Descriptors that the test runner hands down may reach the child; ours
  // (the pipe's reading end and a file opened here) must not.
  TempDir dir;
  WriteFile(dir.Sub("f"), "");
  int ours = open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ours, 0);
  auto old = signal(SIGPIPE, SIG_IGN);
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &saved);

  NSTaskMBS task;
  auto pipe = std::make_shared<NSPipeMBS>();
  task.launchPath = kChild;
  task.setArguments({"check", dir.Sub("f")});
  task.setStandardOutput(pipe);
  const int reading_fd = pipe->fileHandleForReading()->fileDescriptor();
  task.launch();
  EXPECT_EQ(pipe->fileHandleForWriting()->fileDescriptor(), -1);
  const std::string out = Joined(pipe->fileHandleForReading()->readDataToEndOfFile());
  task.waitUntilExit();

  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  signal(SIGPIPE, old);
  close(ours);
  EXPECT_EQ(task.terminationStatus(), 0);
  EXPECT_EQ(out.find("SIGPIPE"), std::string::npos) << out;
  EXPECT_EQ(out.find("blocked"), std::string::npos) << out;
  EXPECT_EQ(out.find("fd " + std::to_string(ours) + " "), std::string::npos) << out;
  EXPECT_EQ(out.find("fd " + std::to_string(reading_fd) + " "), std::string::npos) << out;
}

// The names of this process's open descriptors.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(dir))
      fds.emplace_back(entry->d_name);
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(NSTaskMBSTest, ChildWithoutOutputPipeAndTaskNeverWaitedFor) {
  // No pipe set: the child writes to our own standard output (a file put
  // on descriptor 1 meanwhile). The task object, never waited for, waits
  // for the child when it goes: by then the child has written all it had
  // to write and is reaped (no child of ours is left, not even a zombie),
  // and no descriptor was opened.
  TempDir dir;
  WriteFile(dir.Sub("line"), "from the child\n");
  fflush(nullptr);
  const int file = open(dir.Sub("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  close(file);
  const std::vector<std::string> before = OpenDescriptors();
  int child_while_task = -1;
  {
    NSTaskMBS task;
    task.launchPath = kChild;
    task.setArguments({"emit", "3", dir.Sub("line")});
    task.launch();
    siginfo_t info{};
    child_while_task = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  }
  siginfo_t info{};
  const int child_after_task = waitid(P_ALL, 0, &info, WEXITED | WNOHANG);
  const int error = errno;
  const std::vector<std::string> after = OpenDescriptors();
  dup2(saved, STDOUT_FILENO);
  close(saved);

  EXPECT_EQ(child_while_task, 0) << "no child was started";
  EXPECT_EQ(child_after_task, -1) << "a child is left, pid " << info.si_pid;
  EXPECT_EQ(error, ECHILD);
  EXPECT_EQ(testing_support::ReadFile(dir.Sub("out")), "from the child\n");
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace platform
