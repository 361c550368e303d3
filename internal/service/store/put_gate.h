// What the owners of addresses and the store's operator decided about the
// keys of one put, asked of the backend in the put's transaction: the
// fingerprints blocked, which the put refuses, and the addresses their
// owners withdrew from a key, which no put verifies again (not a trusting
// load, not a merge). Store::put takes it in; verification.cc makes it.
#ifndef STORE_PUT_GATE_H_
#define STORE_PUT_GATE_H_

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

}  // namespace storage

#endif  // STORE_PUT_GATE_H_
