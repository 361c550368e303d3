// Key packets (RFC 9580, section 5.5): the public fields of versions 4 and 6,
// every algorithm this layer holds, and fingerprints (section 5.5.4).
#include "internal/openpgp/key.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <string>

#include "internal/openpgp/crypto.h"

namespace openpgp {
namespace {

struct CurveOid {
  CurveId id;
  std::array<uint8_t, 10> octets;
  size_t size;
};

// RFC 9580, section 9.2, table 19.
constexpr CurveOid kCurves[] = {
    {CurveId::kP256, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 8},
    {CurveId::kP384, {0x2B, 0x81, 0x04, 0x00, 0x22}, 5},
    {CurveId::kP521, {0x2B, 0x81, 0x04, 0x00, 0x23}, 5},
    {CurveId::kBrainpoolP256, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, 9},
    {CurveId::kBrainpoolP384, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, 9},
    {CurveId::kBrainpoolP512, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, 9},
    {CurveId::kEd25519Legacy, {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01}, 9},
    {CurveId::kCurve25519Legacy, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01}, 10},
};

std::optional<CurveId> curve_of(ByteSpan oid) {
  for (const CurveOid& c : kCurves) {
    if (oid.size() == c.size && std::equal(oid.begin(), oid.end(), c.octets.begin())) return c.id;
  }
  return std::nullopt;
}

bool curve_fits(uint8_t algorithm, CurveId curve) {
  switch (algorithm) {
    case kEcdsa:
      return curve != CurveId::kEd25519Legacy && curve != CurveId::kCurve25519Legacy;
    case kEcdh:
      return curve != CurveId::kEd25519Legacy;
    case kEdDsaLegacy:
      return curve == CurveId::kEd25519Legacy;
    default:
      return false;
  }
}

size_t native_key_size(uint8_t algorithm) {
  switch (algorithm) {
    case kX25519:
    case kEd25519:
      return 32;
    case kX448:
      return 56;
    case kEd448:
      return 57;
    default:
      return 0;
  }
}

size_t mpi_count(uint8_t algorithm) {
  switch (algorithm) {
    case kRsa:
    case kRsaEncryptOnly:
    case kRsaSignOnly:
      return 2;
    case kElgamal:
      return 3;
    case kDsa:
      return 4;
    default:
      return 0;
  }
}

bool algorithm_known(uint8_t algorithm) {
  return mpi_count(algorithm) != 0 || native_key_size(algorithm) != 0 || algorithm == kEcdh ||
         algorithm == kEcdsa || algorithm == kEdDsaLegacy;
}

// read_material reads the algorithm-specific public fields from `in`. With
// `out` it also yields views of them.
Status read_material(uint8_t algorithm, ByteReader& in, std::optional<CurveId>* curve,
                     KeyMaterial* out) {
  if (size_t n = mpi_count(algorithm)) {
    for (size_t i = 0; i < n; ++i) {
      ByteSpan m;
      if (Status s = read_mpi(in, &m); !s) return s;
      if (out) out->mpis[i] = m;
    }
    return Status::success();
  }
  if (size_t n = native_key_size(algorithm)) {
    ByteSpan k;
    if (!in.take(n, &k)) return Error::unexpected_eof();
    if (out) out->native = k;
    return Status::success();
  }
  // The elliptic-curve algorithms: a curve OID, then the point.
  uint8_t oid_size;
  ByteSpan oid;
  if (!in.u8(&oid_size)) return Error::unexpected_eof();
  if (oid_size == 0 || oid_size == 0xFF) return Error::invalid_data("reserved curve OID length");
  if (!in.take(oid_size, &oid)) return Error::unexpected_eof();
  std::optional<CurveId> id = curve_of(oid);
  if (!id || !curve_fits(algorithm, *id)) return Error::unsupported("unsupported elliptic curve");
  *curve = id;
  ByteSpan point;
  if (Status s = read_mpi(in, &point); !s) return s;
  if (out) out->mpis[0] = point;
  if (algorithm == kEcdh) {
    // KDF parameters: a length octet and that many octets, kept as read.
    uint8_t kdf_size;
    if (!in.u8(&kdf_size)) return Error::unexpected_eof();
    if (!in.skip(kdf_size)) return Error::unexpected_eof();
  }
  return Status::success();
}

}  // namespace

