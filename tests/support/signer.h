// Test-only key pairs that sign, for making signatures the OpenPGP layer
// must verify.
//
// A Signer generates a key with OpenSSL and hands out its public components
// as unsigned big-endian byte strings, in the order an OpenPGP key packet
// carries them, and signs as the algorithm's primitive does. It builds no
// packets and knows nothing of what OpenPGP hashes. Every failure of the
// library aborts the test binary: a test that cannot make its signature has
// nothing to check.
#ifndef TESTS_SUPPORT_SIGNER_H_
#define TESTS_SUPPORT_SIGNER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/crypto.h"

namespace test_support {

enum class SignerKind { kRsa, kDsa, kEcdsa, kEd25519, kEd448 };

class Signer {
 public:
  // generate_rsa makes a fresh RSA key of `bits` bits, exponent 65537.
  static Signer generate_rsa(int bits);
  // generate_dsa makes a fresh DSA key with a 2048-bit p and a 256-bit q.
  static Signer generate_dsa();
  // generate_ecdsa makes a fresh ECDSA key on `curve`.
  static Signer generate_ecdsa(openpgp::crypto::Curve curve);
  static Signer generate_ed25519();
  static Signer generate_ed448();

  // rsa, dsa, ecdsa, ed25519 and ed448 return a key generated on first use
  // and shared by the whole process (RSA and DSA generation is slow). They
  // are safe to call from several threads.
  static const Signer& rsa(int bits = 2048);
  static const Signer& dsa();
  static const Signer& ecdsa(openpgp::crypto::Curve curve);
  static const Signer& ed25519();
  static const Signer& ed448();

  SignerKind kind() const { return kind_; }
  // curve is the curve of an ECDSA key (meaningless for other kinds).
  openpgp::crypto::Curve curve() const { return curve_; }

  // public_parts returns the public components:
  //   RSA: n, e.   DSA: p, q, g, y.   ECDSA: the point 0x04 || x || y.
  //   Ed25519, Ed448: the raw public key (32 or 57 octets).
  // Integers have no leading zero octets.
  const std::vector<openpgp::Bytes>& public_parts() const { return public_parts_; }

  // sign returns the signature values:
  //   RSA: {s}, PKCS #1 v1.5 over `input` as a digest made by the OpenPGP hash
  //        `hash`; s has as many octets as the modulus (it may start with 0).
  //   DSA, ECDSA: {r, s} over `input` as a digest (`hash` is ignored); no
  //        leading zero octets.
  //   Ed25519, Ed448: {signature} over `input` as the message, pure EdDSA
  //        (`hash` is ignored); 64 or 114 octets.
  std::vector<openpgp::Bytes> sign(openpgp::ByteSpan input, uint8_t hash = 8) const;

 private:
  struct Key;
  Signer(SignerKind kind, std::shared_ptr<Key> key);

  SignerKind kind_;
  openpgp::crypto::Curve curve_ = openpgp::crypto::Curve::kP256;
  std::shared_ptr<Key> key_;
  std::vector<openpgp::Bytes> public_parts_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SIGNER_H_
