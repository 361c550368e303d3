// The key store: keys as the converter makes them, kept in a database, found
// again by fingerprint, key ID or address, and their user IDs verified by
// the token sent to each address.
//
// A lookup answers one key or none, the right one: a fingerprint or key ID
// that is a stored key's primary answers that key alone; a subkey claimed
// by several stored keys answers only the one that proved it by a signing
// subkey's back-signature; and a subkey that is another key's primary is
// refused when it is put (claims.h holds these rules).
//
// Every operation is one transaction: a failure, or a crash at any point,
// leaves the store as it was before the operation or as it is after it.
// Tokens are secrets: the store keeps only their SHA-256 digests, and a
// fresh token is shown once, in the answer to the put that made it.
#ifndef STORE_STORE_H_
#define STORE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/error.h"
#include "internal/service/storage/records.h"
#include "internal/service/store/stored_key.h"

namespace storage {

// Backend is what a database gives the store (backend.h): its rows and
// caches are no concern of the store's callers.
class Backend;

// StoreStats counts what a store holds.
struct StoreStats {
  uint64_t keys = 0;
  uint64_t uids = 0;
  uint64_t verified_uids = 0;
};

// Access is what a store is opened for. A read-only store writes nothing,
// not even when it is opened, and is never created: get, find, stats and
// known_inputs are all it answers; a write fails.
enum class Access { kReadWrite, kReadOnly };

// kDefaultStoreUrl is where the store is when none is named.
inline constexpr std::string_view kDefaultStoreUrl = "sqlite:keystore.db";

// PutResult says what a put did with one key.
struct PutResult {
  enum class Change {
    kInserted,   // the key was new to the store
    kMerged,     // the stored key gained packets
    kUnchanged,  // the stored key already held everything
    // kRejected: nothing of the key is stored. Either no key of its
    // fingerprint is stored and the key cannot stand alone (a revocation
    // certificate), or the merge with the stored key failed (its union did
    // not read, or would lose a stored part) and the stored key stays as it
    // was: `merge_failed` tells which, `reason` why.
    kRejected,
  };
  Change change = Change::kInserted;
  bool merge_failed = false;
  // record is the key as this put left it: its Fingerprint; its Packet, the
  // stored text, unless rejected; and as its Uids the user IDs new to the
  // store, each with its fresh token: the only place a token is ever shown.
  PGPkey record;
  size_t dropped_certifications = 0;  // by the size policy
  std::string reason;                 // why a key was rejected
  // refused_subkeys are the subkeys the put took out of the key, each the
  // primary key of another key: the rest of the key is stored.
  struct RefusedSubkey {
    std::string fingerprint;  // uppercase hex
    std::string reason;
  };
  std::vector<RefusedSubkey> refused_subkeys;
};

// VerifyResult says what a token did.
enum class VerifyResult {
  kVerified,         // its user ID is verified now
  kAlreadyVerified,  // it was used before: nothing changed
  kUnknown,          // no user ID has it: nothing changed
};

// Match tells find which user IDs count.
enum class Match { kVerified, kAll };

// kScanPage and kScanText bound a page of Store::scan: keys, and octets of
// their texts past the page's first key.
inline constexpr size_t kScanPage = 1000;
inline constexpr size_t kScanText = size_t{16} << 20;

// kMaxUnreadableKeys is how many keys whose rows do not read Store::check
// reports before it stops reading: a file damaged throughout would
// otherwise give a line for every key.
inline constexpr size_t kMaxUnreadableKeys = 100;

// verified_part gives `row` as find shows it: only its verified user IDs,
// in its records and its text alike; a row without user IDs when none is
// verified. Fails when the stored text cannot be cut.
openpgp::Result<KeyRow> verified_part(const KeyRow& row);

class Store {
 public:
  // open opens the store at `url`: "sqlite:PATH" (created when absent) or a
  // libpq connection URI ("postgresql://..." or "postgres://..."). With
  // Access::kReadOnly nothing is created or written, and a store that is
  // not there, or not of this program's schema version, fails to open.
  // Fails with kInvalidArgument for a URL of neither form.
  static openpgp::Result<std::unique_ptr<Store>> open(std::string_view url, KeyPolicy policy = {},
                                                      Access access = Access::kReadWrite);

  Store(std::unique_ptr<Backend> backend, KeyPolicy policy);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const KeyPolicy& policy() const { return policy_; }

  // set_merge_threads lets a put merge on up to `threads` threads, the
  // calling one among them (1: on it alone): a merge reads the incoming key
  // and the union again, signatures and all, and on the committing thread
  // alone a load of keys that are all stored would run on one core.
  void set_merge_threads(unsigned threads) { merge_threads_ = threads < 1 ? 1 : threads; }

