#include "internal/service/storage/random.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/storage/random_internal.h"

namespace storage {
namespace {

using random_internal::fill_random_from;
using namespace std::chrono_literals;

TEST(RandomTest, TokensAreFreshLowercaseHex) {
  const std::string first = new_token();
  const std::string second = new_token();
  for (const std::string& token : {first, second}) {
    EXPECT_EQ(token.size(), 32u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  EXPECT_NE(first, second);
}

// The ways a process is copied without sharing its memory. Only fork()
// runs pthread_atfork handlers; the other two leave the child nothing but
// the memory it was copied with to tell it is a copy.
pid_t by_fork() { return fork(); }
pid_t by_underscore_fork() { return _Fork(); }
pid_t by_raw_clone() {
  return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

constexpr size_t kTokenSize = 32;
constexpr int kTokensEachSide = 5;

// child_tokens copies the process with `spawn` and has the child draw
// kTokensEachSide tokens with `draw` and send them back through a pipe. The
// child only draws, writes once and leaves with _exit.
template <typename Draw>
std::vector<std::string> child_tokens(pid_t (*spawn)(), Draw draw) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t child = spawn();
  if (child == 0) {
    char sent[kTokensEachSide * kTokenSize];
    for (int i = 0; i < kTokensEachSide; ++i) {
      const std::string token = draw();
      if (token.size() != kTokenSize) _exit(1);
      std::memcpy(sent + i * kTokenSize, token.data(), kTokenSize);
    }
    _exit(write(fds[1], sent, sizeof sent) == static_cast<ssize_t>(sizeof sent) ? 0 : 1);
  }
  close(fds[1]);
  std::vector<std::string> tokens;
  if (child < 0) {
    ADD_FAILURE() << "spawn: " << std::strerror(errno);
    close(fds[0]);
    return tokens;
  }
  std::string received(kTokensEachSide * kTokenSize, '\0');
  size_t got = 0;
  while (got < received.size()) {
    const ssize_t n = read(fds[0], received.data() + got, received.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(got, received.size());
  for (size_t at = 0; at + kTokenSize <= got; at += kTokenSize) {
    tokens.push_back(received.substr(at, kTokenSize));
  }
  return tokens;
}

// expect_fork_safe draws tokens, copies the process each way, and checks
// that no token the child hands out is one the parent hands out next (it
// would be, were an inherited reserve of random bytes kept).
template <typename Draw>
void expect_fork_safe(Draw draw) {
  struct Case {
    const char* name;
    pid_t (*spawn)();
  };
  for (const Case& c :
       {Case{"fork", by_fork}, Case{"_Fork", by_underscore_fork}, Case{"clone", by_raw_clone}}) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen;
    for (int i = 0; i < kTokensEachSide; ++i) seen.insert(draw());
    const std::vector<std::string> childs = child_tokens(c.spawn, draw);
    ASSERT_EQ(childs.size(), static_cast<size_t>(kTokensEachSide));
    for (int i = 0; i < kTokensEachSide; ++i) seen.insert(draw());
    for (const std::string& token : childs) {
      EXPECT_TRUE(seen.insert(token).second) << "the parent hands out " << token << " too";
    }
  }
}

// Tokens come from a per-thread reserve of random bytes: across refills of
// it they stay distinct, and no copy of the process hands out its parent's.
TEST(RandomTest, TokensStayDistinctAcrossRefillsAndForks) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(new_token()).second);
  expect_fork_safe(new_token);
}

// A madvise(2) stand-in for a kernel that has no MADV_WIPEONFORK; it keeps
// the address it was asked about.
void* refused_address = nullptr;
int refusing_madvise(void* address, size_t, int) {
  refused_address = address;
  errno = EINVAL;
  return -1;
}

// Where the kernel would copy a reserve into a child, there is none: the
// mapping is given back and every token is read from the kernel.
TEST(RandomTest, ReserveTheKernelWouldCopyIsNotKept) {
  random_internal::TokenReserve reserve(refusing_madvise);
  EXPECT_FALSE(reserve.keeps_bytes());
  ASSERT_NE(refused_address, nullptr);
  unsigned char resident = 0;
  EXPECT_EQ(mincore(refused_address, 1, &resident), -1) << "the refused mapping is still there";
  expect_fork_safe([&reserve] { return random_internal::new_token_from(reserve); });
}

bool kernel_wipes_on_fork() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool wipes = madvise(probe, page, MADV_WIPEONFORK) == 0;
  munmap(probe, page);
  return wipes;
}

// wiped_bytes sums the sizes of this process's mappings that a copy of it
// sees as zeros (the "wf" flag in /proc/self/smaps).
size_t wiped_bytes() {
  std::ifstream smaps("/proc/self/smaps");
  size_t total = 0;
  size_t size_kib = 0;
  std::string line;
  while (std::getline(smaps, line)) {
    if (line.starts_with("Size:")) {
      size_kib = std::stoul(line.substr(5));
    } else if (line.starts_with("VmFlags:")) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) {
        if (flag == "wf") total += size_kib * 1024;
      }
    }
  }
  return total;
}

