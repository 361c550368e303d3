/*
 * Draws from a parsed key the values a listing shows, and writes those values as colon-separated
 * lines. listed_key takes the primary key's own fields, finds the newest self-signature for the
 * key's expiry, then adds the user IDs whose names the caller passed; machine_readable_index turns
 * the results into text and escapes each name. The functions share no state, and the time to judge
 * expiry by is passed in. A time of 0 means "not set" throughout, from after() to the empty field
 * in the output.
 */
#include "internal/service/server/hkp_index.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/signature.h"
#include "internal/service/storage/hex.h"

namespace server {

namespace {

using openpgp::ByteReader;
using openpgp::ByteSpan;
using openpgp::Signature;

// Subpacket types (RFC 9580, section 5.2.3.7).
constexpr uint8_t kSignatureExpiration = 3;
constexpr uint8_t kKeyExpiration = 9;

// hashed_seconds gives the four-octet time of the first hashed subpacket of
// `type` in `sig`, or nullopt. The hashed area follows the version, type
// and algorithm octets and its length: two octets in version 4, four in
// version 6 (RFC 9580, section 5.2.3).
std::optional<uint32_t> hashed_seconds(const Signature& sig, uint8_t type) {
  ByteReader prefix(sig.hashed_part);
  const size_t length_size = sig.version == 6 ? 4 : 2;
  ByteSpan length;
  if (!prefix.skip(4) || !prefix.take(length_size, &length)) return std::nullopt;
  openpgp::SubpacketReader area(prefix.rest());
  openpgp::SubpacketView sub;
  while (true) {
    openpgp::Result<bool> more = area.next(&sub);
    // An area that cannot be read further ends the search like one that has run out: the caller
    // sees no such subpacket, and after() then gives no expiry.
    if (!more || !*more) return std::nullopt;
    if (sub.type != type) continue;
    // The first subpacket of the type decides: one of the wrong size ends the search and a later
    // one is not tried.
    if (sub.contents.size() != 4) return std::nullopt;
    // Big-endian: the octets 00 01 51 80 give 86400, one day.
    return (uint32_t{sub.contents[0]} << 24) | (uint32_t{sub.contents[1]} << 16) |
           (uint32_t{sub.contents[2]} << 8) | uint32_t{sub.contents[3]};
  }
}

// after gives `base` + `seconds`, or 0 (never) for no seconds; a time past
// 2106 is the last one a listing can show.
uint32_t after(uint32_t base, std::optional<uint32_t> seconds) {
  if (!seconds || *seconds == 0) return 0;
  // Added in 64 bits because a 32-bit sum would wrap: 4294967000 + 1000 would become 704, a time
  // in 1970, and the key would look long expired. Here it is held at 4294967295.
  const uint64_t t = uint64_t{base} + *seconds;
  return t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
}

// The size comes from the key material for the algorithms built on large integers, is fixed for
// those that name their curve, and otherwise follows the key's curve. 0 means unknown, which the
// index writes as an empty field.
unsigned key_bits(const openpgp::PublicKey& key) {
  using openpgp::CurveId;
  switch (key.algorithm) {
    case openpgp::kRsa:
    case openpgp::kRsaEncryptOnly:
    case openpgp::kRsaSignOnly:
    case openpgp::kDsa:
    case openpgp::kElgamal: {
      // The first MPI's bit count (RFC 9580, section 3.2).
      const ByteSpan material = key.material();
      if (material.size() < 2) return 0;
      // The count is two octets, high one first: 08 00 gives 2048.
      return (unsigned{material[0]} << 8) | material[1];
    }
    case openpgp::kX25519:
    case openpgp::kEd25519:
      return 255;
    case openpgp::kX448:
    case openpgp::kEd448:
      return 448;
    default:
      break;
  }
  if (!key.curve) return 0;
  switch (*key.curve) {
    case CurveId::kP256:
    case CurveId::kBrainpoolP256:
      return 256;
    case CurveId::kP384:
    case CurveId::kBrainpoolP384:
      return 384;
    case CurveId::kP521:
      return 521;
    case CurveId::kBrainpoolP512:
      return 512;
    case CurveId::kEd25519Legacy:
    case CurveId::kCurve25519Legacy:
      return 255;
  }
  return 0;
}

// An unset time still takes its place as an empty field, so the fields after it keep their
// positions.
std::string time_field(uint32_t t) { return t == 0 ? std::string() : std::to_string(t); }

}  // namespace

bool identity_revoked(const openpgp::Identity& identity) {
  // self_signature is an index into signatures, not a signature. Without one the time is 0, so a
  // revocation of whatever age counts.
  const uint32_t certified =
      identity.self_signature ? identity.signatures[*identity.self_signature].created : 0;
  // A tie goes to the revocation: with a certification made at 1000, a revocation at 1000 revokes
  // and one at 999 does not, for the user ID was certified again after it.
  return std::any_of(identity.revocation_indices.begin(), identity.revocation_indices.end(),
                     [&](size_t i) { return identity.signatures[i].created >= certified; });
}

ListedKey listed_key(const openpgp::Entity& key, std::span<const std::string> names, uint32_t now) {
  ListedKey listed;
  listed.fingerprint = storage::fingerprint_text(key.primary.fingerprint);
  listed.version = key.primary.version;
  listed.algorithm = key.primary.algorithm;
  listed.bits = key_bits(key.primary);
  listed.created = key.primary.created;
  // Unlike a user ID's revocation, a key's is not weighed against the time of a later signature.
  listed.revoked = !key.revocations.empty();

  // The key's expiry is what its newest self-signature says, of every user
  // ID and direct-key signature: listed or not, it is the key's.
  const Signature* newest = nullptr;
  for (const Signature& sig : key.direct_signatures) {
    // Among direct-key signatures of the same second the last one wins. The loop over user IDs
    // below asks for a strictly newer one, so there a tie leaves the signature already chosen.
    if (!newest || sig.created >= newest->created) newest = &sig;
  }
  for (const openpgp::Identity& identity : key.identities) {
    if (!identity.self_signature) continue;
    const Signature& sig = identity.signatures[*identity.self_signature];
    if (!newest || sig.created > newest->created) newest = &sig;
  }
  // Only the newest signature is asked: if it has no key expiry, the key has none, even when an
  // older signature set one. The seconds count from the key's creation, whereas a user ID's expiry
  // below counts from its certification.
  if (newest) listed.expires = after(listed.created, hashed_seconds(*newest, kKeyExpiration));
  // The key is expired from the very second of its expiry; the test for 0 keeps a key without one
  // from counting as expired since 1970.
  listed.expired = listed.expires != 0 && listed.expires <= now;

  // The set holds views into `names`, which must outlive it, as it does within this call. The loop
  // goes over the key's identities, so a name the key lacks adds nothing.
  const std::unordered_set<std::string_view> shown(names.begin(), names.end());
  for (const openpgp::Identity& identity : key.identities) {
    const std::string_view name = openpgp::as_chars(identity.name);
    if (!shown.contains(name)) continue;
    ListedUid uid;
    uid.name = std::string(name);
    // None when the reader kept no self-certification (one older than a
    // revocation it keeps is passed over).
    const Signature* certified =
        identity.self_signature ? &identity.signatures[*identity.self_signature] : nullptr;
    if (certified) {
      uid.created = certified->created;
      uid.expires = after(certified->created, hashed_seconds(*certified, kSignatureExpiration));
    }
    uid.revoked = identity_revoked(identity);
    uid.expired = uid.expires != 0 && uid.expires <= now;
    listed.uids.push_back(std::move(uid));
  }
  return listed;
}

std::string index_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Works octet by octet, so "é" in UTF-8 becomes "%C3%A9". A colon left bare would split the
    // field and a line feed would start a line of its own: "a:b" becomes "a%3Ab". The percent sign
    // is escaped too, so that the text can be turned back without doubt.
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b >= 0x7F || c == ':' || c == '%') {
      out.push_back('%');
      storage::append_hex(out, std::span(&b, 1), storage::HexCase::kUpper);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string machine_readable_index(std::span<const ListedKey> keys) {
  std::string out = "info:1:" + std::to_string(keys.size()) + "\n";
  for (const ListedKey& key : keys) {
    std::string flags;
    // The letters add up: a key both revoked and expired shows "re", and one that is neither
    // leaves the field empty.
    if (key.revoked) flags.push_back('r');
    if (key.expired) flags.push_back('e');
    out += "pub:" + key.fingerprint + ":" + std::to_string(key.algorithm) + ":" +
           (key.bits ? std::to_string(key.bits) : std::string()) + ":" + time_field(key.created) +
           ":" + time_field(key.expires) + ":" + flags + "\n";
    for (const ListedUid& uid : key.uids) {
      std::string uid_flags;
      if (uid.revoked) uid_flags.push_back('r');
      if (uid.expired) uid_flags.push_back('e');
      out += "uid:" + index_escape(uid.name) + ":" + time_field(uid.created) + ":" +
             time_field(uid.expires) + ":" + uid_flags + "\n";
    }
  }
  return out;
}

std::string day_of(uint32_t t) {
  if (t == 0) return {};
  // Days since the epoch to a civil date (proleptic Gregorian).
  int64_t z = t / 86400 + 719468;
  // Counts days from a first of March, so that a leap day falls at the end of a year, and splits
  // them into eras of 400 years, 146097 days each. For t = 86400, z is 719469, era 4 and doe
  // 135081; then yoe is 369, doy 307 and mp 10, which gives 1970-01-02.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February. They belong to the
  // next calendar year, hence the 1 added to y.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m),
                static_cast<int>(d));
  return text;
}

}  // namespace server
