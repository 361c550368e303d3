// Who answers for a fingerprint or key ID: the rules that keep a lookup
// from answering another person's key. Anyone can bind someone else's
// public key, primary or subkey, as a subkey of a key of their own with a
// valid binding of their own; only a signing subkey's back-signature shows
// that the subkey's owner agrees. So:
// - a fingerprint or key ID that is a stored key's primary answers that key
//   alone, and two stored primaries of one key ID answer none;
// - a subkey claimed by one stored key answers that key; claimed by
//   several, only the one claimant that proved it (KeyHandle::proven), and
//   none when none or more than one did. A lone claimant answers unproven,
//   for encryption and authentication subkeys carry no back-signature and
//   clients look them up: so a key bound as a subkey by someone else while
//   its owner's key is not stored answers for the one who bound it. What
//   that answer holds of the owner is public key material only, as a
//   subkey: what is encrypted to it reaches the owner alone, and none of
//   the owner's signatures passes for the binder's, for a signing subkey
//   needs the back-signature;
// - a key being put loses every subkey that is the primary key of a stored
//   key or of a key of the same put (the rest of it is stored).
// A lookup answers one key or none, and reads a bounded number of rows
// (Backend::claimants). What is stored and merged is the store's (store.cc,
// stored_key.h); this is only who answers, and which subkeys are refused.
#ifndef STORE_CLAIMS_H_
#define STORE_CLAIMS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/openpgp/error.h"
#include "internal/service/store/backend.h"
#include "internal/service/store/store.h"
#include "internal/service/store/stored_key.h"

namespace storage {

// answering_key gives the one key that answers a lookup whose claimants
// are `claimants`, or none.
std::optional<int64_t> answering_key(const Backend::Claimants& claimants);

// refuse_primary_subkeys takes out of each of `keys` the subkeys whose
// fingerprint is the primary fingerprint of a stored key or of one of
// `keys`, and says so in its result (PutResult::refused_subkeys). Runs in
// the put's write transaction, before anything is merged or stored. Fails
// when the database does, or when a key to change does not read again.
openpgp::Status refuse_primary_subkeys(Backend& backend, const KeyPolicy& policy,
                                       std::vector<PreparedKey>& keys,
                                       std::vector<PutResult>& results);

}  // namespace storage

#endif  // STORE_CLAIMS_H_
