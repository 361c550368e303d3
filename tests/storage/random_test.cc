#include "internal/service/storage/random.h"

#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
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

// Tokens come from a per-thread reserve of random bytes: across refills of
// it they stay distinct, and a forked child never hands out a token its
// parent hands out too (it would, were the inherited reserve kept).
TEST(RandomTest, TokensStayDistinctAcrossRefillsAndForks) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(new_token()).second);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string token = new_token();
    _exit(write(fds[1], token.data(), token.size()) == 32 ? 0 : 1);
  }
  close(fds[1]);
  const std::string parents_next = new_token();
  std::string childs(32, '\0');
  EXPECT_EQ(read(fds[0], childs.data(), childs.size()), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(childs, parents_next);
  EXPECT_TRUE(seen.insert(childs).second);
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
