// Key packets (RFC 9580, section 5.5): the public part of a key or subkey
// packet of version 4 or 6, its fingerprint and key ID (section 5.5.4), and
// views of its algorithm-specific fields for verification.
//
// A key keeps its public fields as the octets read, so that it is written and
// hashed exactly as it came; the secret part of a secret key packet is passed
// over and never held. Whether a key's signatures verify, and which keys a key
// ring keeps, is decided elsewhere (verify.h, keyring.h).
#ifndef OPENPGP_KEY_H_
#define OPENPGP_KEY_H_

#include <array>
#include <cstdint>
#include <optional>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"

namespace openpgp {

// Public-key algorithms (RFC 9580, section 9.1).
enum PublicKeyAlgorithm : uint8_t {
  kRsa = 1,
  kRsaEncryptOnly = 2,
  kRsaSignOnly = 3,
  kElgamal = 16,
  kDsa = 17,
  kEcdh = 18,
  kEcdsa = 19,
  kEdDsaLegacy = 22,
  kX25519 = 25,
  kX448 = 26,
  kEd25519 = 27,
  kEd448 = 28,
};

// algorithm_can_sign tells whether a public-key algorithm makes signatures.
bool algorithm_can_sign(uint8_t algorithm);

// Curves a key may name (RFC 9580, section 9.2).
enum class CurveId {
  kP256,
  kP384,
  kP521,
  kBrainpoolP256,
  kBrainpoolP384,
  kBrainpoolP512,
  kEd25519Legacy,
  kCurve25519Legacy,
};

using KeyId = std::array<uint8_t, 8>;

// key_id_of_fingerprint gives the key ID a fingerprint holds (RFC 9580,
// section 5.5.4): the last eight octets of a version 4 fingerprint (20
// octets), the first eight of a version 6 one (32 octets). A view into
// `fingerprint`; empty for a fingerprint of another size.
ByteSpan key_id_of_fingerprint(ByteSpan fingerprint);

// PublicKey is the public part of a key or subkey packet, version 4 or 6.
struct PublicKey {
  uint8_t version = 0;
  uint32_t created = 0;
  uint8_t algorithm = 0;
  // body is the public key packet body as it is written and hashed: version,
  // creation time, algorithm, (version 6) material length, and the
  // algorithm-specific fields exactly as read. Secret material never enters.
  Bytes body;
  size_t material_offset = 0;  // where the algorithm-specific fields start in body
  std::optional<CurveId> curve;
  Bytes fingerprint;  // 20 octets (version 4) or 32 (version 6)
  KeyId key_id{};

  ByteSpan material() const { return ByteSpan(body).subspan(material_offset); }
  bool can_sign() const { return algorithm_can_sign(algorithm); }
};

// KeyHashPrefix is what goes before a key body wherever the key is hashed,
// for fingerprints and for signatures alike (RFC 9580, section 5.5.4): 0x99
// and a two-octet length in version 4, 0x9B and a four-octet length in
// version 6. It lives on the stack: every fingerprint and every signature
// check hashes one or two.
class KeyHashPrefix {
 public:
  KeyHashPrefix(uint8_t version, size_t body_size);
  ByteSpan octets() const { return ByteSpan(octets_).first(size_); }

 private:
  std::array<uint8_t, 5> octets_{};
  size_t size_ = 0;
};

// KeyMaterial holds views into a PublicKey's fields for verification: the
// magnitudes of its MPIs (RSA n, e; DSA p, q, g, y; Elgamal p, g, y; the EC
// point) or its native key octets. No algorithm has more than four MPIs, so
// they are held in place: the material is parsed anew for every check.
struct KeyMaterial {
  std::array<ByteSpan, 4> mpis;  // as many as the algorithm has, then empty
  ByteSpan native;
};

// read_mpi reads an MPI (RFC 9580, section 3.2) and yields its magnitude
// octets; the bit count stays in the octets that were read. Fails with
// "unexpected EOF" when the MPI is cut short.
Status read_mpi(ByteReader& in, ByteSpan* magnitude);

// parse_key_material reads the algorithm-specific fields of `key`; the views
// live as long as `key`. Fails only on a key this layer did not build.
Result<KeyMaterial> parse_key_material(const PublicKey& key);

// parse_public_key reads the public part of a key packet body (public or
// secret, key or subkey). An unsupported version, algorithm or curve gives
// kUnsupported; the secret part of a secret key packet is passed over.
Result<PublicKey> parse_public_key(ByteSpan body);

// check_public_key tells whether parse_public_key would read `body`, with
// the same failure, without copying or hashing the key.
Status check_public_key(ByteSpan body);

}  // namespace openpgp

#endif  // OPENPGP_KEY_H_
