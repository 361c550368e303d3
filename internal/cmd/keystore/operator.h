// keystore's side of address verification, for the store's operator:
// unpublish an address on every key, lift a block that remove set, and list
// the blocked fingerprints. remove itself (main.cc) blocks what it removes.
#ifndef KEYSTORE_OPERATOR_H_
#define KEYSTORE_OPERATOR_H_

#include <string>

#include "internal/service/store/store.h"

namespace keystore {

// run_unpublish withdraws `address` on every stored key: its user IDs are
// verified no more, and no trusting load or upload verifies them again.
// Exit status 0 (saying how many were published), 1 when no key had it
// published, 2 when the store fails.
int run_unpublish(storage::Store& store, const std::string& address);

// run_unblock lets the key of `fingerprint` be stored again: exit status 0,
// 1 when it was not blocked, 2 for a malformed fingerprint or a failing
// store.
int run_unblock(storage::Store& store, const std::string& fingerprint);

// run_blocked prints the blocked fingerprints, one a line with the time it
// was blocked (UTC) and why: exit status 0, 2 when the store fails.
int run_blocked(storage::Store& store);

}  // namespace keystore

#endif  // KEYSTORE_OPERATOR_H_