// keyconv converts on many threads: each has a reserve of its own while it
// runs, given back when it ends, and no two hand out the same token.
TEST(RandomTest, EachThreadHasItsOwnReserveUntilItEnds) {
  if (!kernel_wipes_on_fork()) GTEST_SKIP() << "the kernel has no MADV_WIPEONFORK";
  constexpr int kThreads = 16;
  constexpr int kTokensPerThread = 100;
  std::vector<std::vector<std::string>> drawn(kThreads);
  // run_threads returns the wiped bytes while every thread has drawn and
  // none has ended.
  const auto run_threads = [&drawn] {
    std::latch all_drawn(kThreads);
    std::latch measured(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kTokensPerThread; ++i) drawn[t].push_back(new_token());
        all_drawn.count_down();
        measured.wait();
      });
    }
    all_drawn.wait();
    const size_t while_running = wiped_bytes();
    measured.count_down();
    for (std::thread& thread : threads) thread.join();
    return while_running;
  };
  // A first round lets anything else that keeps wiped memory per thread
  // and reuses it (a C library's own random state) settle.
  (void)run_threads();
  const size_t before = wiped_bytes();
  const size_t while_running = run_threads();
  EXPECT_GE(while_running, before + kThreads * static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(wiped_bytes(), before);

  std::set<std::string> seen;
  for (const std::vector<std::string>& tokens : drawn) {
    for (const std::string& token : tokens) EXPECT_TRUE(seen.insert(token).second) << token;
  }
}

// A scripted stand-in for getrandom(2). While `unready_calls` is above zero
// the kernel's pool is not ready: a non-blocking call fails with EAGAIN and
// a blocking one waits until it is. After that each call takes the next
// step: a count of bytes to deliver (as 0xAB) or an errno value to fail
// with; once the steps are used up every call delivers all it is asked for.
struct Step {
  ssize_t bytes;
  int error = 0;
};
std::vector<Step> steps;
int unready_calls = 0;
int blocking_waits = 0;  // blocking calls made while the pool was not ready
std::vector<unsigned int> flags_seen;

ssize_t scripted_getrandom(void* buffer, size_t length, unsigned int flags) {
  flags_seen.push_back(flags);
  if (unready_calls > 0) {
    if ((flags & GRND_NONBLOCK) != 0) {
      --unready_calls;
      errno = EAGAIN;
      return -1;
    }
    unready_calls = 0;
    ++blocking_waits;
  }
  Step step{static_cast<ssize_t>(length)};
  if (!steps.empty()) {
    step = steps.front();
    steps.erase(steps.begin());
  }
  if (step.error != 0) {
    errno = step.error;
    return -1;
  }
  const size_t n = std::min(length, static_cast<size_t>(step.bytes));
  std::memset(buffer, 0xAB, n);
  return static_cast<ssize_t>(n);
}

class ScriptedRandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    steps.clear();
    unready_calls = 0;
    blocking_waits = 0;
    flags_seen.clear();
  }

  static void expect_filled(const std::array<uint8_t, 16>& out) {
    for (const uint8_t b : out) EXPECT_EQ(b, 0xAB);
  }
};

TEST_F(ScriptedRandomTest, RetriesInterruptedAndShortReadsUntilFull) {
  steps = {{0, EINTR}, {3}, {0, EINTR}, {1}, {5}};
  std::array<uint8_t, 16> out{};
  fill_random_from(out, scripted_getrandom, /*first_read=*/false, 60s);
  expect_filled(out);
  // Only the first read of a run needs to look whether the pool is ready.
  for (const unsigned int flags : flags_seen) EXPECT_EQ(flags, 0u);
}

TEST_F(ScriptedRandomTest, FirstReadWaitsForThePoolWithoutWarningIfItComesInTime) {
  unready_calls = 2;
  steps = {{4}};
  std::array<uint8_t, 16> out{};
  ::testing::internal::CaptureStderr();
  fill_random_from(out, scripted_getrandom, /*first_read=*/true, 60s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  expect_filled(out);
  ASSERT_EQ(flags_seen.size(), 4u);
  EXPECT_EQ(flags_seen[0], static_cast<unsigned int>(GRND_NONBLOCK));
  EXPECT_EQ(flags_seen[3], 0u);  // the pool is ready once bytes have come
}

TEST_F(ScriptedRandomTest, FirstReadWarnsOnceWhenThePoolStaysUnreadyThenBlocks) {
  // Far more polls than fit into the wait, so the pool is still not ready
  // when the reader gives up polling.
  unready_calls = 100;
  std::array<uint8_t, 16> out{};
  ::testing::internal::CaptureStderr();
  fill_random_from(out, scripted_getrandom, /*first_read=*/true, 30ms);
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("blocked for 60 seconds waiting for random data from the kernel"),
            std::string::npos)
      << warning;
  EXPECT_EQ(warning.find('\n'), warning.size() - 1) << "one line: " << warning;
  expect_filled(out);
  EXPECT_EQ(blocking_waits, 1);
}

// Runs in the death test's child: two bytes, then a system error.
void read_until_error(bool first_read) {
  steps = {{2}, {0, EIO}};
  std::array<uint8_t, 16> out{};
  fill_random_from(out, scripted_getrandom, first_read, 60s);
}

TEST_F(ScriptedRandomTest, SystemErrorEndsTheProcess) {
  const std::string report =
      "^fatal error: reading random data failed: " + std::string(std::strerror(EIO)) + "\n$";
  for (const bool first_read : {true, false}) {
    SCOPED_TRACE(first_read);
    EXPECT_EXIT(read_until_error(first_read), ::testing::ExitedWithCode(2), report);
  }
}

}  // namespace
}  // namespace storage
