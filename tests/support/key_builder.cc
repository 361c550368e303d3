/*
 * Builds OpenPGP keys, signatures and packet sequences for tests, including deliberately malformed
 * ones. TestKey::make lays out the key material, raw_key_body frames it, and the constructor has
 * the library parse the result, so fingerprints and key IDs are the library's own. The certify,
 * key_signature, subkey_signature and bind helpers choose what is signed and hand it to the free
 * function sign, which returns a signature packet body. Block then puts headers on such bodies,
 * joins them and armors the whole. Broken preconditions end the process through check.
 */
#include "tests/support/key_builder.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/crypto.h"
#include "internal/openpgp/serialize.h"

namespace test_support {
namespace {

using openpgp::Bytes;
using openpgp::ByteSpan;
using openpgp::ByteWriter;

// Aborts in every build, unlike assert, which NDEBUG removes; code after a check may rely on its
// condition.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "key builder: %s\n", what);
  std::abort();
}

// RFC 9580, section 9.2.
constexpr uint8_t kEd25519LegacyOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
constexpr uint8_t kCurve25519LegacyOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                            0x97, 0x55, 0x01, 0x05, 0x01};

Bytes random_octets(size_t n) {
  thread_local std::mt19937 rng{std::random_device{}()};  // make_dump builds keys on threads
  Bytes b(n);
  for (uint8_t& o : b) o = static_cast<uint8_t>(rng());
  return b;
}

// legacy_point is the MPI of a point in the 0x40-prefixed native form.
Bytes legacy_point(ByteSpan native) {
  Bytes point{0x40};
  point.insert(point.end(), native.begin(), native.end());
  return mpi(point);
}

// The length takes one octet, so an OID must stay below 256 octets.
void append_oid(ByteWriter& w, ByteSpan oid) {
  w.u8(static_cast<uint8_t>(oid.size()));
  w.bytes(oid);
}

// v6_salt_size: RFC 9580, section 9.5, table 23; 16 for hashes it does not
// list, so that even an unusable signature has its salt field.
size_t v6_salt_size(uint8_t hash) {
  switch (hash) {
    case 9:
      return 24;
    case 10:
    case 14:
      return 32;
    default:
      return 16;
  }
}

// The length counts the type octet as well as the contents, hence the + 1: a creation time of 4
// octets is written with length 5. The top bit of the type octet marks the subpacket critical.
void append_subpacket(ByteWriter& area, const RawSubpacket& sub) {
  openpgp::append_subpacket_length(area, sub.contents.size() + 1);
  area.u8(static_cast<uint8_t>(sub.type | (sub.critical ? 0x80 : 0)));
  area.bytes(sub.contents);
}

}  // namespace

// Writes a two-octet bit count and then the magnitude without leading zero octets. For 00 01 FF
// the zero is dropped, 16 bits less the 7 unused ones in 01 leave 9, and the result is 00 09 01
// FF. Empty or all-zero input gives just 00 00. The bit count must fit 16 bits.
Bytes mpi(ByteSpan magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
  size_t bits = magnitude.size() * 8;
  if (!magnitude.empty()) {
    // Ends because the first octet is nonzero here, so a set bit reaches the top after at most 7
    // shifts.
    for (uint8_t top = magnitude[0]; !(top & 0x80); top = static_cast<uint8_t>(top << 1)) --bits;
  }
  ByteWriter w;
  w.u16(static_cast<uint16_t>(bits));
  w.bytes(magnitude);
  return w.take();
}

// Checks neither version nor material, so a test can also frame a body that no valid key has. From
// version 5 on, a four-octet count of the material precedes it.
Bytes raw_key_body(uint8_t version, uint8_t algorithm, ByteSpan material, uint32_t created) {
  ByteWriter w;
  w.u8(version);
  w.u32(created);
  w.u8(algorithm);
  if (version >= 5) w.u32(static_cast<uint32_t>(material.size()));
  w.bytes(material);
  return w.take();
}

