// Test keys made ready for the store, shared by the store's suites: key
// pairs that can sign new parts, the packets of a key with the user IDs a
// test names, and those packets read and prepared as the store takes them.
#ifndef TESTS_STORE_STORE_KEYS_H_
#define TESTS_STORE_STORE_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/service/store/stored_key.h"
#include "tests/support/key_builder.h"

namespace store_test {

// StoreKey is one key's pairs: a primary key and its subkeys, of the
// built-in key's shape (signing, encryption and authentication subkeys).
struct StoreKey {
  // make makes fresh pairs: version 4 (legacy EdDSA and ECDH) or version 6
  // (Ed25519 and X25519).
  static StoreKey make(uint8_t version = 4, size_t subkeys = 3);

  // block gives the key's packets with `uids`, each self-certified, and its
  // first `subkeys` subkeys (all of them by default), each bound.
  test_support::Block block(const std::vector<std::string>& uids, size_t subkeys = SIZE_MAX) const;

  // fingerprint is the primary key's, in uppercase hex; key_id(i) the key
  // ID of subkey i, or of the primary key for i = SIZE_MAX.
  std::string fingerprint() const;
  std::string key_id(size_t subkey = SIZE_MAX) const;

  test_support::TestKey primary;
  std::vector<test_support::TestKey> subkeys;
};

// prepare reads `packets` as one key, as the store's readers do, and
// prepares it under `policy` with the digest of `packets` as its input. The
// test fails when the packets do not read as one key or do not prepare.
storage::PreparedKey prepare(const openpgp::Bytes& packets, const storage::KeyPolicy& policy = {});
inline storage::PreparedKey prepare(const test_support::Block& block,
                                    const storage::KeyPolicy& policy = {}) {
  return prepare(block.bytes(), policy);
}

// user_ids gives the user IDs that an armored key holds, in order; none
// when it does not read.
std::vector<std::string> user_ids(const std::string& armored);

// KilledLoad is a load whose writer was killed mid-run: the batches it was
// given, and how many of them it said were committed before the kill.
struct KilledLoad {
  static constexpr size_t kBatches = 10;
  static constexpr size_t kPerBatch = 50;
  std::vector<std::vector<storage::PreparedKey>> batches;
  size_t told = 0;
};

// kill_writer_mid_load puts kBatches batches of fresh keys into the store
// at `url` from a child process, one put after another, and kills it with
// SIGKILL once it has said three puts are committed.
KilledLoad kill_writer_mid_load(const std::string& url);

// expect_killed_load_completes checks the store that `load` left at `url`:
// every batch said to be committed, whole batches only, and a second put of
// all the batches completing it.
void expect_killed_load_completes(const std::string& url, KilledLoad& load);

// expect_upgrade_from_version_1 stores a victim's key and a thief's key
// that binds the victim's signing subkey at `url`, has `downgrade` take the
// store back to schema version 1 (no handle proven, as a store of that
// version holds them), and checks what opening it makes of it: read-only it
// is refused as older, read-write it is upgraded, every key reads, the
// claimed subkey answers none (stored subkeys count as unproven) until the
// victim's key is merged again, and then the victim's key.
void expect_upgrade_from_version_1(const std::string& url, const std::function<void()>& downgrade);

// VersionTwoSteps are what a backend's test does beneath its store for
// expect_upgrade_from_version_2: take it back to schema version 2 (no user
// ID that is a bare address has an address, as that version stored them),
// make the schema upgrade's write of the last key's addresses fail, mend
// that, and count the user IDs with an address but no record's Email (the
// filled ones).
struct VersionTwoSteps {
  std::function<void()> downgrade;
  std::function<void()> break_fill;
  std::function<void()> mend_fill;
  std::function<std::string()> filled;
};

// expect_upgrade_from_version_2 stores keys whose user IDs are bare
// addresses, more than two of the backend's fill pages (`fill_page` user
// IDs) of them, with others among them, one of them verified, takes the
// store back to version 2, and checks what opening it makes of it:
// read-only it is refused as older; with the fill failing at the last key
// the open fails and leaves no address filled; once mended, the store is
// upgraded and every bare address finds its key (the verified one by a
// lookup of verified user IDs), what is no address finds none, and the
// counts are as they were.
void expect_upgrade_from_version_2(const std::string& url, size_t fill_page,
                                   const VersionTwoSteps& steps);

// expect_upgrade_from_version_3 stores a key at `url`, has `downgrade`
// take the store back to schema version 3 (without the tables of address
// verification), and checks that a read-only open refuses it as older, and
// that a read-write open upgrades it: the key stays, and its address can be
// verified, published and the key blocked.
void expect_upgrade_from_version_3(const std::string& url, const std::function<void()>& downgrade);

}  // namespace store_test

#endif  // TESTS_STORE_STORE_KEYS_H_
