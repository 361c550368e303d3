// OpenPGP packets (RFC 9580, sections 4 and 5) as this layer holds them, and
// the reader that cuts a packet stream into them.
//
// The packets a key is made of (key, user ID, signature) are parsed into the
// types below; every field that is written out again is kept as the octets
// read, so that a key serialises exactly as it came in. Nothing here judges
// whether signatures verify or how packets group into keys: that is the
// key-ring reader's business (keyring.h).
#ifndef OPENPGP_PACKET_H_
#define OPENPGP_PACKET_H_

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"

namespace openpgp {

// Packet tags (RFC 9580, section 5).
enum Tag : uint8_t {
  kTagSignature = 2,
  kTagSecretKey = 5,
  kTagPublicKey = 6,
  kTagSecretSubkey = 7,
  kTagMarker = 10,
  kTagTrust = 12,
  kTagUserId = 13,
  kTagPublicSubkey = 14,
  kTagUserAttribute = 17,
  kTagPadding = 21,
};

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

// is_primary_key_tag tells the tags of primary key packets, public or secret,
// and is_subkey_tag those of subkey packets.
inline bool is_primary_key_tag(uint8_t tag) { return tag == kTagPublicKey || tag == kTagSecretKey; }
inline bool is_subkey_tag(uint8_t tag) { return tag == kTagPublicSubkey || tag == kTagSecretSubkey; }

// is_passed_over_tag tells the tags that the packet reader skips without a
// word: marker and trust packets, and the unknown tags that are not critical
// (40 and above).
inline bool is_passed_over_tag(uint8_t tag) {
  return tag == kTagMarker || tag == kTagTrust || tag >= 40;
}

// algorithm_can_sign tells whether a public-key algorithm makes signatures.
bool algorithm_can_sign(uint8_t algorithm);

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

// parse_signature reads a signature packet body. A version other than 4 or
// 6, a public-key algorithm that cannot sign, an unsupported hash or an
// unknown critical hashed subpacket gives kUnsupported; malformed contents
// give kInvalidData or kUnexpectedEof.
Result<Signature> parse_signature(ByteSpan body);

// parse_public_key reads the public part of a key packet body (public or
// secret, key or subkey). An unsupported version, algorithm or curve gives
// kUnsupported; the secret part of a secret key packet is passed over.
Result<PublicKey> parse_public_key(ByteSpan body);

// check_public_key tells whether parse_public_key would read `body`, with
// the same failure, without copying or hashing the key.
Status check_public_key(ByteSpan body);

struct UserId {
  Bytes id;
};

// KeyPacket is a key packet as it came: the key, and which tag framed it.
struct KeyPacket {
  PublicKey key;
  uint8_t tag = 0;
  bool is_primary() const { return is_primary_key_tag(tag); }
};

// OtherPacket is a packet that is read and then ignored in a key: user
// attributes, padding, and packets of messages.
struct OtherPacket {
  uint8_t tag = 0;
};

// UnsupportedPacket is a packet this layer cannot represent: a key of an
// unknown version or algorithm, a signature it cannot check.
struct UnsupportedPacket {
  uint8_t tag = 0;
  Error error;
};

using Packet = std::variant<KeyPacket, UserId, Signature, OtherPacket, UnsupportedPacket>;

// PacketFrame is one packet as its header frames it, before its body is
// parsed.
struct PacketFrame {
  uint8_t tag = 0;
  ByteSpan body;        // views the input, or `joined` for partial lengths
  size_t size = 0;      // octets of the input the packet takes, header included
  bool to_end = false;  // a legacy packet of indeterminate length: the rest of the input
};

enum class FrameStatus {
  kPacket,     // *out holds the packet
  kBadHeader,  // the first octet lacks its high bit
  kShort,      // the packet goes on past the end of the input
};

// BodyLength is what one length field of a packet header says (RFC 9580,
// section 4.2): a body of `octets` octets, a partial piece of that many with
// another length field after it, or a legacy body that runs to the end of
// the input.
struct BodyLength {
  enum class Kind { kWhole, kPartial, kToEnd };
  Kind kind = Kind::kWhole;
  uint32_t octets = 0;
};

// read_packet_header reads a packet's tag octet and its first length field
// from `in`. kBadHeader when the tag octet lacks its high bit (`in` is then
// past that octet), kShort when the header runs past the input. Only a
// new-format header gives kPartial; the field after the piece is then read
// with read_new_length.
FrameStatus read_packet_header(ByteReader& in, uint8_t* tag, BodyLength* length);

// read_new_length reads a new-format length field: the one after a packet's
// tag octet, or the one after a partial piece. kShort when it runs past the
// input.
FrameStatus read_new_length(ByteReader& in, BodyLength* length);

// frame_packet frames the packet at the start of `data`, which must not be
// empty (RFC 9580, section 4.2): both header formats, and partial lengths,
// whose pieces are joined into *joined.
FrameStatus frame_packet(ByteSpan data, PacketFrame* out, Bytes* joined);

// PacketReader cuts a packet stream into packets. Marker, trust and
// non-critical unknown packets (tag 40 and above) are passed over.
class PacketReader {
 public:
  // The reader views `data`, which must outlive it. `fault`, when present, is
  // the error that stands where `data` ends (an armor body that went bad):
  // it is reported instead of the end of data or of "unexpected EOF".
  explicit PacketReader(ByteSpan data, std::optional<Error> fault = std::nullopt)
      : in_(data), fault_(std::move(fault)) {}

  // next returns the next packet, or nullopt at the end of the stream.
  // Fails with "unexpected EOF" for a packet cut short, "openpgp: unknown
  // critical packet type: N" for a reserved or unknown critical tag, and
  // the parse failure of a packet that is malformed.
  Result<std::optional<Packet>> next();

  // unread puts one packet back; the next call to next returns it.
  void unread(Packet packet) { unread_ = std::move(packet); }

 private:
  Result<std::optional<Packet>> read_one(bool* skipped);
  Error eof_error() const { return fault_ ? *fault_ : Error::unexpected_eof(); }

  ByteReader in_;
  std::optional<Error> fault_;
  std::optional<Packet> unread_;
  Bytes joined_;  // the body of a packet with partial lengths, joined
};

}  // namespace openpgp

#endif  // OPENPGP_PACKET_H_
