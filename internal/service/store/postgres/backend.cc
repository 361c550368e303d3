// The store in PostgreSQL, through libpq.
//
// Every statement that carries data is prepared once per connection and run
// with its parameters bound; octets (fingerprints, user IDs, addresses,
// digests) travel as bytea in binary form, and results come back in binary
// form: a user ID may hold any octet, NUL and invalid UTF-8 included, and
// must come back as it went in. The only SQL sent as text is the program's
// own (the schema, COPY, transaction control).
//
// Transactions. A write transaction takes, first of all, a transaction-level
// advisory lock that every writer of this program takes: one writer at a time
// per database, whichever process or machine it runs on. The store reads
// before it writes (a put reads the stored key it merges into; a verify finds
// the user ID of a token, then marks it), so a second writer must wait before
// its read, not only before its write: row locks cannot lock a key that is
// not stored yet, and no index keeps a fingerprint one key's, so two loads
// of one new key would both insert it, and the store would hold it twice.
// Writers stay READ COMMITTED, so that each statement after the lock sees all
// that was committed before it was granted. Readers take no lock: a read is
// REPEATABLE READ, READ ONLY, one snapshot throughout, which a hot-standby
// replica serves as well.
#include "internal/service/store/postgres/backend.h"

#include <libpq-fe.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/openpgp/key.h"
#include "internal/service/storage/hex.h"
#include "internal/service/store/postgres/connection.h"
#include "internal/service/store/postgres/libpq.h"
#include "internal/service/store/postgres/schema.h"
#include "internal/service/store/postgres/verification.h"

namespace storage::postgres {
namespace {

using openpgp::Bytes;
using openpgp::ByteSpan;
using openpgp::Error;
using openpgp::ErrorKind;
using openpgp::Result;
using openpgp::Status;

// kCopyFrom is the smallest batch that insert_keys sends through COPY: a
// batch of a few keys (a single upload) costs fewer round trips as plain
// INSERTs than as three COPYs.
constexpr size_t kCopyFrom = 8;

Error damaged(std::string_view table, int64_t key) {
  return Error::io("postgresql: a damaged row in " + std::string(table) + " (key " +
                   std::to_string(key) + ")");
}

bool fits_int(size_t value) { return value <= static_cast<size_t>(INT_MAX); }

// primaries gives the parameters of PRIMARIES_OF: the key IDs of
// `fingerprints` and the fingerprints, each an array. A fingerprint of
// another size names no key, and is left out.
Params primaries(std::span<const Bytes> fingerprints) {
  std::vector<std::string> key_ids, whole;
  for (const Bytes& fingerprint : fingerprints) {
    const ByteSpan key_id = openpgp::key_id_of_fingerprint(fingerprint);
    if (key_id.empty()) continue;
    key_ids.push_back(binary_octets(key_id));
    whole.push_back(binary_octets(fingerprint));
  }
  Params params;
  params.array(kByteaOid, key_ids).array(kByteaOid, whole);
  return params;
}

class PostgresBackend final : public Backend {
 public:
  PostgresBackend(std::string uri, Access access) : uri_(std::move(uri)), access_(access) {}

  Status open() {
    conn_.reset(PQconnectdb(uri_.c_str()));
    if (!conn_) return Error::internal("postgresql: out of memory");
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      return pg_error("cannot connect", PQerrorMessage(conn_.get()));
    }
    PQsetNoticeProcessor(conn_.get(), drop_notice, nullptr);
    if (Status s = access_ == Access::kReadOnly ? check_schema() : ensure_schema(); !s) return s;
    return start_session();
  }

  Status begin_write() override {
    if (access_ == Access::kReadOnly) {
      return Error{ErrorKind::kInvalidArgument, "postgresql: the store is open for reading only"};
    }
    if (Status s = reconnect_if_lost(); !s) return s;
    // Writes leave the plan to the server (see start_session).
    if (Status s = command("BEGIN ISOLATION LEVEL READ COMMITTED;"
                           " SET LOCAL plan_cache_mode = auto");
        !s) {
      return s;
    }
    counts_ = {};
    if (Result<PgResult> r = exec_text(kWriterLockSql, PGRES_TUPLES_OK); !r) {
      rollback();
      return r.error();
    }
    writing_ = true;
    return Status::success();
  }

  Status begin_read() override {
    if (Status s = reconnect_if_lost(); !s) return s;
    return command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }

  Status begin_lookup() override {
    if (Status s = reconnect_if_lost(); !s) return s;
    lookup_ = Lookup::kOpen;
    return Status::success();
  }

  Status commit() override {
    if (lookup_ != Lookup::kNone) {
      lookup_ = Lookup::kNone;
      return Status::success();
    }
    if (counts_.keys != 0 || counts_.uids != 0 || counts_.verified != 0) {
      Params params;
      params.int8(counts_.keys).int8(counts_.uids).int8(counts_.verified);
      counts_ = {};
      Result<PgResult> counted = exec(kAddCounts, params, PGRES_COMMAND_OK);
      if (!counted) return counted.error();
      if (std::string_view(PQcmdTuples(counted->get())) != "1") {
        return Error::io("postgresql: the store has no counts row");
      }
    }
    writing_ = false;
    absent_.clear();
    Result<PgResult> r = exec_text("COMMIT", PGRES_COMMAND_OK);
    if (!r) return r.error();
    // A transaction in which a statement failed answers COMMIT with
    // ROLLBACK, and a result that is not an error.
    if (std::string_view(PQcmdStatus(r->get())) != "COMMIT") {
      return Error::io("postgresql: the transaction was rolled back");
    }
    return Status::success();
  }