KeyHashPrefix::KeyHashPrefix(uint8_t version, size_t body_size) {
  if (version == 6) {
    const auto length = static_cast<uint32_t>(body_size);
    octets_ = {0x9B, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    size_ = 5;
  } else {
    const auto length = static_cast<uint16_t>(body_size);
    octets_ = {0x99, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    size_ = 3;
  }
}

Status read_mpi(ByteReader& in, ByteSpan* magnitude) {
  uint16_t bits;
  if (!in.u16(&bits)) return Error::unexpected_eof();
  if (!in.take((size_t{bits} + 7) / 8, magnitude)) return Error::unexpected_eof();
  return Status::success();
}

bool algorithm_can_sign(uint8_t algorithm) {
  switch (algorithm) {
    case kRsa:
    case kRsaSignOnly:
    case kDsa:
    case kEcdsa:
    case kEdDsaLegacy:
    case kEd25519:
    case kEd448:
      return true;
    default:
      return false;
  }
}

ByteSpan key_id_of_fingerprint(ByteSpan fingerprint) {
  if (fingerprint.size() == 20) return fingerprint.last(8);
  if (fingerprint.size() == 32) return fingerprint.first(8);
  return {};
}

Result<KeyMaterial> parse_key_material(const PublicKey& key) {
  ByteReader in(key.material());
  KeyMaterial m;
  std::optional<CurveId> curve;
  if (Status s = read_material(key.algorithm, in, &curve, &m); !s) return std::move(s).error();
  return m;
}

namespace {

// read_public_fields reads the public fields of a key packet body into `key`
// (all but its body and what is computed from it) and gives their size.
Result<size_t> read_public_fields(ByteSpan packet_body, PublicKey& key) {
  ByteReader in(packet_body);
  if (!in.u8(&key.version)) return Error::unexpected_eof();
  if (key.version != 4 && key.version != 6) {
    return Error::unsupported("public key version " + std::to_string(key.version));
  }
  if (!in.u32(&key.created) || !in.u8(&key.algorithm)) return Error::unexpected_eof();
  if (!algorithm_known(key.algorithm)) {
    return Error::unsupported("public key type: " + std::to_string(key.algorithm));
  }

  key.material_offset = key.version == 6 ? 10 : 6;
  if (key.version == 6) {
    // The material's length comes first, and the fields must fill it.
    uint32_t length;
    ByteReader fields;
    if (!in.u32(&length) || !in.child(length, &fields)) return Error::unexpected_eof();
    if (Status s = read_material(key.algorithm, fields, &key.curve, nullptr); !s) {
      return std::move(s).error();
    }
    if (!fields.empty())
      return Error::invalid_data("key material length does not match its fields");
  } else if (Status s = read_material(key.algorithm, in, &key.curve, nullptr); !s) {
    return std::move(s).error();
  }
  // Whatever follows the public fields (the secret part of a secret key
  // packet) is not kept.
  const size_t public_size = packet_body.size() - in.remaining();
  // Four MPIs of at most 8194 octets each cannot outgrow a version 4 key's
  // length field; the check keeps that true whatever is added later.
  if (key.version == 4 && public_size > 0xFFFF) return Error::invalid_data("key packet too long");
  return public_size;
}

}  // namespace

Status check_public_key(ByteSpan packet_body) {
  PublicKey key;
  Result<size_t> size = read_public_fields(packet_body, key);
  if (!size) return std::move(size).error();
  return Status::success();
}

Result<PublicKey> parse_public_key(ByteSpan packet_body) {
  PublicKey key;
  Result<size_t> public_size = read_public_fields(packet_body, key);
  if (!public_size) return std::move(public_size).error();
  key.body.assign(packet_body.begin(),
                  packet_body.begin() + static_cast<std::ptrdiff_t>(*public_size));

  // RFC 9580, section 5.5.4: version 4 fingerprints are SHA-1, version 6
  // ones SHA-256, each over the key's hash prefix and body.
  const uint8_t hash = static_cast<uint8_t>(key.version == 4 ? crypto::HashAlgorithm::kSha1
                                                             : crypto::HashAlgorithm::kSha256);
  Result<crypto::Hasher> hasher = crypto::Hasher::create(hash);
  if (!hasher) return std::move(hasher).error();
  hasher->update(KeyHashPrefix(key.version, key.body.size()).octets());
  hasher->update(key.body);
  Result<Bytes> fingerprint = hasher->finish();
  if (!fingerprint) return std::move(fingerprint).error();
  key.fingerprint = std::move(fingerprint).value();
  const ByteSpan key_id = key_id_of_fingerprint(key.fingerprint);
  assert(key_id.size() == key.key_id.size() && "a fingerprint of its version's size");
  std::copy(key_id.begin(), key_id.end(), key.key_id.begin());
  return key;
}

}  // namespace openpgp