// Keys that only encrypt come with no signer. The body must parse, since pub_ supplies the key ID,
// fingerprint and signed data used later.
TestKey::TestKey(KeyKind kind, Bytes body, std::optional<Signer> signer)
    : kind_(kind), body_(std::move(body)), signer_(std::move(signer)) {
  openpgp::Result<openpgp::PublicKey> pub = openpgp::parse_public_key(body_);
  check(pub.ok(), "the library does not read a key the builder made");
  if (pub) pub_ = std::move(pub).value();
}

TestKey TestKey::make(KeyKind kind, uint8_t version, uint32_t created) {
  check(version == 4 || version == 6, "key version must be 4 or 6");
  std::optional<Signer> signer;
  ByteWriter material;
  uint8_t algorithm = 0;
  switch (kind) {
    case KeyKind::kEdDsaLegacy:
      algorithm = openpgp::kEdDsaLegacy;
      signer = Signer::generate_ed25519();
      append_oid(material, kEd25519LegacyOid);
      // The 0x40 prefix keeps leading zeros of the point from being stripped by mpi(): 33 octets
      // beginning with 0x40 give 263 bits whatever the point is.
      material.bytes(legacy_point(signer->public_parts()[0]));
      break;
    case KeyKind::kEcdhLegacy:
      algorithm = openpgp::kEcdh;
      append_oid(material, kCurve25519LegacyOid);
      // Random octets stand in for the public point and no secret exists, so this key can be bound
      // as a subkey but cannot sign. The same holds for kX25519 below.
      material.bytes(legacy_point(random_octets(32)));
      // KDF parameters: reserved octet 1, SHA-256, AES-128.
      material.bytes(Bytes{0x03, 0x01, 0x08, 0x07});
      break;
    case KeyKind::kRsa:
      algorithm = openpgp::kRsa;
      signer = Signer::rsa();
      // The order matters on the wire: the modulus comes first, then the exponent.
      material.bytes(mpi(signer->public_parts()[0]));
      material.bytes(mpi(signer->public_parts()[1]));
      break;
    case KeyKind::kEd25519:
      algorithm = openpgp::kEd25519;
      signer = Signer::generate_ed25519();
      material.bytes(signer->public_parts()[0]);
      break;
    case KeyKind::kEd448:
      algorithm = openpgp::kEd448;
      signer = Signer::generate_ed448();
      material.bytes(signer->public_parts()[0]);
      break;
    case KeyKind::kX25519:
      algorithm = openpgp::kX25519;
      material.bytes(random_octets(32));
      break;
  }
  return TestKey(kind, raw_key_body(version, algorithm, material.data(), created), signer);
}

std::string TestKey::fingerprint_hex() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t o : pub_.fingerprint) {
    s.push_back(kDigits[o >> 4]);
    s.push_back(kDigits[o & 0x0F]);
  }
  return s;
}

// Turns the signer's native output into the wire form of the key's algorithm: two MPIs for legacy
// EdDSA, one for RSA, and the raw octets for Ed25519 and Ed448. Encryption-only kinds stop at the
// check and never reach the default case.
Bytes TestKey::sign(ByteSpan digest, uint8_t hash) const {
  check(signer_.has_value(), "this key cannot sign");
  std::vector<Bytes> values = signer_->sign(digest, hash);
  switch (kind_) {
    case KeyKind::kEdDsaLegacy: {
      // r and s are the two halves of the native signature, as MPIs.
      ByteSpan native = values[0];
      Bytes out = mpi(native.first(32));
      Bytes s = mpi(native.subspan(32));
      out.insert(out.end(), s.begin(), s.end());
      return out;
    }
    case KeyKind::kRsa:
      return mpi(values[0]);
    default:
      return values[0];
  }
}

RawSubpacket creation_time_subpacket(uint32_t t) {
  ByteWriter w;
  w.u32(t);
  return {2, w.take()};
}

RawSubpacket key_flags_subpacket(uint8_t flags) { return {27, {flags}}; }

RawSubpacket issuer_key_id_subpacket(const TestKey& key) {
  return {16, Bytes(key.pub().key_id.begin(), key.pub().key_id.end())};
}

// The key version goes before the fingerprint, so the contents are 21 octets for a version 4 key
// and 33 for version 6.
RawSubpacket issuer_fingerprint_subpacket(const TestKey& key) {
  Bytes contents{key.version()};
  contents.insert(contents.end(), key.pub().fingerprint.begin(), key.pub().fingerprint.end());
  return {33, std::move(contents)};
}

