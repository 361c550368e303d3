/*
 * Reads keys under the rules a key store uses, and sorts out revocations made by other keys on a
 * key's behalf. Packets are first joined into one union where they frame as a single key, then
 * handed to the key reader with the store's rules. For revocations, `designations` collects the
 * fingerprints a key appoints, and its result is passed to the functions that filter or verify
 * revoker_revocations. Those match by the issuer a signature names; only check_revoker_revocations
 * verifies signatures.
 */
#include "internal/openpgp/store_reading.h"

#include <algorithm>
#include <utility>

#include "internal/openpgp/packet_union.h"
#include "internal/openpgp/verify.h"

namespace openpgp {
namespace {

// joined gives the union of a key's packets with themselves, or nothing
// when they do not frame as one key's (the reader then reads them as they
// stand, and judges them).
std::optional<Bytes> joined(ByteSpan packets) {
  Result<FramedStream> framed = frame_stream(packets, "key");
  if (!framed) return std::nullopt;
  PacketUnion together;
  if (!together.add(*framed, "key", PacketUnion::Others::kPassOver)) return std::nullopt;
  return together.packets();
}

bool names_issuer(const Signature& sig, const PublicKey& key) { return sig.issued_by(key); }

// names_revoker tells whether `sig` names the revoker of `fingerprint` as
// its issuer: by fingerprint where it names one, else by the key ID a
// version 4 fingerprint ends in.
bool names_revoker(const Signature& sig, const Bytes& fingerprint) {
  if (sig.issuer_fingerprint) return *sig.issuer_fingerprint == fingerprint;
  // The size test keeps the subtraction from end() within the fingerprint. For a 20-octet
  // fingerprint the last 8 octets, from index 12, are compared.
  return sig.issuer_key_id && fingerprint.size() >= sig.issuer_key_id->size() &&
         std::equal(sig.issuer_key_id->begin(), sig.issuer_key_id->end(),
                    fingerprint.end() - sig.issuer_key_id->size());
}

// designates tells whether one of `designations` is `revoker`'s fingerprint.
bool designates(std::span<const Bytes> designations, const PublicKey& revoker) {
  return std::find(designations.begin(), designations.end(), revoker.fingerprint) !=
         designations.end();
}

}  // namespace

ReadingRules store_reading_rules(uint32_t now) {
  ReadingRules rules;
  rules.keep_v4_direct_signatures = true;
  rules.revocations_by_packet = true;
  rules.revocation_only_keys = true;
  // The sum is capped because it would wrap: with `now` at UINT32_MAX it would come out as
  // kFutureLeeway - 1, a limit far in the past.
  rules.not_after = now > UINT32_MAX - kFutureLeeway ? UINT32_MAX : now + kFutureLeeway;
  return rules;
}

KeyRunReading read_key_run_for_store(ByteSpan packets, std::optional<Error> fault, uint32_t now) {
  const ReadingRules rules = store_reading_rules(now);
  std::optional<Bytes> together;
  // Packets that come with a fault are not joined but read as they stand. `together` is declared
  // outside the condition because the span passed below views it.
  if (!fault) together = joined(packets);
  return read_key_run(together ? ByteSpan(*together) : packets, std::move(fault), rules);
}

Result<std::vector<Entity>> read_keys_for_store(ByteSpan packets, uint32_t now) {
  KeyRunReading r = read_key_run_for_store(packets, std::nullopt, now);
  // One error discards the whole result, including keys that were read before it.
  if (r.error) return std::move(*r.error);
  return std::move(r.keys);
}

std::vector<Bytes> designations(const Entity& key) {
  std::vector<Bytes> all;
  for (const Signature& direct : key.direct_signatures) {
    for (Bytes& fingerprint : revocation_key_fingerprints(direct)) {
      // Duplicates are dropped and the first occurrence sets the order.
      if (std::find(all.begin(), all.end(), fingerprint) == all.end()) all.push_back(std::move(fingerprint));
    }
  }
  return all;
}

std::vector<Bytes> designated_revokers(const Entity& key, std::span<const Bytes> designations) {
  std::vector<Bytes> revokers;
  for (const Bytes& fingerprint : designations) {
    for (const Signature& sig : key.revoker_revocations) {
      // A match rests on the named issuer alone, without verification; the break lists a revoker
      // once however many revocations it made.
      if (names_revoker(sig, fingerprint)) {
        revokers.push_back(fingerprint);
        break;
      }
    }
  }
  return revokers;
}

size_t keep_designated(Entity& key, std::span<const Bytes> designations) {
  const size_t before = key.revoker_revocations.size();
  std::erase_if(key.revoker_revocations, [&](const Signature& sig) {
    // With no designations, none_of is true for every signature, so all of them are removed and
    // counted.
    return std::none_of(designations.begin(), designations.end(),
                        [&](const Bytes& fingerprint) { return names_revoker(sig, fingerprint); });
  });
  return before - key.revoker_revocations.size();
}

Result<RevokerCheck> check_revoker_revocations(Entity& key, std::span<const Bytes> designations,
                                               std::span<const PublicKey> revokers) {
  RevokerCheck check;
  // Undesignated revocations go first and count as invalid. Each one left is then kept, invalid or
  // unchecked: with one undesignated, one verified and one whose revoker is not in `revokers`, the
  // counts are invalid 1 and unchecked 1, and one stays in the key.
  check.invalid = keep_designated(key, designations);
  std::vector<Signature> kept;
  for (Signature& sig : key.revoker_revocations) {
    bool verified = false;
    bool checked = false;
    for (const PublicKey& revoker : revokers) {
      if (!names_issuer(sig, revoker) || !designates(designations, revoker)) continue;
      checked = true;
      Status s = verify_signature(revoker, sig, SignedData{&key.primary, nullptr, nullptr});
      // An internal failure says nothing about the signature, so it ends the check instead of
      // counting as invalid.
      if (!s && s.error().kind == ErrorKind::kInternal) return std::move(s).error();
      // Several revokers can match one key ID, so a single success is enough and a failure with
      // another key does not undo it.
      verified = verified || s.ok();
    }
    if (verified) {
      kept.push_back(std::move(sig));
    } else if (checked) {
      ++check.invalid;
    } else {
      ++check.unchecked;
    }
  }
  // Unchecked revocations leave the key as well; only their count reaches the caller.
  key.revoker_revocations = std::move(kept);
  return check;
}

}  // namespace openpgp
