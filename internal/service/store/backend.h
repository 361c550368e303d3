// What a database gives the store: rows of keys, their handles and user IDs
// in transactions. The rules (what a put changes, what a lookup may show)
// are the store's (store.h); a backend only keeps and finds rows, through
// prepared statements, so that no text of a key ever becomes SQL.
//
// A backend creates its schema when the store is new and upgrades an older
// one, under the schema version it records in the store.
//
// A new backend needs: a folder of its own under internal/service/store/,
// whose CMakeLists.txt adds its sources and libraries to the `store`
// library (sqlite/ and postgres/ each hold schema.cc, the schema and its
// statements; connection.h, the handles it runs on; backend.cc, this
// interface); one add_subdirectory line in store/CMakeLists.txt; one line in
// open.cc that gives it its URLs; and one instantiation of the contract
// suite (tests/store/backends/contract.h, as sqlite_test.cc has), which
// every backend passes.
#ifndef STORE_BACKEND_H_
#define STORE_BACKEND_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"
#include "internal/service/store/store.h"
#include "internal/service/store/stored_key.h"
#include "internal/service/store/verification_rows.h"

namespace storage {

// kSchemaVersion is the version of the schema this program writes.
inline constexpr int kSchemaVersion = 4;

// TokenMatch is the user ID a token digest belongs to.
struct TokenMatch {
  int64_t key = 0;      // StoredKey::id
  size_t position = 0;  // index in the key's uids
  bool verified = false;
  Digest token_digest{};
};

class Backend {
 public:
  virtual ~Backend() = default;

  // A write transaction, taken at once (one writer at a time), or a read
  // transaction that sees one committed state throughout. Every operation
  // below runs inside one; rollback is for any failure, and a backend whose
  // connection died rolls back by itself.
  virtual openpgp::Status begin_write() = 0;
  virtual openpgp::Status begin_read() = 0;
  // begin_lookup begins a read of one operation below, which sees one
  // committed state by itself: a backend on a server runs it with no
  // transaction around it, whose BEGIN and COMMIT would be two more round
  // trips, and refuses a second operation in it.
  virtual openpgp::Status begin_lookup() { return begin_read(); }
  virtual openpgp::Status commit() = 0;
  virtual void rollback() = 0;

  // keys_by_fingerprint gives the stored keys whose primary fingerprint is
  // one of `fingerprints`, with their rows whole (uids without tokens).
  virtual openpgp::Result<std::vector<StoredKey>> keys_by_fingerprint(
      std::span<const openpgp::Bytes> fingerprints) = 0;

  // insert_keys stores keys that are not stored yet (no two share a
  // fingerprint). The bulk path: a backend may stage and merge them in one
  // statement.
  virtual openpgp::Status insert_keys(std::span<const KeyRow* const> rows) = 0;

  // replace_key puts `row` in place of stored key `id`: its packet, input,
  // handles and user IDs (the row carries the user IDs' stored state).
  virtual openpgp::Status replace_key(int64_t id, const KeyRow& row) = 0;

  // replace_keys replaces each stored key named as replace_key does, a
  // batch of them at once: a backend on a server may do it in a few
  // statements rather than a few round trips a key.
  struct Replacement {
    int64_t id = 0;
    const KeyRow* row = nullptr;
  };
  virtual openpgp::Status replace_keys(std::span<const Replacement> replacements) {
    for (const Replacement& r : replacements) {
      if (openpgp::Status s = replace_key(r.id, *r.row); !s) return s;
    }
    return openpgp::Status::success();
  }

  // set_input records the digest of the input octets last stored into key `id`.
  virtual openpgp::Status set_input(int64_t id, const Digest& input) = 0;

  // known_inputs tells for each digest whether a stored key was last stored
  // from input octets with that digest; with `all_verified`, only when every
  // user ID of that key is verified as well.
  virtual openpgp::Result<std::vector<bool>> known_inputs(std::span<const Digest> inputs,
                                                          bool all_verified) = 0;

  // The lookups. find_keys gives the keys with a user ID whose email_key is
  // `value` (By::kEmailKey; the others fail with kInvalidArgument), each
  // once, whole, in the order they were first stored.
  enum class By { kFingerprint, kKeyId, kEmailKey };
  virtual openpgp::Result<std::vector<StoredKey>> find_keys(By by, openpgp::ByteSpan value) = 0;

  // Claimants are the ids of the stored keys that hold a fingerprint or key
  // ID (By::kFingerprint or kKeyId), as Store::get judges them: each list
  // holds at most kClaimantLimit ids, in no set order, so that a lookup
  // reads a bounded number of rows however many keys claim a value.
  static constexpr size_t kClaimantLimit = 2;
  struct Claimants {
    std::vector<int64_t> primaries;  // keys whose primary key has it
    std::vector<int64_t> subkeys;    // keys with a subkey that has it
    std::vector<int64_t> proven;     // keys with a proven subkey that has it (KeyHandle::proven)
  };
  virtual openpgp::Result<Claimants> claimants(By by, openpgp::ByteSpan value) = 0;

