// The operating system's random source, for verification tokens.
//
// This is one of the process-ending edges: the random source never reports a
// failure to its caller. It waits until the kernel's generator is ready,
// warning once on standard error if the first read has blocked for 60
// seconds, and ends the process with exit status 2 after a "fatal error: "
// report if the kernel returns an error.
#ifndef STORAGE_RANDOM_H_
#define STORAGE_RANDOM_H_

#include <cstdint>
#include <span>
#include <string>

namespace storage {

// fill_random fills `out` from getrandom(2). It returns only when every byte
// is filled; on a system error it ends the process (exit status 2).
void fill_random(std::span<uint8_t> out);

// new_token draws 16 random bytes and returns them as 32 lowercase hex digits.
// Tokens are cut from a per-thread reserve; a copy of the process, however
// it was made (fork, _Fork, clone without CLONE_VM), draws a reserve of its
// own, so no two processes hand out the same token.
std::string new_token();

}  // namespace storage

#endif  // STORAGE_RANDOM_H_