  void rollback() override {
    lookup_ = Lookup::kNone;
    counts_ = {};
    writing_ = false;
    absent_.clear();
    // A connection that died took its transaction with it.
    if (PQstatus(conn_.get()) != CONNECTION_OK || broken_) return;
    if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
    PgResult(PQexec(conn_.get(), "ROLLBACK"));
  }

  Status defer_indexes() override {
    if (!writing_) return Error::invalid_argument("postgresql: indexes deferred outside a write");
    return command(kDropDeferredIndexesSql);
  }

  Status build_indexes(unsigned threads) override {
    if (!writing_) return Error::invalid_argument("postgresql: indexes built outside a write");
    // A B-tree build sorts in maintenance_work_mem, on parallel workers
    // besides the server process; a hash index's build sorts its tuples
    // by bucket when the index outgrows shared buffers. The settings are
    // the transaction's alone.
    const unsigned workers = std::min(threads > 0 ? threads - 1 : 0, 7u);
    if (Status s = command("SET LOCAL maintenance_work_mem = '256MB';"
                           " SET LOCAL max_parallel_maintenance_workers = " +
                           std::to_string(workers));
        !s) {
      return s;
    }
    for (const char* sql : kBuildDeferredIndexesSql) {
      if (Status s = command(sql); !s) return s;
    }
    return Status::success();
  }

  Result<bool> indexes_deferred() override {
    Result<PgResult> r = exec_text(kIndexesDeferredSql, PGRES_TUPLES_OK);
    if (!r) return r.error();
    // A text result: "t" or "f".
    if (PQntuples(r->get()) != 1 || PQgetisnull(r->get(), 0, 0)) return damaged("pg_class", -1);
    return std::string_view(PQgetvalue(r->get(), 0, 0)) == "t";
  }

  Result<std::vector<StoredKey>> keys_by_fingerprint(std::span<const Bytes> fingerprints) override {
    Result<std::vector<StoredKey>> keys = read_keys(kKeysByFingerprints, primaries(fingerprints));
    if (keys && writing_) absent_.note(fingerprints, *keys);
    return keys;
  }

  Status insert_keys(std::span<const KeyRow* const> rows) override {
    if (rows.empty()) return Status::success();
    if (!fits_int(rows.size())) return Error::invalid_argument("insert_keys: too many keys");
    // The check that no key is stored twice, once for the batch, for the
    // keys the transaction did not find absent already (AbsentKeys).
    std::vector<Bytes> fingerprints;
    for (const KeyRow* row : rows) {
      if (Status s = check_row(*row); !s) return s;
      const Bytes& primary = row->handles.front().fingerprint;
      if (!absent_.take(primary)) fingerprints.push_back(primary);
    }
    if (!fingerprints.empty()) {
      Result<PgResult> stored = exec(kStoredFingerprints, primaries(fingerprints), PGRES_TUPLES_OK);
      if (!stored) return stored.error();
      int64_t count = -1;
      if (PQntuples(stored->get()) != 1 || !Row(stored->get(), 0).int8(0, count)) {
        return damaged("handles", -1);
      }
      if (count != 0) return Error::invalid_argument("insert_keys: a key that is stored already");
    }

    if (rows.size() < kCopyFrom) {
      for (const KeyRow* row : rows) {
        if (Status s = insert_key(*row); !s) return s;
      }
    } else if (Status s = copy_keys(rows); !s) {
      return s;
    }
    counts_.keys += static_cast<int64_t>(rows.size());
    for (const KeyRow* row : rows) count_uids(*row);
    return Status::success();
  }

  Status replace_key(int64_t id, const KeyRow& row) override {
    if (Status s = check_row(row); !s) return s;
    (void)absent_.take(row.handles.front().fingerprint);
    Params key;
    key.int8(id).text(row.packet).octets(row.input);
    Result<PgResult> updated = exec(kUpdateKey, key, PGRES_COMMAND_OK);
    if (!updated) return updated.error();
    if (std::string_view(PQcmdTuples(updated->get())) != "1") {
      return Error::io("postgresql: no stored key " + std::to_string(id) + " to replace");
    }
    Params of_key;
    of_key.int8(id);
    if (Result<PgResult> r = exec(kDeleteHandles, of_key, PGRES_COMMAND_OK); !r) return r.error();
    Result<PgResult> gone = exec(kDeleteUids, of_key, PGRES_TUPLES_OK);
    if (!gone) return gone.error();
    int64_t uids = 0, verified = 0;
    const Row counted(gone->get(), 0);
    if (PQntuples(gone->get()) != 1 || !counted.int8(0, uids) || !counted.int8(1, verified)) {
      return damaged("uids", id);
    }
    if (Status s = insert_parts(id, row); !s) return s;
    counts_.uids -= uids;
    counts_.verified -= verified;
    count_uids(row);
    return Status::success();
  }

