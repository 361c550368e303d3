// Signature packets of versions 4 and 6 (RFC 9580, section 5.2.3) and their
// subpackets (section 5.2.3.7).
#include "internal/openpgp/signature.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "internal/openpgp/crypto.h"

namespace openpgp {
namespace {

enum SubpacketType : uint8_t {
  kSubCreationTime = 2,
  kSubIssuerKeyId = 16,
  kSubKeyFlags = 27,
  kSubEmbeddedSignature = 32,
  kSubIssuerFingerprint = 33,
};

// A critical subpacket of a type not listed here makes the signature one we
// cannot honour. These are the types RFC 9580 defines, with the preferred
// AEAD algorithms (34) that keys made before it still carry.
constexpr uint8_t kKnownSubpackets[] = {2,  3,  4,  5,  6,  7,  9,  11, 12, 16, 20, 21, 22, 23, 24,
                                        25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 38, 39};

// The reader has already split off the critical bit, so `type` is the bare number from 0 to 127
// that the table holds. Known means accepted: parse_area passes over the listed types it has no
// case for.
bool subpacket_known(uint8_t type) {
  return std::find(std::begin(kKnownSubpackets), std::end(kKnownSubpackets), type) !=
         std::end(kKnownSubpackets);
}

// v6_salt_size gives the salt a version 6 signature needs with `hash`
// (RFC 9580, section 9.5, table 23), or 0 where the hash is not allowed.
size_t v6_salt_size(uint8_t hash) {
  // The octet is cast before it is checked; a value that names none of these hashes lands in the
  // default and gives 0, which parse_signature takes as a refusal.
  switch (static_cast<crypto::HashAlgorithm>(hash)) {
    case crypto::HashAlgorithm::kSha256:
    case crypto::HashAlgorithm::kSha224:
    case crypto::HashAlgorithm::kSha3_256:
      return 16;
    case crypto::HashAlgorithm::kSha384:
      return 24;
    case crypto::HashAlgorithm::kSha512:
    case crypto::HashAlgorithm::kSha3_512:
      return 32;
    default:
      return 0;
  }
}

// parse_area takes what `sig` needs from one subpacket area.
Status parse_area(ByteSpan area, bool hashed, Signature& sig, bool* saw_created) {
  // parse_signature calls this for the hashed area first and the unhashed area second, on the same
  // `sig`. Each field keeps the first value it gets, so an issuer named under the signature wins
  // over one in the unhashed area.
  SubpacketReader subpackets(area);
  for (;;) {
    SubpacketView sub;
    Result<bool> more = subpackets.next(&sub);
    if (!more) return std::move(more).error();
    if (!*more) return Status::success();
    const uint8_t type = sub.type;
    const ByteSpan contents = sub.contents;

    switch (type) {
      case kSubCreationTime:
        if (!hashed) break;  // only the signed creation time counts
        if (contents.size() != 4) {
          return Error::invalid_data("signature creation time of wrong size");
        }
        // A flag marks the first creation time because 0 is itself a possible value of `created`.
        // A repeated subpacket changes nothing, but one of the wrong size still fails, since the
        // size is checked first.
        if (!*saw_created) {
          *saw_created = true;
          // The time is big-endian: octets 00 00 01 02 give 258.
          sig.created = uint32_t{contents[0]} << 24 | uint32_t{contents[1]} << 16 |
                        uint32_t{contents[2]} << 8 | contents[3];
        }
        break;
      case kSubIssuerKeyId:
        if (contents.size() != 8) return Error::invalid_data("issuer key ID of wrong size");
        if (!sig.issuer_key_id) {
          KeyId id;
          std::copy(contents.begin(), contents.end(), id.begin());
          sig.issuer_key_id = id;
        }
        break;
      case kSubIssuerFingerprint:
        if (contents.empty()) return Error::invalid_data("empty issuer fingerprint");
        // The first octet is dropped so that the rest compares directly with a key's fingerprint;
        // the check for empty contents above keeps begin() + 1 in range.
        if (!sig.issuer_fingerprint) {
          sig.issuer_fingerprint = Bytes(contents.begin() + 1, contents.end());
        }
        break;
      case kSubKeyFlags:
        // Key flags outside the signed area would let anyone grant usage.
        if (hashed && !sig.key_flags && !contents.empty()) sig.key_flags = contents[0];
        break;
      case kSubEmbeddedSignature:
        // The octets are kept unparsed, so a malformed embedded signature does not fail the outer
        // one here.
        if (!sig.embedded) sig.embedded = Bytes(contents.begin(), contents.end());
        break;
      default:
        // An unknown critical subpacket in the unhashed area is ignored: that area is not signed,
        // so anyone could add one and make a good signature unreadable.
        if (hashed && sub.critical && !subpacket_known(type)) {
          return Error::unsupported("unknown critical signature subpacket type " +
                                    std::to_string(type));
        }
        break;
    }
  }
}

// read_values passes over the signature values of `algorithm`.
Status read_values(uint8_t algorithm, ByteReader& in) {
  // Only the position of `in` matters to the caller, which works out from it how many octets the
  // values take. RSA has one integer, the DSA family two, and the newer Edwards-curve algorithms a
  // fixed number of octets.
  ByteSpan ignored;
  switch (algorithm) {
    case kRsa:
    case kRsaSignOnly:
      return read_mpi(in, &ignored);
    case kDsa:
    case kEcdsa:
    case kEdDsaLegacy:
      if (Status s = read_mpi(in, &ignored); !s) return s;
      return read_mpi(in, &ignored);
    case kEd25519:
      if (!in.skip(64)) return Error::unexpected_eof();
      return Status::success();
    case kEd448:
      if (!in.skip(114)) return Error::unexpected_eof();
      return Status::success();
    default:
      return Error::unsupported("public key algorithm " + std::to_string(algorithm));
  }
}

}  // namespace

// Each call consumes one subpacket from area_, and *out is filled only when true is returned. The
// contents are a view, so the octets of the area must outlive it.
Result<bool> SubpacketReader::next(SubpacketView* out) {
  if (area_.empty()) return false;
  uint8_t o1, o2;
  uint32_t length;
  if (!area_.u8(&o1)) return Error::invalid_data("signature subpacket truncated");
  if (o1 < 192) {
    length = o1;
  } else if (o1 < 255) {
    if (!area_.u8(&o2)) return Error::invalid_data("signature subpacket truncated");
    // Octets 0xC1 0x08 give (193 - 192) * 256 + 8 + 192 = 456. The largest two-octet form, 0xFE
    // 0xFF, gives 16319, one below the limit from which append_subpacket_length uses five octets.
    length = (uint32_t{o1} - 192) * 256 + o2 + 192;
  } else if (!area_.u32(&length)) {
    return Error::invalid_data("signature subpacket truncated");
  }
  // The length counts the type octet, so it is never zero.
  if (length == 0) return Error::invalid_data("empty signature subpacket");
  ByteReader sub;
  uint8_t type_octet;
  // Taking the subpacket as a child moves area_ past it whole, so the next call starts at the next
  // length whatever the caller does with the contents.
  if (!area_.child(length, &sub) || !sub.u8(&type_octet)) {
    return Error::invalid_data("signature subpacket truncated");
  }
  // The top bit is the critical flag and the rest the type: 0xA0 is type 32, critical.
  out->type = type_octet & 0x7F;
  out->critical = (type_octet & 0x80) != 0;
  out->contents = sub.rest();
  return true;
}

// A fingerprint decides alone: where it differs, a matching key ID does not help. A match is only
// a claim by the signature, since both fields may come from the unhashed area.
bool Signature::issued_by(const PublicKey& key) const {
  if (issuer_fingerprint) return *issuer_fingerprint == key.fingerprint;
  if (issuer_key_id) return *issuer_key_id == key.key_id;
  return false;
}

std::vector<Bytes> revocation_key_fingerprints(const Signature& sig) {
  constexpr uint8_t kSubRevocationKey = 12;
  // The hashed area follows version, type, both algorithms and its length.
  const size_t head = sig.version == 6 ? 8 : 6;
  std::vector<Bytes> fingerprints;
  // This guards the subspan below, which must not start past the end; a Signature that was not
  // filled by parse_signature may have an empty prefix.
  if (sig.hashed_part.size() < head) return fingerprints;
  SubpacketReader subpackets(ByteSpan(sig.hashed_part).subspan(head));
  for (;;) {
    SubpacketView sub;
    Result<bool> more = subpackets.next(&sub);
    if (!more || !*more) return fingerprints;
    // 22 octets are the class, the algorithm and a 20-octet fingerprint; the algorithm octet is
    // not looked at.
    if (sub.type != kSubRevocationKey || sub.contents.size() != 22) continue;
    if ((sub.contents[0] & 0x80) == 0) continue;
    fingerprints.emplace_back(sub.contents.begin() + 2, sub.contents.end());
  }
}

Result<Signature> parse_signature(ByteSpan body) {
  ByteReader in(body);
  Signature sig;
  if (!in.u8(&sig.version)) return Error::unexpected_eof();
  if (sig.version != 4 && sig.version != 6) {
    return Error::unsupported("signature packet version " + std::to_string(sig.version));
  }
  if (!in.u8(&sig.type) || !in.u8(&sig.key_algorithm) || !in.u8(&sig.hash_algorithm)) {
    return Error::unexpected_eof();
  }
  if (!algorithm_can_sign(sig.key_algorithm)) {
    return Error::unsupported("public key algorithm " + std::to_string(sig.key_algorithm));
  }
  if (!crypto::hash_supported(sig.hash_algorithm)) {
    return Error::unsupported("hash function " + std::to_string(sig.hash_algorithm));
  }
  // For version 6, 0 means the hash is not allowed; for version 4 it only means there is no salt,
  // so the test below asks for the version too.
  const size_t salt_size = sig.version == 6 ? v6_salt_size(sig.hash_algorithm) : 0;
  if (sig.version == 6 && salt_size == 0) {
    return Error::unsupported("hash function " + std::to_string(sig.hash_algorithm) +
                              " in a version 6 signature");
  }

  // The area lengths are two octets wide in version 4 and four in version 6.
  auto read_area_length = [&](uint32_t* length) {
    if (sig.version == 4) {
      uint16_t v;
      if (!in.u16(&v)) return false;
      *length = v;
      return true;
    }
    return in.u32(length);
  };

  uint32_t hashed_length;
  ByteReader hashed;
  if (!read_area_length(&hashed_length) || !in.child(hashed_length, &hashed)) {
    return Error::unexpected_eof();
  }
  // What `in` has consumed so far is the signed prefix. A version 4 signature with 10 octets of
  // hashed subpackets gives 4 + 2 + 10 = 16 octets. This must run before the unhashed length is
  // read, or unsigned octets would join the prefix.
  sig.hashed_part.assign(body.begin(), body.begin() + (body.size() - in.remaining()));
  bool saw_created = false;
  if (Status s = parse_area(hashed.rest(), true, sig, &saw_created); !s) {
    return std::move(s).error();
  }

  uint32_t unhashed_length;
  ByteReader unhashed;
  if (!read_area_length(&unhashed_length) || !in.child(unhashed_length, &unhashed)) {
    return Error::unexpected_eof();
  }
  sig.unhashed_area.assign(unhashed.rest().begin(), unhashed.rest().end());
  if (Status s = parse_area(unhashed.rest(), false, sig, &saw_created); !s) {
    return std::move(s).error();
  }

  ByteSpan tag;
  if (!in.take(2, &tag)) return Error::unexpected_eof();
  std::copy(tag.begin(), tag.end(), sig.hash_tag.begin());

  if (sig.version == 6) {
    uint8_t size;
    ByteSpan salt;
    // A salt cut short is reported as an early end before its size is compared with the one the
    // hash needs.
    if (!in.u8(&size) || !in.take(size, &salt)) return Error::unexpected_eof();
    if (size != salt_size) return Error::invalid_data("signature salt of wrong size for its hash");
    sig.salt.assign(salt.begin(), salt.end());
  }

  // The copy stays at the start of the values while read_values moves `in` past them, so the
  // difference in remaining octets is their length: 64 for Ed25519. Octets after the last value
  // are not kept.
  ByteReader values = in;
  if (Status s = read_values(sig.key_algorithm, in); !s) return std::move(s).error();
  ByteSpan value_octets;
  if (!values.take(values.remaining() - in.remaining(), &value_octets)) {
    return Error::internal("signature values out of step");
  }
  sig.values.assign(value_octets.begin(), value_octets.end());

  // Only the hashed area can set the flag, so a creation time found in the unhashed area alone
  // still fails here.
  if (!saw_created) return Error::invalid_data("signature without creation time");
  return sig;
}

}  // namespace openpgp
