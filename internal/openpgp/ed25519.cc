// The libsodium side of crypto.h: Ed25519, in both of OpenPGP's forms
// (EdDSA on the legacy curve and the native Ed25519 algorithm). Every other
// algorithm is OpenSSL's (openssl_verify.cc), and so is every hash
// (digest.cc). libsodium's set-up lives in sodium.cc, beside what it
// learns of the processor, which the armor code also uses.
//
// libsodium, not OpenSSL, because of measured speed. Side by side in one run
// (bench/crypto_limit, 64-octet digests, medians of 15 interleaved
// repetitions), a check takes 34 µs in libsodium 1.0.18 against 60 µs in
// OpenSSL 3.0 with the key kept and 62 µs with the key imported for the
// check. And libsodium's set-up is small (sodium_init: some 4 thousand
// instructions, 10 to 20 µs of a process's time), where OpenSSL's providers
// and method fetches cost the test command 1.2 million instructions at every
// start, three quarters of an OpenSSL check. Ed25519 is what current OpenPGP
// tools make by default, and reading a key of the common shape takes five of
// these checks.
//
// The two libraries do not agree on every malformed input. libsodium refuses
// a public key that is a point of small order or not canonically encoded,
// and a signature whose R is a point of small order; OpenSSL 3.0 takes such
// keys, and with them signatures that anyone can make without a secret key
// (with the identity as the key, R the identity and S zero verify every
// message). No signature a conforming signer makes is refused: its key and R
// are of the large prime order, short of a chance of about 2^-252. Both
// refuse an S that is not reduced below the group order.
#include <sodium.h>

#include <cstdint>

#include "internal/openpgp/crypto.h"
#include "internal/openpgp/sodium.h"

namespace openpgp::crypto {

Result<bool> verify_ed25519(ByteSpan pub, ByteSpan message, ByteSpan sig) {
  if (pub.size() != crypto_sign_ed25519_PUBLICKEYBYTES || sig.size() != crypto_sign_ed25519_BYTES) {
    return false;
  }
  if (!sodium_ready()) return Error::internal("cannot initialise libsodium");
  // An empty message may come with a null pointer, which the library need
  // not accept.
  static const uint8_t kNothing = 0;
  const uint8_t* data = message.empty() ? &kNothing : message.data();
  return crypto_sign_ed25519_verify_detached(sig.data(), data, message.size(), pub.data()) == 0;
}

}  // namespace openpgp::crypto
