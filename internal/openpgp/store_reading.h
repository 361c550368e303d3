// The store's reading of keys: the key reader's rules (key_reader.h) with
// the few differences a public key store needs, all of them here. The test
// command and keyconv read by the reader's own rules; the store reads what
// it is given, and what it holds, by these:
//
//   1. A key's packets are first joined component by component
//      (packet_union.h), as a merge joins two keys: a user ID met twice
//      (naive concatenations of exports) keeps every copy's signatures, not
//      only the last copy's.
//   2. A version 4 key keeps its direct-key self-signatures that verify:
//      they carry designated revokers, expiry and flags.
//   3. A key revocation that does not verify costs that packet, not the key.
//      One that names another issuer is kept in Entity::revoker_revocations,
//      unchecked: its designation (a kept direct-key self-signature that
//      names its issuer as a revoker) may be in the upload or in the stored
//      key, and the revoker's key is the store's. check_revoker_revocations
//      keeps those that a designation names and that verify against the
//      revoker's key; keep_designated, those a designation names.
//   4. A key without user IDs reads when it holds a key revocation or a
//      direct-key self-signature: a revocation certificate, which the store
//      merges into the stored key of its fingerprint and never stores alone.
//   5. A signature created more than a day after `now` is passed over as if
//      absent (a subkey then without a binding is left out): the uploader
//      chooses creation times, and a date in the future must not buy a
//      place that later, genuine signatures cannot take.
#ifndef OPENPGP_STORE_READING_H_
#define OPENPGP_STORE_READING_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/entity.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/key_reader.h"
#include "internal/openpgp/key_runs.h"

namespace openpgp {

// kFutureLeeway is how far after the reading's `now` a signature may be
// dated: a day, for clocks that are off.
inline constexpr uint32_t kFutureLeeway = 24 * 60 * 60;

// store_reading_rules gives the reader's rules for the store at time `now`
// (seconds since the epoch).
ReadingRules store_reading_rules(uint32_t now);

// read_key_run_for_store reads one key's packets (a run of key_runs.h) by
// the store's rules, with the same outcome shape as read_key_run: one key,
// or its failure, or the failure that ends the read. Packets that do not
// frame cleanly (cut short, or with a fault after them) are read as they
// stand, unjoined, as the reader would read them.
KeyRunReading read_key_run_for_store(ByteSpan packets, std::optional<Error> fault, uint32_t now);

// read_keys_for_store reads a bare packet stream of one key by the store's
// rules: a stored key's text, or a merge's union. Fails as
// read_key_ring_packets does.
Result<std::vector<Entity>> read_keys_for_store(ByteSpan packets, uint32_t now);

// designations gives the fingerprints of the revokers that `key`'s kept
// direct-key self-signatures designate.
std::vector<Bytes> designations(const Entity& key);

// designated_revokers gives those of `designations` that issued one of
// `key`'s revoker_revocations, each once: the revokers whose keys
// check_revoker_revocations needs.
std::vector<Bytes> designated_revokers(const Entity& key, std::span<const Bytes> designations);

// keep_designated keeps of `key`'s revoker_revocations those whose issuer
// one of `designations` names, and gives how many it dropped.
size_t keep_designated(Entity& key, std::span<const Bytes> designations);

// RevokerCheck is what check_revoker_revocations dropped: revocations that
// do not verify against their revoker's key, and revocations it could not
// check, for their revoker's key was not given (a revoker not stored yet).
struct RevokerCheck {
  size_t invalid = 0;
  size_t unchecked = 0;
};

// check_revoker_revocations keeps of `key`'s revoker_revocations those
// whose issuer one of `designations` names and that verify against that
// revoker's key among `revokers`, and says what it dropped: one that no
// designation names, or that does not verify, is invalid; one whose
// revoker's key is not among `revokers` could not be checked. Fails only
// when a check could not be made at all.
Result<RevokerCheck> check_revoker_revocations(Entity& key, std::span<const Bytes> designations,
                                               std::span<const PublicKey> revokers);

}  // namespace openpgp

#endif  // OPENPGP_STORE_READING_H_