  // replace_keys, for a batch, takes the stored keys out whole in one
  // statement and copies the new rows in under the same ids, as a batch of
  // new keys goes in: row by row, each key cost eight round trips.
  Status replace_keys(std::span<const Replacement> replacements) override {
    if (replacements.size() < kCopyFrom) return Backend::replace_keys(replacements);
    if (!fits_int(replacements.size())) {
      return Error::invalid_argument("replace_keys: too many keys");
    }
    std::vector<const KeyRow*> rows;
    std::vector<int64_t> ids;
    std::vector<std::string> id_elements;
    rows.reserve(replacements.size());
    ids.reserve(replacements.size());
    id_elements.reserve(replacements.size());
    for (const Replacement& r : replacements) {
      if (Status s = check_row(*r.row); !s) return s;
      (void)absent_.take(r.row->handles.front().fingerprint);
      rows.push_back(r.row);
      ids.push_back(r.id);
      put_be(id_elements.emplace_back(), static_cast<uint64_t>(r.id), 8);
    }
    Params params;
    params.array(kInt8Oid, id_elements);
    Result<Gone> gone = delete_keys(kDeleteKeysWhole, params);
    if (!gone) return gone.error();
    if (gone->keys != static_cast<int64_t>(rows.size())) {
      return Error::io("postgresql: " + std::to_string(gone->keys) + " of " +
                       std::to_string(rows.size()) + " keys to replace are stored");
    }
    if (Status s = copy_rows(rows, ids); !s) return s;
    counts_.uids -= gone->uids;
    counts_.verified -= gone->verified;
    for (const KeyRow* row : rows) count_uids(*row);
    return Status::success();
  }

  Status set_input(int64_t id, const Digest& input) override {
    Params params;
    params.int8(id).octets(input);
    Result<PgResult> r = exec(kSetInput, params, PGRES_COMMAND_OK);
    if (!r) return r.error();
    return Status::success();
  }

  Result<std::vector<bool>> known_inputs(std::span<const Digest> inputs,
                                         bool all_verified) override {
    std::vector<std::string> elements;
    elements.reserve(inputs.size());
    for (const Digest& input : inputs) elements.push_back(binary_octets(input));
    Params params;
    params.array(kByteaOid, elements);
    Result<PgResult> r =
        exec(all_verified ? kKnownVerifiedInputs : kKnownInputs, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    std::unordered_set<std::string> known;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      std::string input;
      if (!Row(r->get(), i).octets(0, input)) return damaged("keys", -1);
      known.insert(std::move(input));
    }
    std::vector<bool> answers;
    answers.reserve(inputs.size());
    for (const std::string& e : elements) answers.push_back(known.contains(e));
    return answers;
  }

  Result<std::vector<StoredKey>> find_keys(By by, ByteSpan value) override {
    if (by != By::kEmailKey) return Error::invalid_argument("find_keys: by address only");
    Params params;
    params.octets(value);
    for (bool again = false;; again = true) {
      Result<std::vector<StoredKey>> keys = read_keys(kKeysByEmailKey, params);
      if (!keys || !keys->empty()) return keys;
      if (Result<bool> retry = after_miss(again); !retry || !*retry) {
        if (!retry) return retry.error();
        return keys;
      }
    }
  }

  Result<Claimants> claimants(By by, ByteSpan value) override {
    Params params;
    Statement statement = kClaimantsByKeyId;
    if (by == By::kFingerprint) {
      const ByteSpan key_id = openpgp::key_id_of_fingerprint(value);
      if (key_id.empty()) return Error::invalid_argument("claimants: not a fingerprint's size");
      params.octets(key_id).octets(value);
      statement = kClaimantsByFingerprint;
    } else if (by == By::kKeyId) {
      params.octets(value);
    } else {
      return Error::invalid_argument("claimants: of a fingerprint or key ID only");
    }
    Result<PgResult> r = exec(statement, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    Claimants found;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      const Row row(r->get(), i);
      int32_t kind = -1;
      int64_t key = -1;
      if (!row.int4(0, kind) || !row.int8(1, key) || kind < 0 || kind > 2) {
        return damaged("handles", key);
      }
      (kind == 0 ? found.primaries : kind == 1 ? found.subkeys : found.proven).push_back(key);
    }
    return found;
  }

  Result<std::vector<StoredKey>> keys_by_id(std::span<const int64_t> ids) override {
    std::vector<std::string> elements;
    elements.reserve(ids.size());
    for (const int64_t id : ids) put_be(elements.emplace_back(), static_cast<uint64_t>(id), 8);
    Params params;
    params.array(kInt8Oid, elements);
    Result<std::vector<StoredKey>> keys = read_keys(kKeysByIds, params);
    if (!keys) return keys.error();
    // READ_KEYS reads in the order of the ids; the caller's order is kept.
    std::vector<StoredKey> ordered;
    ordered.reserve(keys->size());
    for (const int64_t id : ids) {
      for (StoredKey& key : *keys) {
        if (key.id == id && !key.row.handles.empty()) ordered.push_back(std::move(key));
      }
    }
    return ordered;
  }

