// libsodium's set-up, and what it learnt of the processor while it ran.
//
// The armor code's fast paths (base64.cc, crc24.cc) ask here which
// instructions they may use. libsodium puts the same questions to the
// processor once per process for its own Ed25519 code, so the answers cost
// nothing more. Asking again would: on a virtual machine each CPUID
// instruction traps to the hypervisor (about 3.5 µs where this was
// measured), and the compiler's own detection (__builtin_cpu_supports)
// links a start-up routine that asks a dozen of them before main, some
// 40 µs of a test command run that takes under a millisecond. Nothing here
// runs before the first call.
#ifndef OPENPGP_SODIUM_H_
#define OPENPGP_SODIUM_H_

namespace openpgp::crypto {

// sodium_ready runs libsodium's set-up once per process, as the library asks
// before any other call into it; false if it failed.
bool sodium_ready();

// The processor offers AVX2, and the operating system saves its registers.
bool processor_has_avx2();
// The processor offers carry-less multiplication and SSSE3's byte shuffle.
bool processor_has_clmul();

}  // namespace openpgp::crypto

#endif  // OPENPGP_SODIUM_H_