// Options for a signature made dt seconds after kBaseTime; with broken set, its value is altered
// after signing.
SigOptions at(uint32_t dt, bool broken) {
  SigOptions o;
  o.created = kBaseTime + dt;
  o.flip_value = broken;
  return o;
}

// Assembles the hashed part first, then the salt and the unhashed area, and signs last, because
// the digest depends on the first two. Version, algorithm and named issuer default to the
// signer's; overriding them changes what the packet claims, not which key signs.
Bytes sign(const TestKey& signer, uint8_t type, const openpgp::SignedData& data,
           const SigOptions& o) {
  const uint8_t version = o.version.value_or(signer.version());
  const TestKey& named = o.named_issuer ? *o.named_issuer : signer;

  ByteWriter hashed;
  if (o.key_flags) append_subpacket(hashed, key_flags_subpacket(*o.key_flags));
  for (const RawSubpacket& sub : o.hashed) append_subpacket(hashed, sub);
  if (o.issuer == Issuer::kStandard) append_subpacket(hashed, issuer_fingerprint_subpacket(named));
  if (o.creation_time) append_subpacket(hashed, creation_time_subpacket(o.created));

  openpgp::Signature sig;
  sig.version = version;
  sig.type = type;
  sig.key_algorithm = o.algorithm.value_or(signer.algorithm());
  sig.hash_algorithm = o.hash;
  ByteWriter head;
  head.u8(sig.version);
  head.u8(sig.type);
  head.u8(sig.key_algorithm);
  head.u8(sig.hash_algorithm);
  // The width of the hashed area's length depends on the version: four octets from version 5 on,
  // two before.
  if (version >= 5) {
    head.u32(static_cast<uint32_t>(hashed.size()));
  } else {
    head.u16(static_cast<uint16_t>(hashed.size()));
  }
  head.bytes(hashed.data());
  sig.hashed_part = head.take();
  // A version 6 digest covers the salt, so it must be set before signature_digest runs.
  if (version == 6) sig.salt = random_octets(v6_salt_size(o.hash));

  openpgp::ByteWriter unhashed;
  auto add_unhashed = [&](const RawSubpacket& sub) { append_subpacket(unhashed, sub); };
  // Version 6 signatures carry no issuer key ID in the standard form; kKeyIdUnhashed below adds
  // one regardless of version.
  if (o.issuer == Issuer::kStandard && version != 6) add_unhashed(issuer_key_id_subpacket(named));
  if (o.issuer == Issuer::kKeyIdUnhashed) add_unhashed(issuer_key_id_subpacket(named));
  if (o.issuer == Issuer::kFingerprintUnhashed) add_unhashed(issuer_fingerprint_subpacket(named));
  if (o.embedded) add_unhashed({32, *o.embedded});
  for (const RawSubpacket& sub : o.unhashed) add_unhashed(sub);
  sig.unhashed_area = unhashed.take();

  // A hash the library does not compute still needs a digest to sign.
  openpgp::Signature hashing = sig;
  // Only the copy switches to SHA-256 (8). The packet and its hashed part keep the requested hash
  // number, while the value is made over a SHA-256 digest.
  if (!openpgp::crypto::hash_supported(hashing.hash_algorithm)) hashing.hash_algorithm = 8;
  openpgp::Result<Bytes> digest = openpgp::signature_digest(hashing, data);
  check(digest.ok(), "signature_digest failed");
  sig.hash_tag = {(*digest)[0], (*digest)[1]};
  // Done apart from the value, which still matches the digest: a first tag octet of 3A becomes C5.
  if (o.wrong_tag) sig.hash_tag[0] ^= 0xFF;
  sig.values = signer.sign(*digest, hashing.hash_algorithm);
  // Flipping the lowest bit of the last octet spoils the value but keeps its length, so the packet
  // still has its shape.
  if (o.flip_value) sig.values.back() ^= 0x01;
  openpgp::Result<Bytes> body = openpgp::signature_body(sig);
  check(body.ok(), "signature_body failed");
  return std::move(body).value();
}