  Result<std::optional<TokenMatch>> uid_by_token(const Digest& digest) override {
    Params params;
    params.octets(digest);
    Result<PgResult> r = exec(kUidByToken, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    if (PQntuples(r->get()) == 0) {
      Result<bool> retry = after_miss(false);
      if (!retry) return retry.error();
      if (!*retry) return std::optional<TokenMatch>();
      r = exec(kUidByToken, params, PGRES_TUPLES_OK);
      if (!r) return r.error();
      if (PQntuples(r->get()) == 0) {
        if (Result<bool> again = after_miss(true); !again) return again.error();
        return std::optional<TokenMatch>();
      }
    }
    const Row row(r->get(), 0);
    TokenMatch match;
    int32_t position = 0;
    if (!row.int8(0, match.key) || !row.int4(1, position) || position < 0 ||
        !row.boolean(2, match.verified) || !row.fixed(3, match.token_digest)) {
      return damaged("uids", match.key);
    }
    match.position = static_cast<size_t>(position);
    return std::optional<TokenMatch>(match);
  }

  Status set_verified(int64_t key, size_t position) override {
    if (!fits_int(position)) return Error::invalid_argument("set_verified: no such user ID");
    Params params;
    params.int8(key).int4(static_cast<int32_t>(position));
    Result<PgResult> r = exec(kSetVerified, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    int64_t found = 0, verified = 0;
    const Row row(r->get(), 0);
    if (PQntuples(r->get()) != 1 || !row.int8(0, found) || !row.int8(1, verified)) {
      return damaged("uids", key);
    }
    if (found != 1) {
      return Error::io("postgresql: no user ID " + std::to_string(position) + " of key " +
                       std::to_string(key));
    }
    counts_.verified += verified;
    return Status::success();
  }

  Result<bool> remove_key(ByteSpan fingerprint) override {
    const Bytes whole(fingerprint.begin(), fingerprint.end());
    Result<Gone> gone = delete_keys(kRemoveKey, primaries(std::span(&whole, 1)));
    if (!gone) return gone.error();
    counts_.keys -= gone->keys;
    counts_.uids -= gone->uids;
    counts_.verified -= gone->verified;
    return gone->keys > 0;
  }

  Result<StoreStats> stats() override {
    Params none;
    Result<PgResult> r = exec(kStats, none, PGRES_TUPLES_OK);
    if (!r) return r.error();
    int64_t keys = 0, uids = 0, verified = 0;
    const Row row(r->get(), 0);
    if (PQntuples(r->get()) != 1 || !row.int8(0, keys) || !row.int8(1, uids) ||
        !row.int8(2, verified) || keys < 0 || uids < 0 || verified < 0) {
      return damaged("counts", -1);
    }
    StoreStats stats;
    stats.keys = static_cast<uint64_t>(keys);
    stats.uids = static_cast<uint64_t>(uids);
    stats.verified_uids = static_cast<uint64_t>(verified);
    return stats;
  }

  Result<std::vector<StoredKey>> scan_keys(int64_t after, size_t limit, size_t max_text) override {
    Params params;
    params.int8(after)
        .int8(static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)))
        .int8(static_cast<int64_t>(std::min<size_t>(max_text, INT64_MAX)));
    return read_keys(kScanKeys, params);
  }

  Result<std::vector<int64_t>> key_ids(int64_t after, size_t limit) override {
    Params params;
    params.int8(after).int8(static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
    Result<PgResult> r = exec(kKeyIds, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    std::vector<int64_t> ids(static_cast<size_t>(PQntuples(r->get())));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!Row(r->get(), static_cast<int>(i)).int8(0, ids[i])) return damaged("keys", -1);
    }
    return ids;
  }

  // check_rows: PostgreSQL checks its own pages as it reads them (and
  // amcheck, an extension, is the operator's); here only the store's rules.
  Result<std::vector<std::string>> check_rows() override {
    RowFigures figures;
    Params none;
    {
      Result<PgResult> r = exec(kCheckCounts, none, PGRES_TUPLES_OK);
      if (!r) return r.error();
      const Row row(r->get(), 0);
      if (PQntuples(r->get()) != 1) return damaged("counts", -1);
      for (int i = 0; i < 3; ++i) {
        if (!row.int8(i, figures.counted[i]) || !row.int8(4 + i, figures.actual[i])) {
          return damaged("counts", -1);
        }
      }
      if (!row.int8(3, figures.counts_rows)) return damaged("counts", -1);
    }
    const auto pair = [&](Statement statement, int64_t& count, int64_t& key) -> Status {
      Result<PgResult> r = exec(statement, none, PGRES_TUPLES_OK);
      if (!r) return r.error();
      const Row row(r->get(), 0);
      if (PQntuples(r->get()) != 1 || !row.int8(0, count) || !row.int8(1, key)) {
        return damaged("keys", -1);
      }
      return Status::success();
    };
    if (Status s = pair(kOrphanHandles, figures.orphan_handles, figures.orphan_handles_key); !s) {
      return s.error();
    }
    if (Status s = pair(kOrphanUids, figures.orphan_uids, figures.orphan_uids_key); !s) {
      return s.error();
    }
    if (Status s =
            pair(kKeysWithoutPrimary, figures.without_primary, figures.without_primary_key);
        !s) {
      return s.error();
    }
    return row_findings(figures, "postgresql");
  }

  Status backup(const std::string&, const std::string&) override {
    return Error{ErrorKind::kUnsupported,
                 "postgresql: keystore backup is for a store on SQLite; back up a PostgreSQL "
                 "store with pg_dump (pg_dump -Fc DBNAME > FILE, restored by pg_restore)"};
  }

  Result<std::vector<Bytes>> verified_keys(std::span<const openpgp::KeyId> key_ids) override {
    std::vector<std::string> elements;
    elements.reserve(key_ids.size());
    for (const openpgp::KeyId& key_id : key_ids) elements.push_back(binary_octets(key_id));
    Params params;
    params.array(kByteaOid, elements);
    Result<PgResult> r = exec(kVerifiedKeys, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    std::vector<Bytes> fingerprints;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      std::string fingerprint;
      if (!Row(r->get(), i).octets(0, fingerprint)) return damaged("handles", -1);
      fingerprints.emplace_back(fingerprint.begin(), fingerprint.end());
    }
    return fingerprints;
  }