  // keys_by_id gives the stored keys of `ids` whole (uids without tokens),
  // in the order of `ids`, leaving out those that are gone (removed since
  // claimants named them, in a lookup of its own).
  virtual openpgp::Result<std::vector<StoredKey>> keys_by_id(std::span<const int64_t> ids) = 0;

  // uid_by_token finds the user ID whose token digest is `digest`.
  virtual openpgp::Result<std::optional<TokenMatch>> uid_by_token(const Digest& digest) = 0;
  // set_verified marks user ID `position` of key `key` verified.
  virtual openpgp::Status set_verified(int64_t key, size_t position) = 0;

  // remove_key removes the key with primary fingerprint `fingerprint`, and
  // all that is stored of it; false when there is none.
  virtual openpgp::Result<bool> remove_key(openpgp::ByteSpan fingerprint) = 0;

  virtual openpgp::Result<StoreStats> stats() = 0;

  // scan_keys gives, in the read transaction under way, the stored keys
  // whose id is above `after`, whole (uids with their token digests), in
  // the order of their ids: up to `limit` keys, and past the first only as
  // many as keep their texts within `max_text` octets, so that a scan of
  // the whole store holds one page at a time. Empty once there are no more.
  virtual openpgp::Result<std::vector<StoredKey>> scan_keys(int64_t after, size_t limit,
                                                            size_t max_text) = 0;

  // key_ids gives, in the read transaction under way, the ids of the
  // stored keys above `after`, in order, up to `limit`: what scan_keys
  // would read, without reading it. Fails only when the database does.
  virtual openpgp::Result<std::vector<int64_t>> key_ids(int64_t after, size_t limit) = 0;

  // check_rows looks, in the read transaction under way, for what the rows
  // break of the schema's rules: the database's own check of its file
  // where it has one, the counts row against the rows, handles and user IDs
  // that belong to no key, keys without their primary handle. One line of
  // text for each finding; none for a sound store. Fails only when the
  // database does.
  virtual openpgp::Result<std::vector<std::string>> check_rows() = 0;

  // backup copies the store, as one committed state while others go on
  // writing, into the empty file `copy`, and checks the copy. `target` is
  // the path the copy will take: a backup never takes the store's own file.
  // Fails with kUnsupported on a backend whose database has tools of its
  // own for that, with a text that names them.
  virtual openpgp::Status backup(const std::string& copy, const std::string& target) = 0;

  // verified_keys gives the primary fingerprints of the stored keys whose
  // primary key ID is one of `key_ids` and that have at least one verified
  // user ID, each once, in no set order: the certifiers a flooded key's
  // trim keeps first. The store asks about at most kKeyIdBatch key IDs at
  // a time.
  static constexpr size_t kKeyIdBatch = 1000;
  virtual openpgp::Result<std::vector<openpgp::Bytes>> verified_keys(
      std::span<const openpgp::KeyId> key_ids) = 0;

  // Address verification. verification gives the rows of tokens, limits,
  // addresses' states, blocked keys and secrets (verification_rows.h), in
  // this backend's transactions.
  virtual VerificationRows& verification() = 0;
};

// AbsentKeys is what a write transaction has learnt from
// keys_by_fingerprint: the primary fingerprints it found no key of. No
// index makes a primary fingerprint unique, so insert_keys looks before it
// stores; Store::put has asked about every key it inserts already, in the
// same transaction, and asking again would cost a load a second lookup of
// every key it adds.
class AbsentKeys {
 public:
  // note records those of `asked` that none of `found` has as its own.
  void note(std::span<const openpgp::Bytes> asked, std::span<const StoredKey> found);
  // take tells whether `fingerprint` was found absent, and forgets it: a
  // key once stored is absent no more.
  bool take(openpgp::ByteSpan fingerprint);
  // clear forgets all, at the end of a transaction.
  void clear() { absent_.clear(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> absent_;
};

// RowFigures are what a backend's check_rows counts, the same on every
// database: the counts row against the rows it counts, and the rows that
// break the schema's rules, each with the first key it concerns.
struct RowFigures {
  int64_t counts_rows = 1;                // rows of counts: one
  int64_t counted[3] = {0, 0, 0};         // keys, uids, verified_uids as counts holds them
  int64_t actual[3] = {0, 0, 0};          // and as the tables hold them
  int64_t orphan_handles = 0, orphan_handles_key = 0;  // handles of no key
  int64_t orphan_uids = 0, orphan_uids_key = 0;        // user IDs of no key
  int64_t without_primary = 0, without_primary_key = 0;  // keys without handle 0
};

// row_findings gives a line for each rule `figures` shows broken, after
// `prefix` (the backend's name).
std::vector<std::string> row_findings(const RowFigures& figures, std::string_view prefix);

}  // namespace storage

#endif  // STORE_BACKEND_H_
