// The seam between the OpenPGP layer and the cryptographic libraries.
//
// Two libraries stand behind it, in four sources: OpenSSL makes the digests
// (digest.cc) and checks every signature but Ed25519 (openssl_verify.cc),
// the two sharing its object owners and its set-up (openssl.h); libsodium
// checks Ed25519 signatures (ed25519.cc) and is set up in sodium.cc, which
// also tells the armor code what the processor offers. No other library
// source includes either: the layers above that need a SHA-256 or a
// constant-time compare (the store's digests of inputs and tokens) find
// them here.
// OpenSSL is set up on the first call that needs more of it than its SHA-1
// and SHA-2 functions, so a program that only hashes with those and checks
// Ed25519 never sets it up.
// This module knows hash functions and raw signature primitives; it knows
// nothing of packets, signature types or how OpenPGP lays out what is hashed
// (see verify.h for that).
//
// A verification answers three ways: true (the signature is good), false (it
// does not verify: wrong key, wrong value, malformed key material), or an
// Error of kind kInternal when it could not be checked at all (the library
// failed). OpenSSL's error queue is cleared after every failure.
//
// What a thread keeps from one digest or check to the next is listed, with
// the program's other per-thread caches, in README.md.
#ifndef OPENPGP_CRYPTO_H_
#define OPENPGP_CRYPTO_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"

namespace openpgp::crypto {

// OpenPGP hash algorithm identifiers (RFC 9580, section 9.5).
enum class HashAlgorithm : uint8_t {
  kMd5 = 1,
  kSha1 = 2,
  kRipemd160 = 3,
  kSha256 = 8,
  kSha384 = 9,
  kSha512 = 10,
  kSha224 = 11,
  kSha3_256 = 12,
  kSha3_512 = 14,
};

// hash_supported tells whether the OpenPGP hash identifier `id` names a hash
// this layer computes. MD5 and unknown identifiers are not supported.
bool hash_supported(uint8_t id);

// hash_size gives the digest length in octets of a supported hash; 0 otherwise.
size_t hash_size(uint8_t id);

// Hasher computes one digest incrementally.
class Hasher {
 public:
  // create starts a digest of the OpenPGP hash `id`. Fails with kUnsupported
  // for an unsupported id, kInternal if the library fails.
  static Result<Hasher> create(uint8_t id);

  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void update(ByteSpan data);
  // copy gives a second Hasher that goes on from where this one stands.
  // Fails with kInternal if the library fails.
  Result<Hasher> copy() const;
  // copy_into makes `out`, a Hasher not yet finished, go on from where this
  // one stands, in the state `out` already has. Fails with kInternal if the
  // library fails, and `out` must then not be used.
  Status copy_into(Hasher& out) const;
  // finish returns the digest; the Hasher must not be used afterwards.
  // Fails with kInternal if the library fails.
  Result<Bytes> finish();

  // State is the library's digest context, opaque here.
  struct State;

 private:
  explicit Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// digest is the one-shot form of Hasher.
Result<Bytes> digest(uint8_t id, ByteSpan data);

// Sha256Digest is a SHA-256 digest.
using Sha256Digest = std::array<uint8_t, 32>;

// sha256 gives the SHA-256 digest of `data`. It cannot fail: it needs
// neither the library's set-up nor any allocation.
Sha256Digest sha256(ByteSpan data);

// hmac_sha256 gives HMAC-SHA-256 of `data` under `key` (RFC 2104): for the
// values a server hands out and takes back, such as an expiring token
// bound to a key. Fails with kInternal if the library fails.
Result<Sha256Digest> hmac_sha256(ByteSpan key, ByteSpan data);

// constant_time_equal tells whether `a` and `b` hold the same octets, in a
// time that depends on their lengths alone, not on where they differ: for
// comparing secrets, or digests of them. Spans of different lengths are
// unequal.
bool constant_time_equal(ByteSpan a, ByteSpan b);

// Elliptic curves that can verify signatures (ECDSA).
enum class Curve { kP256, kP384, kP521, kBrainpoolP256, kBrainpoolP384, kBrainpoolP512 };

// strip_leading_zeros returns the magnitude `v` (an unsigned big-endian
// integer) without its leading zero octets.
inline ByteSpan strip_leading_zeros(ByteSpan v) {
  while (!v.empty() && v[0] == 0) v = v.subspan(1);
  return v;
}

// left_pad writes the magnitude `v` into the whole of `out`, zero octets
// first: the fixed-length form that some primitives take, such as an RSA
// signature as long as the modulus, or Ed25519's R and S made from the MPIs
// of OpenPGP's older EdDSA form. It returns false, and leaves `out` as it
// was, when `v` without its leading zeros is longer than `out`.
inline bool left_pad(ByteSpan v, std::span<uint8_t> out) {
  v = strip_leading_zeros(v);
  if (v.size() > out.size()) return false;
  const auto pad = static_cast<std::ptrdiff_t>(out.size() - v.size());
  std::fill(out.begin(), out.begin() + pad, uint8_t{0});
  std::copy(v.begin(), v.end(), out.begin() + pad);
  return true;
}

// In every verify_* function, `digest` is the OpenPGP hash value that was
// signed and `hash` the OpenPGP id of the hash that made it. Integers are
// unsigned big-endian magnitudes as an MPI carries them (leading zeros may be
// absent, or present).

// verify_rsa checks an RSASSA-PKCS1-v1_5 signature `s` by the key (n, e).
Result<bool> verify_rsa(uint8_t hash, ByteSpan digest, ByteSpan n, ByteSpan e, ByteSpan s);

// verify_dsa checks the DSA signature (r, s) by the key (p, q, g, y).
Result<bool> verify_dsa(ByteSpan digest, ByteSpan p, ByteSpan q, ByteSpan g, ByteSpan y, ByteSpan r,
                        ByteSpan s);

// verify_ecdsa checks the ECDSA signature (r, s) by the uncompressed SEC1
// point `point` (0x04 || x || y) on `curve`.
Result<bool> verify_ecdsa(Curve curve, ByteSpan digest, ByteSpan point, ByteSpan r, ByteSpan s);

// verify_ed25519 checks the 64-octet signature `sig` (R || S) over `message`
// by the 32-octet public key `pub` (RFC 8032, section 5.1.7). A key or
// signature of the wrong length does not verify; nor does a key that is a
// point of small order or not canonically encoded, an R of small order, or
// an S not below the group order.
Result<bool> verify_ed25519(ByteSpan pub, ByteSpan message, ByteSpan sig);

// verify_ed448 checks the 114-octet signature `sig` over `message` by the
// 57-octet public key `pub` (pure Ed448, empty context).
Result<bool> verify_ed448(ByteSpan pub, ByteSpan message, ByteSpan sig);

}  // namespace openpgp::crypto

#endif  // OPENPGP_CRYPTO_H_