 private:
  // ensure_schema creates the schema in a database without it, or upgrades
  // an older one, under the writers' lock, so that servers started together
  // do it once; a store that is current is only read, as a replica's must be.
  Status ensure_schema() {
    Result<int> version = schema_version();
    if (!version) return version.error();
    if (*version == kSchemaVersion) return Status::success();
    if (*version > kSchemaVersion) return newer_schema(*version);

    if (Status s = command("BEGIN ISOLATION LEVEL READ COMMITTED"); !s) return s;
    Status done = [&]() -> Status {
      if (Result<PgResult> r = exec_text(kWriterLockSql, PGRES_TUPLES_OK); !r) return r.error();
      Result<int> locked_version = schema_version();
      if (!locked_version) return locked_version.error();
      if (*locked_version > kSchemaVersion) return newer_schema(*locked_version);
      for (int v = *locked_version; v < kSchemaVersion; ++v) {
        if (Status s = command(schema_step(v)); !s) return s;
        if (v == kFillAddressesAfter) {
          if (Status s = fill_addresses(); !s) return s;
        }
      }
      return command("COMMIT");
    }();
    if (!done) PgResult(PQexec(conn_.get(), "ROLLBACK"));
    return done;
  }

  // fill_addresses gives the stored user IDs without an address the one
  // store_address finds in them, a page at a time, in the transaction of
  // the schema's upgrade.
  Status fill_addresses() {
    int64_t key = INT64_MIN;
    int32_t position = INT32_MIN;
    for (;;) {
      Params page;
      page.int8(key).int4(position).int4(static_cast<int32_t>(kMaxBareAddressUid)).int4(kFillPage);
      Result<PgResult> r = exec_params(kUidsWithoutAddressSql, page, PGRES_TUPLES_OK);
      if (!r) return r.error();
      const int rows = PQntuples(r->get());
      std::vector<std::string> keys, positions, addresses;
      std::string name;
      for (int i = 0; i < rows; ++i) {
        const Row row(r->get(), i);
        if (!row.int8(0, key) || !row.int4(1, position) || !row.octets(2, name)) {
          return damaged("uids", key);
        }
        std::string address = email_key(store_address(name));
        if (address.empty()) continue;
        put_be(keys.emplace_back(), static_cast<uint64_t>(key), 8);
        put_be(positions.emplace_back(), static_cast<uint64_t>(int64_t{position}), 8);
        addresses.push_back(std::move(address));
      }
      r->reset();
      if (!addresses.empty()) {
        Params set;
        set.array(kInt8Oid, keys).array(kInt8Oid, positions).array(kByteaOid, addresses);
        if (Result<PgResult> done = exec_params(kSetAddressesSql, set, PGRES_COMMAND_OK); !done) {
          return done.error();
        }
      }
      if (rows < kFillPage) return Status::success();
    }
  }

  // check_schema refuses, for a read-only store, a database that holds no
  // store of this program's schema version.
  Status check_schema() {
    Result<int> version = schema_version();
    if (!version) return version.error();
    if (*version > kSchemaVersion) return newer_schema(*version);
    if (*version == 0) {
      return Error{ErrorKind::kInvalidArgument, "postgresql: the database holds no key store"};
    }
    if (*version < kSchemaVersion) {
      return Error{ErrorKind::kUnsupported,
                   "postgresql: the store's schema is version " + std::to_string(*version) +
                       ", older than this program's " + std::to_string(kSchemaVersion) +
                       ": a command that writes (load, add, verify, remove) upgrades it"};
    }
    return Status::success();
  }

  Error newer_schema(int version) const {
    return Error{ErrorKind::kUnsupported,
                 "postgresql: the store's schema is version " + std::to_string(version) +
                     ", newer than this program's " + std::to_string(kSchemaVersion) +
                     ": use a newer program"};
  }

  // schema_version reads the store's schema version: 0 when it has none.
  Result<int> schema_version() {
    // The catalog is read as a table, in the statement's own snapshot: a
    // name looked up through the server's catalog cache (to_regclass) may
    // still miss a table that another server created while this one waited
    // for the writers' lock, for taking that lock does not refresh the cache.
    // Both questions in one statement, of one snapshot: asked one after
    // the other, a store created between them would look like another
    // program's tables.
    Result<PgResult> table = exec_text(
        "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n"
        " ON n.oid = c.relnamespace WHERE c.relname = 'schema_version'"
        " AND n.nspname = current_schema()),"
        " EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n"
        " ON n.oid = c.relnamespace WHERE c.relname IN ('keys', 'handles', 'uids', 'counts')"
        " AND n.nspname = current_schema())",
        PGRES_TUPLES_OK);
    if (!table) return table.error();
    if (std::string_view(PQgetvalue(table->get(), 0, 0)) != "t") {
      // A database of another program's is never taken for a new store.
      if (std::string_view(PQgetvalue(table->get(), 0, 1)) == "t") {
        return Error{ErrorKind::kInvalidArgument,
                     "postgresql: the database holds a table named keys, handles, uids or counts"
                     " but is not a key store (it has no schema_version)"};
      }
      return 0;
    }
    Result<PgResult> r = exec_text("SELECT version FROM schema_version", PGRES_TUPLES_OK);
    if (!r) return r.error();
    if (PQntuples(r->get()) != 1) {
      return Error::io("postgresql: schema_version holds " + std::to_string(PQntuples(r->get())) +
                       " rows, not one");
    }
    const char* text = PQgetvalue(r->get(), 0, 0);
    char* end = nullptr;
    const long version = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || version < 0 || version > INT_MAX) {
      return Error::io("postgresql: schema_version holds " + std::string(text));
    }
    return static_cast<int>(version);
  }

