// Test-only builder of OpenPGP key blocks.
//
// It makes key packets from fresh key pairs (see signer.h), signs
// certifications, bindings and the rest through the library's own digest
// (openpgp::signature_digest) and frames it all as a packet stream or as
// armored text. Every part can be made wrong on purpose: a flipped signature
// bit, a wrong hash tag, a missing or broken back-signature, legacy headers,
// a stream cut short. It checks nothing: judging the result is the reader's
// job. Library failures abort the test binary, as in signer.h.
#ifndef TESTS_SUPPORT_KEY_BUILDER_H_
#define TESTS_SUPPORT_KEY_BUILDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/packet.h"
#include "internal/openpgp/verify.h"
#include "tests/support/signer.h"

namespace test_support {

// kBaseTime is the creation time keys and signatures get by default.
inline constexpr uint32_t kBaseTime = 1700000000;

enum class KeyKind {
  kEdDsaLegacy,  // 22 on Ed25519, the point as 0x40 || 32 octets
  kEcdhLegacy,   // 18 on Curve25519, cannot sign
  kRsa,          // 1, 2048 bits (one key shared by the process)
  kEd25519,      // 27
  kEd448,        // 28
  kX25519,       // 25, cannot sign
};

// TestKey is a key packet body with the key pair behind it (none for the
// kinds that cannot sign).
class TestKey {
 public:
  // make builds a key of `kind`, packet version 4 or 6, created at `created`.
  // Every call makes a fresh key pair, except for RSA, whose keys all share
  // one modulus: give them different creation times to tell them apart.
  static TestKey make(KeyKind kind, uint8_t version = 4, uint32_t created = kBaseTime);

  const openpgp::Bytes& body() const { return body_; }
  const openpgp::PublicKey& pub() const { return pub_; }
  uint8_t version() const { return pub_.version; }
  uint8_t algorithm() const { return pub_.algorithm; }
  // fingerprint_hex is the fingerprint in uppercase hexadecimal.
  std::string fingerprint_hex() const;
  // sign gives the signature values of `digest` made with `hash`, in their
  // packet form (MPIs or native octets). Aborts for a key that cannot sign.
  openpgp::Bytes sign(openpgp::ByteSpan digest, uint8_t hash) const;

 private:
  TestKey(KeyKind kind, openpgp::Bytes body, std::optional<Signer> signer);

  KeyKind kind_;
  openpgp::Bytes body_;
  openpgp::PublicKey pub_;
  std::optional<Signer> signer_;
};

// raw_key_body makes a key packet body the library may not read: any
// version (5 and above get the four-octet material length) and algorithm.
openpgp::Bytes raw_key_body(uint8_t version, uint8_t algorithm, openpgp::ByteSpan material,
                            uint32_t created = kBaseTime);

// mpi encodes a big-endian magnitude as an MPI, leading zero bits dropped.
openpgp::Bytes mpi(openpgp::ByteSpan magnitude);

struct RawSubpacket {
  uint8_t type = 0;
  openpgp::Bytes contents;
  bool critical = false;
};

// Subpackets that tests place by hand.
RawSubpacket creation_time_subpacket(uint32_t t);
RawSubpacket key_flags_subpacket(uint8_t flags);
RawSubpacket issuer_key_id_subpacket(const TestKey& key);
RawSubpacket issuer_fingerprint_subpacket(const TestKey& key);

// Where a signature names its issuer.
enum class Issuer {
  kStandard,  // version 4: fingerprint hashed, key ID unhashed; version 6: fingerprint hashed
  kFingerprintUnhashed,
  kKeyIdUnhashed,
  kNone,
};

// SigOptions says what a signature holds. The defaults give a sound
// signature of the signer's own version with SHA-512.
struct SigOptions {
  uint32_t created = kBaseTime;
  bool creation_time = true;         // false: no creation time subpacket at all
  std::optional<uint8_t> key_flags;  // hashed, first in the area
  uint8_t hash = 10;
  std::optional<uint8_t> version;    // of the signature; default the signer's key version
  std::optional<uint8_t> algorithm;  // the algorithm octet; default the signer's
  Issuer issuer = Issuer::kStandard;
  const TestKey* named_issuer = nullptr;   // the key the issuer subpackets name; default the signer
  std::vector<RawSubpacket> hashed;        // after the key flags, before the issuer
  std::vector<RawSubpacket> unhashed;      // after the issuer key ID and embedded signature
  std::optional<openpgp::Bytes> embedded;  // an embedded signature body, unhashed
  // What to break.
  bool flip_value = false;  // flip the lowest bit of the last value octet
  bool wrong_tag = false;   // store hash tag octets that differ from the digest's
};

// at gives the options of a signature made `dt` seconds after kBaseTime,
// sound unless `broken` (its value flipped).
SigOptions at(uint32_t dt, bool broken = false);

// sign makes a signature packet body of `type` by `signer` over `data`. An
// unsupported hash is hashed as SHA-256 so that the packet can still be
// made.
openpgp::Bytes sign(const TestKey& signer, uint8_t type, const openpgp::SignedData& data,
                    const SigOptions& options = {});

// The usual signatures over their usual data.
openpgp::Bytes certify(const TestKey& signer, const TestKey& key, std::string_view user_id,
                       const SigOptions& options = {}, uint8_t type = openpgp::kSigPositiveCert);
openpgp::Bytes key_signature(const TestKey& signer, const TestKey& key, uint8_t type,
                             const SigOptions& options = {});
openpgp::Bytes subkey_signature(const TestKey& signer, const TestKey& primary,
                                const TestKey& subkey, uint8_t type,
                                const SigOptions& options = {});

// back_signature makes the primary key binding signature (0x19) that
// `subkey` makes over `primary` and itself, for embedding in a binding.
openpgp::Bytes back_signature(const TestKey& primary, const TestKey& subkey,
                              const SigOptions& options = {});

// bind makes a subkey binding (0x18) by `primary` granting `flags`. A
// binding that grants signing (0x02) gets a sound back-signature unless
// `options.embedded` says otherwise; `omit_back_signature` leaves it out.
openpgp::Bytes bind(const TestKey& primary, const TestKey& subkey, uint8_t flags,
                    SigOptions options = {}, bool omit_back_signature = false);

// Block assembles a packet stream.
class Block {
 public:
  Block& key(const TestKey& k) { return packet(openpgp::kTagPublicKey, k.body()); }
  Block& subkey(const TestKey& k) { return packet(openpgp::kTagPublicSubkey, k.body()); }
  Block& uid(std::string_view text);
  Block& sig(const openpgp::Bytes& body) { return packet(openpgp::kTagSignature, body); }
  Block& packet(uint8_t tag, openpgp::ByteSpan body);
  // legacy makes the packets that follow use the legacy header format.
  Block& legacy(bool on = true);
  // cut drops the last `n` octets of what was built so far.
  Block& cut(size_t n);
  // append adds the packets of another block.
  Block& append(const Block& other);

  const openpgp::Bytes& bytes() const { return out_; }
  // armored gives the stream as an armored block of `type`.
  std::string armored(std::string_view type = "PGP PUBLIC KEY BLOCK") const;

 private:
  openpgp::Bytes out_;
  bool legacy_ = false;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_KEY_BUILDER_H_
