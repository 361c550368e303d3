// The seam under the random source, for tests: the same reading loop over a
// getrandom(2) stand-in and a shorter wait before the warning.
#ifndef STORAGE_RANDOM_INTERNAL_H_
#define STORAGE_RANDOM_INTERNAL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace storage::random_internal

#endif  // STORAGE_RANDOM_INTERNAL_H_