  // start_session readies a new connection: its prepared statements, in
  // one round trip, for one by one they took a good part of the time a
  // connection takes to open, and a re-load opens two of them before it
  // starts.
  //
  // A read looks up single values, whose plan is the same whatever the
  // value, so it takes the prepared statement's generic plan: left to
  // choose, the server planned a lookup by fingerprint anew every time, at
  // a cost to every lookup. Writes keep the choice (begin_write), for the
  // plan of a batch's arrays depends on them.
  Status start_session() {
    PQsetNoticeProcessor(conn_.get(), drop_notice, nullptr);
    std::string script = "SET plan_cache_mode = force_generic_plan;\n";
    for (int i = 0; i < kStatementCount; ++i) {
      const Statement statement = static_cast<Statement>(i);
      script.append("PREPARE ")
          .append(statement_name(statement))
          .append(" AS ")
          .append(statement_sql(statement))
          .append(";\n");
    }
    PgResult r(PQexec(conn_.get(), script.c_str()));
    return check(r, PGRES_COMMAND_OK, "PREPARE");
  }

  // reconnect_if_lost opens the connection again when the last one died
  // (a restarted server, a dropped network): what the operation that saw
  // it die was doing was rolled back by the server, and reported.
  Status reconnect_if_lost() {
    if (PQstatus(conn_.get()) == CONNECTION_OK && !broken_) return Status::success();
    broken_ = false;
    PQreset(conn_.get());
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      return pg_error("connection lost", PQerrorMessage(conn_.get()));
    }
    return start_session();
  }

  Status check(const PgResult& r, ExecStatusType wanted, std::string_view what) {
    return check_result(conn_.get(), r, wanted, what);
  }

  Status command(std::string_view sql) {
    Result<PgResult> r = exec_text(sql, PGRES_COMMAND_OK);
    if (!r) return r.error();
    return Status::success();
  }

  // exec_text runs SQL text of this file's own, with no data in it.
  Result<PgResult> exec_text(std::string_view sql, ExecStatusType wanted) {
    PgResult r(PQexec(conn_.get(), std::string(sql).c_str()));
    if (Status s = check(r, wanted, first_word(sql)); !s) {
      return s.error();
    }
    return r;
  }

  // exec_params runs SQL text of this file's own with `params`, as the
  // connection's unnamed statement: for what runs only in the schema's
  // upgrade, which the session's statements do not hold.
  Result<PgResult> exec_params(const char* sql, const Params& params, ExecStatusType wanted) {
    return run_unnamed(conn_.get(), sql, params, wanted);
  }

  Result<PgResult> exec(Statement statement, const Params& params, ExecStatusType wanted) {
    if (lookup_ == Lookup::kUsed) {
      return Error::internal("postgresql: a lookup of more than one statement");
    }
    if (lookup_ == Lookup::kOpen) lookup_ = Lookup::kUsed;
    if (params.too_long()) {
      return Error::invalid_argument(std::string(statement_name(statement)) +
                                     ": a value beyond 2 GiB");
    }
    PgResult r(PQexecPrepared(conn_.get(), statement_name(statement), params.count(),
                              params.values(), params.lengths(), params.formats(), 1));
    if (Status s = check(r, wanted, statement_name(statement)); !s) return s.error();
    return r;
  }

  // after_miss follows a statement that needs a deferred index (PRESENT,
  // schema.cc) and found nothing: it fails with indexes_deferred_error
  // while the indexes are deferred, for the statement then read no row.
  // Else the indexes are there, and may have been built since the
  // statement ran: true when it is to run once more (not `again` already),
  // which a lookup of its own is let do.
  Result<bool> after_miss(bool again) {
    Result<bool> deferred = indexes_deferred();
    if (!deferred) return deferred.error();
    if (*deferred) return indexes_deferred_error("postgresql");
    if (again) return false;
    if (lookup_ == Lookup::kUsed) lookup_ = Lookup::kOpen;
    return true;
  }

  // read_keys gives the keys that `statement`, a READ_KEYS statement, reads.
  Result<std::vector<StoredKey>> read_keys(Statement statement, const Params& params) {
    Result<PgResult> r = exec(statement, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    std::vector<StoredKey> keys;
    const auto check_handles = [&]() -> Status {
      if (!keys.empty() && keys.back().row.handles.empty()) {
        return damaged("handles", keys.back().id);
      }
      return Status::success();
    };
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      const Row row(r->get(), i);
      int32_t kind = -1, position = -1;
      int64_t id = -1;
      if (!row.int4(0, kind) || !row.int8(1, id) || !row.int4(2, position)) {
        return damaged("keys", id);
      }
      if (kind == 0) {
        if (Status s = check_handles(); !s) return s.error();
        StoredKey& key = keys.emplace_back();
        key.id = id;
        if (!row.fixed(3, key.row.input) || !row.octets(8, key.row.packet)) {
          return damaged("keys", id);
        }
        continue;
      }
      // The key's own row comes first, and its parts in order of position.
      if (keys.empty() || keys.back().id != id) return damaged(kind == 1 ? "handles" : "uids", id);
      KeyRow& key = keys.back().row;
      if (kind == 1) {
        KeyHandle& handle = key.handles.emplace_back();
        if (position != static_cast<int32_t>(key.handles.size() - 1) ||
            !row.octets(3, handle.fingerprint) ||
            (handle.fingerprint.size() != 20 && handle.fingerprint.size() != 32) ||
            !row.fixed(4, handle.key_id) || !row.boolean(7, handle.proven)) {
          return damaged("handles", id);
        }
        continue;
      }
      UidRow& uid = key.uids.emplace_back();
      if (kind != 2 || position != static_cast<int32_t>(key.uids.size() - 1) ||
          !row.octets(3, uid.name) || !row.octets(4, uid.email) || !row.octets(5, uid.email_key) ||
          !row.fixed(6, uid.token_digest) || !row.boolean(7, uid.verified)) {
        return damaged("uids", id);
      }
    }
    if (Status s = check_handles(); !s) return s.error();
    for (StoredKey& key : keys) {
      key.row.fingerprint = fingerprint_text(key.row.handles.front().fingerprint);
    }
    return keys;
  }

  // check_row refuses a row this backend could not store whole, or whose
  // handles would not be found by their fingerprints.
  static Status check_row(const KeyRow& row) {
    if (row.handles.empty()) return Error::invalid_argument("postgresql: a key without handles");
    if (!fits_int(row.packet.size()) || !fits_int(row.handles.size()) ||
        !fits_int(row.uids.size())) {
      return Error::invalid_argument("postgresql: a key beyond 2 GiB");
    }
    for (const KeyHandle& handle : row.handles) {
      const ByteSpan derived = openpgp::key_id_of_fingerprint(handle.fingerprint);
      if (derived.size() != handle.key_id.size() ||
          !std::equal(derived.begin(), derived.end(), handle.key_id.begin())) {
        return Error::invalid_argument(
            "postgresql: a key handle whose key ID is not its fingerprint's");
      }
    }
    for (const UidRow& uid : row.uids) {
      if (!fits_int(uid.name.size())) {
        return Error::invalid_argument("postgresql: a user ID beyond 2 GiB");
      }
    }
    return Status::success();
  }

  // count_uids adds the user IDs of `row` to the counts.
  void count_uids(const KeyRow& row) {
    counts_.uids += static_cast<int64_t>(row.uids.size());
    for (const UidRow& uid : row.uids) counts_.verified += uid.verified ? 1 : 0;
  }

  // insert_key inserts one key with plain prepared statements, a row each.
  Status insert_key(const KeyRow& row) {
    Params key;
    key.octets(row.input).text(row.packet);
    Result<PgResult> r = exec(kInsertKey, key, PGRES_TUPLES_OK);
    if (!r) return r.error();
    int64_t id = 0;
    if (PQntuples(r->get()) != 1 || !Row(r->get(), 0).int8(0, id)) return damaged("keys", -1);
    return insert_parts(id, row);
  }

  // Gone is what a DELETE_KEYS statement took out.
  struct Gone {
    int64_t keys = 0;
    int64_t uids = 0;
    int64_t verified = 0;
  };
  Result<Gone> delete_keys(Statement statement, const Params& params) {
    Result<PgResult> r = exec(statement, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    Gone gone;
    const Row row(r->get(), 0);
    if (PQntuples(r->get()) != 1 || !row.int8(0, gone.keys) || !row.int8(1, gone.uids) ||
        !row.int8(2, gone.verified)) {
      return damaged("keys", -1);
    }
    return gone;
  }

  // insert_parts inserts the handles and user IDs of key `id`.
  Status insert_parts(int64_t id, const KeyRow& row) {
    for (size_t i = 0; i < row.handles.size(); ++i) {
      Params params;
      params.int8(id)
          .int4(static_cast<int32_t>(i))
          .octets(row.handles[i].fingerprint)
          .octets(row.handles[i].key_id)
          .boolean(row.handles[i].proven && i > 0);
      if (Result<PgResult> r = exec(kInsertHandle, params, PGRES_COMMAND_OK); !r) {
        return r.error();
      }
    }
    for (size_t i = 0; i < row.uids.size(); ++i) {
      const UidRow& uid = row.uids[i];
      Params params;
      params.int8(id)
          .int4(static_cast<int32_t>(i))
          .text(uid.name)
          .text(uid.email)
          .text(uid.email_key)
          .boolean(uid.verified)
          .octets(uid.token_digest);
      if (Result<PgResult> r = exec(kInsertUid, params, PGRES_COMMAND_OK); !r) return r.error();
    }
    return Status::success();
  }

  // copy_keys is the bulk path. Row by row, a batch costs a round trip and
  // an executor start for every key, handle and user ID, and each key's id
  // must come back before its handles can go out. Here the batch's ids are
  // drawn from the sequence in one statement, and the rows, ids and all,
  // stream through one COPY per table straight into the store. The store
  // merges in insert_keys' caller, so a batch holds only new keys, and
  // staging tables would only copy them once more.
  Status copy_keys(std::span<const KeyRow* const> rows) {
    Result<std::vector<int64_t>> ids = reserve_ids(rows.size());
    if (!ids) return ids.error();
    return copy_rows(rows, *ids);
  }

  // copy_rows copies keys in whole, with their handles and user IDs, as
  // the keys of `ids`.
  Status copy_rows(std::span<const KeyRow* const> rows, std::span<const int64_t> ids) {
    size_t handles = 0, uids = 0;
    for (const KeyRow* row : rows) {
      handles += row->handles.size();
      uids += row->uids.size();
    }
    Status copied = copy(kCopyKeysSql, rows.size(), [&](CopyStream& out) {
      for (size_t i = 0; i < rows.size(); ++i) {
        const KeyRow& row = *rows[i];
        out.tuple(3);
        out.int8(ids[i]);
        out.octets(row.input);
        out.text(row.packet);
        if (!out.flush()) return;
      }
    });
    if (!copied) return copied;
    copied = copy(kCopyHandlesSql, handles, [&](CopyStream& out) {
      for (size_t k = 0; k < rows.size(); ++k) {
        const KeyRow* row = rows[k];
        for (size_t i = 0; i < row->handles.size(); ++i) {
          out.tuple(5);
          out.int8(ids[k]);
          out.int4(static_cast<int32_t>(i));
          out.octets(row->handles[i].fingerprint);
          out.octets(row->handles[i].key_id);
          out.boolean(row->handles[i].proven && i > 0);
        }
        if (!out.flush()) return;
      }
    });
    if (!copied) return copied;
    return copy(kCopyUidsSql, uids, [&](CopyStream& out) {
      for (size_t k = 0; k < rows.size(); ++k) {
        const KeyRow* row = rows[k];
        for (size_t i = 0; i < row->uids.size(); ++i) {
          const UidRow& uid = row->uids[i];
          out.tuple(7);
          out.int8(ids[k]);
          out.int4(static_cast<int32_t>(i));
          out.text(uid.name);
          out.text(uid.email);
          out.text(uid.email_key);
          out.boolean(uid.verified);
          out.octets(uid.token_digest);
        }
        if (!out.flush()) return;
      }
    });
  }

  // reserve_ids draws `count` key ids from the keys' sequence, in ascending
  // order, so that a batch's keys keep the order in which they were stored.
  Result<std::vector<int64_t>> reserve_ids(size_t count) {
    Params params;
    params.int8(static_cast<int64_t>(count));
    Result<PgResult> r = exec(kReserveIds, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    int64_t last = 0;
    if (PQntuples(r->get()) != 1 || !Row(r->get(), 0).int8(0, last) ||
        last < static_cast<int64_t>(count)) {
      return damaged("keys_id_seq", -1);
    }
    std::vector<int64_t> ids(count);
    for (size_t i = 0; i < count; ++i) ids[i] = last - static_cast<int64_t>(count - 1 - i);
    return ids;
  }

  // copy runs one COPY ... FROM STDIN, whose rows `write` gives.
  template <typename Write>
  Status copy(std::string_view sql, size_t rows, Write write) {
    Result<PgResult> started = exec_text(sql, PGRES_COPY_IN);
    if (!started) return started.error();
    CopyStream out(conn_.get());
    write(out);
    const bool sent = out.finish();
    // The COPY's own result follows, then nothing; a COPY that could not be
    // ended leaves a connection that can only be given up.
    PgResult r(PQgetResult(conn_.get()));
    if (r && PQresultStatus(r.get()) == PGRES_COPY_IN) {
      broken_ = true;
      return pg_error("COPY", PQerrorMessage(conn_.get()));
    }
    Status s = check(r, PGRES_COMMAND_OK, "COPY");
    while (PgResult next{PQgetResult(conn_.get())}) {
      if (PQresultStatus(next.get()) == PGRES_COPY_IN) {
        broken_ = true;
        break;
      }
    }
    if (!s) return s;
    if (!sent) return pg_error("COPY", PQerrorMessage(conn_.get()));
    if (std::string_view(PQcmdTuples(r.get())) != std::to_string(rows)) {
      return Error::io("postgresql: COPY took " + std::string(PQcmdTuples(r.get())) + " rows of " +
                       std::to_string(rows));
    }
    return Status::success();
  }

  std::string uri_;
  Access access_;
  Conn conn_;
  // counts_ is what the write transaction under way has changed of the
  // counts row, written at its commit: one update per transaction.
  struct Counts {
    int64_t keys = 0;
    int64_t uids = 0;
    int64_t verified = 0;
  } counts_;
  bool broken_ = false;  // the connection is in a state no statement can follow
  // absent_ is what the write transaction under way (writing_) found absent.
  AbsentKeys absent_;
  // A lookup (begin_lookup) runs its one statement in no transaction.
  enum class Lookup { kNone, kOpen, kUsed } lookup_ = Lookup::kNone;
  bool writing_ = false;
  // verification_ runs on conn_, whichever connection it holds.
  std::unique_ptr<VerificationRows> verification_ = verification_rows(conn_);

 public:
  VerificationRows& verification() override { return *verification_; }
};

}  // namespace
}  // namespace storage::postgres

namespace storage {

openpgp::Result<std::unique_ptr<Backend>> open_postgres_backend(const std::string& uri,
                                                                Access access) {
  if (const char* why = libpq_load_failure()) {
    return openpgp::Error::io(std::string("postgresql: cannot load libpq: ") + why);
  }
  auto backend = std::make_unique<postgres::PostgresBackend>(uri, access);
  if (openpgp::Status s = backend->open(); !s) return s.error();
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace storage
