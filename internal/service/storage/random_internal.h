// The seams under the random source, for tests: the same reading loop over a
// getrandom(2) stand-in and a shorter wait before the warning, and the
// reserve of random bytes that tokens are cut from, over a madvise(2)
// stand-in.
#ifndef STORAGE_RANDOM_INTERNAL_H_
#define STORAGE_RANDOM_INTERNAL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace storage::random_internal {

// GetrandomFn has the shape of getrandom(2): bytes read, or -1 with errno set.
using GetrandomFn = ssize_t (*)(void* buffer, size_t length, unsigned int flags);

// kWarnAfter is how long the first read waits for the kernel's pool before
// it warns on standard error.
inline constexpr std::chrono::milliseconds kWarnAfter{60'000};

// fill_random_from is fill_random over `getrandom`. When `first_read` is
// set it polls without blocking while the kernel's pool is not ready, warns
// once after `warn_after`, and then blocks. On an error other than EAGAIN and
// EINTR it ends the process with exit status 2.
void fill_random_from(std::span<uint8_t> out, GetrandomFn getrandom, bool first_read,
                      std::chrono::milliseconds warn_after);

// MadviseFn has the shape of madvise(2): 0, or -1 with errno set.
using MadviseFn = int (*)(void* address, size_t length, int advice);

// kReserveSize is how many random bytes a reserve draws from the kernel at
// a time.
inline constexpr size_t kReserveSize = 512;

// TokenReserve holds random bytes for tokens, drawn from the kernel
// kReserveSize at a time, and hands each byte out once, wiping it as it
// goes. The bytes and the count of those left live in a mapping that the
// kernel gives a copy of the process (fork, _Fork, clone without CLONE_VM)
// as zeros, so a copy finds the reserve empty and draws its own. Without
// such a mapping every request is read from the kernel as it comes.
class TokenReserve {
 public:
  // TokenReserve maps its bytes and marks them with `madvise`
  // (MADV_WIPEONFORK). If either fails it keeps no bytes.
  explicit TokenReserve(MadviseFn madvise);
  ~TokenReserve();
  TokenReserve(const TokenReserve&) = delete;
  TokenReserve& operator=(const TokenReserve&) = delete;

  // take fills `out`, at most kReserveSize bytes, from the reserve or, when
  // it keeps none, from the kernel. Like fill_random it ends the process on
  // a system error.
  void take(std::span<uint8_t> out);

  // keeps_bytes reports whether the reserve holds bytes of its own, in
  // memory that a copy of the process sees wiped.
  bool keeps_bytes() const { return stock_ != nullptr; }

 private:
  struct Stock;
  Stock* stock_ = nullptr;
};

// new_token_from is new_token over `reserve`.
std::string new_token_from(TokenReserve& reserve);

}  // namespace storage::random_internal

#endif  // STORAGE_RANDOM_INTERNAL_H_
