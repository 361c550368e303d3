#include "internal/service/storage/random.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "internal/service/storage/io.h"
#include "internal/service/storage/random_internal.h"

namespace storage {
namespace random_internal {
namespace {

// How often the first read looks again while the kernel's pool is not ready.
constexpr std::chrono::milliseconds kPollInterval{10};

[[noreturn]] void fail(int error) {
  std::string report = "fatal error: reading random data failed: ";
  report += std::strerror(error);
  report += '\n';
  (void)write_all(STDERR_FILENO, report);
  std::_Exit(2);
}

}  // namespace

void fill_random_from(std::span<uint8_t> out, GetrandomFn getrandom, bool first_read,
                      std::chrono::milliseconds warn_after) {
  // Until the kernel's pool is ready, read without blocking so the wait can
  // be timed; once a read has delivered, later reads do not block for long.
  unsigned int flags = first_read ? GRND_NONBLOCK : 0;
  const auto deadline = std::chrono::steady_clock::now() + warn_after;
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, flags);
    if (n > 0) {
      filled += static_cast<size_t>(n);
      flags = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && (flags & GRND_NONBLOCK) != 0) {
      if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
      } else {
        (void)write_all(STDERR_FILENO,
                        "warning: this program has been blocked for 60 seconds waiting for random data "
                    "from the kernel\n");
        flags = 0;
      }
      continue;
    }
    // A read of zero bytes for a non-empty request is no progress either;
    // report it rather than spin.
    fail(n < 0 ? errno : EIO);
  }
}

}  // namespace random_internal

void fill_random(std::span<uint8_t> out) {
  static std::atomic<bool> has_read{false};
  if (out.empty()) return;
  const bool first_read = !has_read.exchange(true);
  random_internal::fill_random_from(out, ::getrandom, first_read, random_internal::kWarnAfter);
}

namespace {

// TokenReserve holds a thread's random bytes for tokens, drawn from the
// kernel a batch at a time: one read per token cost as much as the rest of a
// key's records. Each byte is handed out once and wiped as it goes. A child
// made by fork drops the reserve it inherited, so that no two processes
// hand out the same token.
class TokenReserve {
 public:
  void take(std::span<uint8_t> out) {
    if (generation_ != fork_generation.load(std::memory_order_relaxed) || left_ < out.size()) {
      fill_random(bytes_);
      left_ = bytes_.size();
      generation_ = fork_generation.load(std::memory_order_relaxed);
    }
    uint8_t* from = bytes_.data() + (bytes_.size() - left_);
    std::memcpy(out.data(), from, out.size());
    std::memset(from, 0, out.size());
    left_ -= out.size();
  }

  // forked marks every thread's reserve as inherited; it runs in the child.
  static void forked() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

 private:
  static inline std::atomic<uint64_t> fork_generation{0};
  std::array<uint8_t, 512> bytes_{};
  size_t left_ = 0;
  uint64_t generation_ = 0;
};

thread_local TokenReserve token_reserve;

}  // namespace

std::string new_token() {
  static const bool watching_forks = pthread_atfork(nullptr, nullptr, &TokenReserve::forked) == 0;
  std::array<uint8_t, 16> bytes{};
  if (watching_forks) {
    token_reserve.take(bytes);
  } else {
    fill_random(bytes);  // without a fork handler, a reserve could be inherited
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * bytes.size());
  for (const uint8_t b : bytes) {
    token.push_back(kHexDigits[b >> 4]);
    token.push_back(kHexDigits[b & 0x0F]);
  }
  return token;
}

}  // namespace storage