// With signer and key the same this is a self-signature, otherwise a third party's certification.
// The local id must live until sign returns, as the signed data only points to it.
Bytes certify(const TestKey& signer, const TestKey& key, std::string_view user_id,
              const SigOptions& options, uint8_t type) {
  const Bytes id(user_id.begin(), user_id.end());
  return sign(signer, type, {&key.pub(), nullptr, &id}, options);
}

Bytes key_signature(const TestKey& signer, const TestKey& key, uint8_t type,
                    const SigOptions& options) {
  return sign(signer, type, {&key.pub(), nullptr, nullptr}, options);
}

// The signed data is the primary and then the subkey, whichever of them signs.
Bytes subkey_signature(const TestKey& signer, const TestKey& primary, const TestKey& subkey,
                       uint8_t type, const SigOptions& options) {
  return sign(signer, type, {&primary.pub(), &subkey.pub(), nullptr}, options);
}

// The roles turn round here: the subkey signs, over the same pair of keys as the binding.
Bytes back_signature(const TestKey& primary, const TestKey& subkey, const SigOptions& options) {
  return subkey_signature(subkey, primary, subkey, openpgp::kSigPrimaryKeyBinding, options);
}

// Flag 0x02 marks a subkey that signs data, which needs a back signature: flags 0x02 get one, 0x0C
// do not. A caller's own embedded signature is kept, and omit_back_signature leaves it out.
Bytes bind(const TestKey& primary, const TestKey& subkey, uint8_t flags, SigOptions options,
           bool omit_back_signature) {
  options.key_flags = flags;
  if ((flags & 0x02) && !options.embedded && !omit_back_signature) {
    // Only the creation time is shared, so switches that spoil the binding leave the back
    // signature intact.
    SigOptions back;
    back.created = options.created;
    options.embedded = back_signature(primary, subkey, back);
  }
  return subkey_signature(primary, primary, subkey, openpgp::kSigSubkeyBinding, options);
}

Block& Block::uid(std::string_view text) {
  return packet(openpgp::kTagUserId, openpgp::as_bytes(text));
}

Block& Block::packet(uint8_t tag, ByteSpan body) {
  ByteWriter w;
  // The legacy header has four bits for the tag, so tags from 16 up take the new format even in
  // legacy mode. Tag 13 with a 300-octet body gives B4, then B5 with the two-octet length bit,
  // then 01 2C.
  if (legacy_ && tag < 16) {
    // RFC 9580, section 4.2.2: the length width is in the header octet.
    const uint8_t header = static_cast<uint8_t>(0x80 | tag << 2);
    if (body.size() < 256) {
      w.u8(header);
      w.u8(static_cast<uint8_t>(body.size()));
    } else if (body.size() < 65536) {
      w.u8(header | 1);
      w.u16(static_cast<uint16_t>(body.size()));
    } else {
      w.u8(header | 2);
      w.u32(static_cast<uint32_t>(body.size()));
    }
    w.bytes(body);
  } else {
    openpgp::append_packet(w, tag, body);
  }
  out_.insert(out_.end(), w.data().begin(), w.data().end());
  return *this;
}

// Affects only packets added afterwards, so one block can mix both header formats.
Block& Block::legacy(bool on) {
  legacy_ = on;
  return *this;
}

// Drops octets from the end regardless of packet borders, which leaves a truncated last packet
// unless n matches whole packets.
Block& Block::cut(size_t n) {
  check(n <= out_.size(), "cut beyond the start of the block");
  out_.resize(out_.size() - n);
  return *this;
}

// Copies the finished octets, so the other block's packets keep the header format they were
// written in.
Block& Block::append(const Block& other) {
  out_.insert(out_.end(), other.out_.begin(), other.out_.end());
  return *this;
}

// The encoder must be closed before the text is taken, as closing writes the end of the armor.
std::string Block::armored(std::string_view type) const {
  openpgp::StringWriter text;
  openpgp::Result<openpgp::ArmorEncoder> enc = openpgp::ArmorEncoder::open(text, type, {}, true);
  check(enc.ok(), "ArmorEncoder::open failed");
  check(enc->write(out_).ok() && enc->close().ok(), "armoring failed");
  return text.take();
}

}  // namespace test_support
