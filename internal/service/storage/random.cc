#include "internal/service/storage/random.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "internal/service/storage/hex.h"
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
        (void)write_all(
            STDERR_FILENO,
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

namespace random_internal {

// Stock is the part of a reserve that a copy of the process must not see:
// a copy that found the count of bytes left as it was would hand out its
// parent's next tokens.
struct TokenReserve::Stock {
  size_t left;
  std::array<uint8_t, kReserveSize> bytes;
};

TokenReserve::TokenReserve(MadviseFn madvise) {
  void* mapping =
      mmap(nullptr, sizeof(Stock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  // Kernels before 4.14 refuse the advice; a reserve they would copy into a
  // child is worse than none.
  if (madvise(mapping, sizeof(Stock), MADV_WIPEONFORK) != 0) {
    (void)munmap(mapping, sizeof(Stock));
    return;
  }
  // Tokens not yet handed out are secrets too: keep them out of core dumps.
  // A kernel that refuses this still wipes the reserve in copies.
  (void)::madvise(mapping, sizeof(Stock), MADV_DONTDUMP);
  stock_ = new (mapping) Stock{};
}

TokenReserve::~TokenReserve() {
  if (stock_ == nullptr) return;
  (void)munmap(stock_, sizeof(Stock));
  // A token drawn on this thread after its reserve has gone (from another
  // thread_local's destructor) comes straight from the kernel.
  stock_ = nullptr;
}

void TokenReserve::take(std::span<uint8_t> out) {
  assert(out.size() <= kReserveSize && "a request larger than the reserve");
  if (stock_ == nullptr) {
    fill_random(out);
    return;
  }
  if (stock_->left < out.size()) {
    fill_random(stock_->bytes);
    stock_->left = stock_->bytes.size();
  }
  uint8_t* from = stock_->bytes.data() + (stock_->bytes.size() - stock_->left);
  std::memcpy(out.data(), from, out.size());
  std::memset(from, 0, out.size());
  stock_->left -= out.size();
}

std::string new_token_from(TokenReserve& reserve) {
  std::array<uint8_t, 16> bytes{};
  reserve.take(bytes);
  return hex_text(bytes, HexCase::kLower);
}

}  // namespace random_internal

std::string new_token() {
  // One reserve per thread: keyconv converts on many threads, and a shared
  // one would need a lock on every token. A read from the kernel per token
  // measured 320 ns against 65 ns from the reserve, which would add some 40%
  // to converting a key with one user ID (BM_NewToken*, BM_ConvertKey). A
  // thread's first token comes straight from the kernel: a run that needs
  // one token (the test command's) saves the reserve's mapping, its advice
  // and a read of 512 bytes, and a run of many hardly notices the one read.
  thread_local bool first = true;
  if (first) {
    first = false;
    std::array<uint8_t, 16> bytes{};
    fill_random(bytes);
    return hex_text(bytes, HexCase::kLower);
  }
  thread_local random_internal::TokenReserve reserve(::madvise);
  return random_internal::new_token_from(reserve);
}

}  // namespace storage
