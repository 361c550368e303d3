// Signature packets of versions 4 and 6 (RFC 9580, section 5.2) and their
// subpacket areas (section 5.2.3.7).
//
// A signature keeps its signed prefix (hashed subpackets included), its
// unhashed area and its values as the octets read, and takes from the
// subpackets only what a key reader asks of them: the creation time, the
// issuer, the key flags and an embedded signature. Nothing here checks a
// signature (verify.h) or decides whether one counts for a key (keyring.h).
#ifndef OPENPGP_SIGNATURE_H_
#define OPENPGP_SIGNATURE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/key.h"

namespace openpgp {

// Signature types (RFC 9580, section 5.2.1).
enum SignatureType : uint8_t {
  kSigGenericCert = 0x10,
  kSigPositiveCert = 0x13,
  kSigSubkeyBinding = 0x18,
  kSigPrimaryKeyBinding = 0x19,
  kSigDirectKey = 0x1F,
  kSigKeyRevocation = 0x20,
  kSigSubkeyRevocation = 0x28,
  kSigCertRevocation = 0x30,
};

// SubpacketView is one signature subpacket, viewing the area it came from.
struct SubpacketView {
  uint8_t type = 0;
  bool critical = false;
  ByteSpan contents;
};

// SubpacketReader walks a subpacket area (RFC 9580, section 5.2.3.7).
class SubpacketReader {
 public:
  explicit SubpacketReader(ByteSpan area) : area_(area) {}

  // next yields the next subpacket into *out and returns true, or returns
  // false at the end of the area. Fails with kInvalidData when a length is
  // zero or runs past the area.
  Result<bool> next(SubpacketView* out);

 private:
  ByteReader area_;
};

// Signature is a signature packet of version 4 or 6.
struct Signature {
  uint8_t version = 0;
  uint8_t type = 0;
  uint8_t key_algorithm = 0;
  uint8_t hash_algorithm = 0;
  // hashed_part is the signed prefix of the packet as read: version, type,
  // algorithms, hashed area length and hashed subpacket area. It is written
  // back unchanged and is what the signature's trailer hashes.
  Bytes hashed_part;
  // unhashed_area is the unhashed subpacket area as read. It is not signed,
  // so it is rebuilt on writing: every subpacket in input order, each with
  // the shortest length form.
  Bytes unhashed_area;
  std::array<uint8_t, 2> hash_tag{};
  Bytes salt;    // version 6 only
  Bytes values;  // the signature values, octets as read

  // What the subpackets say.
  uint32_t created = 0;                     // from the hashed area
  std::optional<KeyId> issuer_key_id;       // issuer key ID, either area
  std::optional<Bytes> issuer_fingerprint;  // without its version octet, either area
  std::optional<uint8_t> key_flags;         // first octet of the hashed key flags
  std::optional<Bytes> embedded;            // first embedded signature's packet body

  // issued_by tells whether the signature names `key` as its issuer: by
  // fingerprint where it carries one, else by key ID.
  bool issued_by(const PublicKey& key) const;
};

// revocation_key_fingerprints gives the fingerprints that the revocation key
// subpackets of `sig`'s hashed area designate as revokers (RFC 4880, section
// 5.2.3.15: class octet with 0x80 set, algorithm, 20-octet fingerprint), in
// order. A subpacket of another shape, or an area that does not parse,
// designates nothing.
std::vector<Bytes> revocation_key_fingerprints(const Signature& sig);

// parse_signature reads a signature packet body. A version other than 4 or
// 6, a public-key algorithm that cannot sign, an unsupported hash or an
// unknown critical hashed subpacket gives kUnsupported; malformed contents
// give kInvalidData or kUnexpectedEof.
Result<Signature> parse_signature(ByteSpan body);

}  // namespace openpgp

#endif  // OPENPGP_SIGNATURE_H_