  // put stores `keys`, made by prepare_key under this store's policy, in one
  // transaction: each is inserted, or merged with the stored key of its
  // fingerprint (and with an earlier one of `keys`), without the subkeys
  // that are the primary key of a stored key or of another of `keys`
  // (PutResult::refused_subkeys). One result per key, in
  // order. Fails only when the database does; then nothing was stored.
  // With `spent`, a put that succeeds leaves there what is left of the keys,
  // for the caller to free where it will (keys made on other threads are
  // dear to free on this one); else the put frees them.
  openpgp::Result<std::vector<PutResult>> put(std::vector<PreparedKey> keys,
                                              std::vector<PreparedKey>* spent = nullptr);

  // known_inputs tells for each digest whether a stored key was last stored
  // from input octets with that digest (and, under a trusting policy, has
  // all its user IDs verified): such a key needs no reading to be stored
  // again. kNoInput is never known.
  openpgp::Result<std::vector<bool>> known_inputs(std::span<const Digest> inputs);

  // get finds the key of a fingerprint (40 or 64 hex digits) or key ID (16),
  // in either case: at most one key. A stored key whose primary it is
  // answers alone (two stored primaries of one key ID answer none). Else a
  // key with a subkey of it: the only such key, or of several the only one
  // whose subkey proved it (KeyHandle::proven); none when none or more than
  // one did. An argument of another form fails with kInvalidArgument.
  openpgp::Result<std::vector<PGPkey>> get(std::string_view fingerprint_or_key_id);

  // find finds keys by the address of a user ID. With Match::kVerified only
  // keys whose user ID with that address is verified, and of each key only
  // its verified user IDs, in its records and in its text alike.
  openpgp::Result<std::vector<PGPkey>> find(std::string_view email, Match match);

  // verify marks the user ID of `token` verified, once.
  openpgp::Result<VerifyResult> verify(std::string_view token);

  // remove removes the key of a primary fingerprint, never a key that holds
  // it as a subkey's; false when none is stored.
  openpgp::Result<bool> remove(std::string_view fingerprint);

  openpgp::Result<StoreStats> stats();

  // scan calls `each` with every stored key, whole (its user IDs with their
  // verification states and token digests, never a token), in the order
  // the keys were first stored, all of one committed state: one read
  // transaction throughout, while others go on writing. Keys are read a
  // page at a time (kScanPage keys, kScanText octets of text), so a scan of
  // any store holds one page. Fails when the database does, or with the
  // first failure of `each`, which ends the scan.
  openpgp::Status scan(const std::function<openpgp::Status(const StoredKey&)>& each);

  // check looks for what is wrong with the store, as one committed state:
  // the database's own check of its file (SQLite's integrity check), the
  // counts against the rows, handles and user IDs that belong to no key,
  // keys without their primary handle, and every stored text read as get
  // serves it, against its row (its fingerprint, handles and user IDs).
  // A key whose rows cannot be read as a key is a finding, and the check
  // goes on with the next (after kMaxUnreadableKeys of them it stops
  // reading, and says so). The texts of a page are read on up to
  // `threads` threads, this one among them; the findings come in the
  // order of the keys whatever the threads. One line for each finding;
  // none for a sound store. Fails only when the database cannot be asked
  // at all.
  openpgp::Result<std::vector<std::string>> check(unsigned threads = 1);

  // The bulk path of a first load. The store's indexes by input digest,
  // address and token digest cost a load most of the pages it writes once
  // they outgrow the cache, and are needed by no put: a load into a store
  // much smaller than its input drops them before it stores (defer_indexes)
  // and builds each by one sort of its rows at its end (build_indexes).
  // While they are absent the store stays consistent and get answers as
  // ever; find and verify fail with a text that says the store is being
  // loaded and what to do when no load is (kUnsupported: nothing is wrong
  // with the store), never "none" for a stored key; known_inputs knows no
  // input; check reports it as a finding. Each is one transaction, so a
  // crash leaves the indexes there or absent, never half built.
  //
  // defer_indexes drops them (none when they are absent already).
  // build_indexes builds those that are absent, sorting on up to `threads`
  // threads where the database can. indexes_deferred tells whether any is
  // absent. Each fails when the database does, and changes nothing then.
  openpgp::Status defer_indexes();
  openpgp::Status build_indexes(unsigned threads = 1);
  openpgp::Result<bool> indexes_deferred();

  // set_write_cache lets this store's connection cache up to `octets` of
  // the database's pages (SQLite's page cache; a server's cache is its
  // own): a load's writer, whose every batch touches index pages all over
  // a large store. Fails when the database does; the cache then stays.
  openpgp::Status set_write_cache(size_t octets);

  // backup copies the store, as one committed state while it is in use,
  // into the empty file `copy`, which then passes the database's integrity
  // check; `target` is the path the copy is to take, which may not be the
  // store's own. Fails with kUnsupported on PostgreSQL, whose text names
  // pg_dump.
  openpgp::Status backup(const std::string& copy, const std::string& target);

 private:
  std::unique_ptr<Backend> backend_;
  KeyPolicy policy_;
  unsigned merge_threads_ = 1;
};

}  // namespace storage

#endif  // STORE_STORE_H_
