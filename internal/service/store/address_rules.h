// The rules of address verification that store.cc follows, made in
// verification.cc: what the owners of addresses and the store's operator
// decided about the keys of one put (the fingerprints blocked, which the put
// refuses, and the addresses their owners withdrew from a key, which no put
// verifies again: not a trusting load, not a merge), and what a verified
// address does to the other keys that hold it.
#ifndef STORE_ADDRESS_RULES_H_
#define STORE_ADDRESS_RULES_H_

#include <map>
#include <set>
#include <span>
#include <string>

#include "internal/openpgp/error.h"
#include "internal/service/store/backend.h"
#include "internal/service/store/stored_key.h"

namespace storage {

struct PutGate {
  std::set<std::string> blocked;                           // uppercase hex
  std::map<std::string, std::set<std::string>> withdrawn;  // fingerprint: its email_keys

  // refuses tells whether a put refuses `row`'s key.
  bool refuses(const KeyRow& row) const { return blocked.contains(row.fingerprint); }
  // withhold takes back the verification of `row`'s withdrawn user IDs.
  void withhold(KeyRow& row) const;
};

// put_gate asks `backend`, in its write transaction, what holds for the
// primary fingerprints of `keys`. Fails when the database does.
openpgp::Result<PutGate> put_gate(Backend& backend, std::span<const PreparedKey> keys);

// address_verified records, in `backend`'s write transaction, that user ID
// `position` of stored key `key` was verified at `now`: its address is
// verified on that key as of then, no longer withdrawn there, and moves:
// its user IDs on every other key are verified no more and their tokens do
// nothing (one key per address). Fails when the database does.
openpgp::Status address_verified(Backend& backend, int64_t key, size_t position, int64_t now);

}  // namespace storage

#endif  // STORE_ADDRESS_RULES_H_
