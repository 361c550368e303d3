// The programs the structure and store targets read their input as: a
// stream of octets, each step of a program taking what it needs from it
// (which key, which signature options), so that keys with real signatures
// are built from the input where random bytes would never make one. The
// keys come from a pool made once per process. What the steps are is each
// target's own; this is only how octets become keys and signature options,
// and the saved corpora depend on it staying as it is.
#ifndef FUZZ_KEY_PROGRAM_H_
#define FUZZ_KEY_PROGRAM_H_

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "internal/openpgp/bytes.h"
#include "tests/support/key_builder.h"

namespace fuzz {

// kPoolSize is the number of keys in the pool: legacy EdDSA, legacy EdDSA,
// legacy ECDH, Ed25519, Ed25519, X25519, Ed448, legacy EdDSA; versions 4 for
// the legacy kinds and 6 for the others, each made 100 seconds before the
// one before it, from kBaseTime down.
inline constexpr size_t kPoolSize = 8;

// pool_key is the key at `i` (below kPoolSize) of the pool, made on first
// use: generating keys for every input would drown the fuzzer in key
// generation.
const test_support::TestKey& pool_key(size_t i);

// can_sign stands in the pool's first key for one that cannot sign: a key
// that cannot sign makes no signature, sound or not.
const test_support::TestKey& can_sign(const test_support::TestKey& k);

// KeyProgram reads a program's octets. A read past the end gives 0.
class KeyProgram {
 public:
  // KeyProgram reads `data`, its keys picked among the first `keys` of the
  // pool.
  KeyProgram(openpgp::ByteSpan data, size_t keys) : in_(data), keys_(keys) {
    assert(keys > 0 && keys <= kPoolSize && "keys are picked among the pool's");
  }

  bool more() const { return !in_.empty(); }
  uint8_t byte() {
    uint8_t b = 0;
    (void)in_.u8(&b);
    return b;
  }
  // key takes one octet: the key at its value modulo the keys picked among.
  const test_support::TestKey& key() { return pool_key(byte() % keys_); }
  // options takes one octet, and a second for the issuer when its high bit
  // is set: created 0 to 15 seconds after kBaseTime, the value flipped, the
  // hash tag wrong, where the issuer is named.
  test_support::SigOptions options();

 private:
  openpgp::ByteReader in_;
  size_t keys_;
};

}  // namespace fuzz

#endif  // FUZZ_KEY_PROGRAM_H_
