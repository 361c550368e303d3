// The store in PostgreSQL, through libpq.
//
// Every statement that carries data is prepared once per connection and run
// with its parameters bound; octets (fingerprints, user IDs, addresses,
// digests) travel as bytea in binary form, and results come back in binary
// form: a user ID may hold any octet, NUL and invalid UTF-8 included, and
// must come back as it went in. The only SQL sent as text is this file's own
// (the schema, COPY, transaction control).
//
// Transactions. A write transaction takes, first of all, a transaction-level
// advisory lock that every writer of this program takes: one writer at a time
// per database, whichever process or machine it runs on. The store reads
// before it writes (a put reads the stored key it merges into; a verify finds
// the user ID of a token, then marks it), so a second writer must wait before
// its read, not only before its write: row locks cannot lock a key that is
// not stored yet, so two loads of one new key would both insert it, and ON
// CONFLICT would then drop the second one's packets rather than merge them.
// Writers stay READ COMMITTED, so that each statement after the lock sees all
// that was committed before it was granted. Readers take no lock: a read is
// REPEATABLE READ, READ ONLY, one snapshot throughout, which a hot-standby
// replica serves as well.
#include "internal/service/store/postgres/backend.h"

#include <libpq-fe.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/service/storage/hex.h"
#include "internal/service/store/postgres/libpq.h"

namespace storage {
namespace {

using openpgp::Bytes;
using openpgp::ByteSpan;
using openpgp::Error;
using openpgp::ErrorKind;
using openpgp::Result;
using openpgp::Status;

// kWriterLock is the advisory lock of the store's writers ("keystore").
constexpr std::string_view kWriterLockSql = "SELECT pg_advisory_xact_lock(7739539464453944933)";

// kCopyFrom is the smallest batch that insert_keys sends through COPY: a
// batch of a few keys (a single upload) costs fewer round trips as plain
// INSERTs than as three COPYs.
constexpr size_t kCopyFrom = 8;

// kCopyChunk is how much COPY data is gathered before it is sent.
constexpr size_t kCopyChunk = size_t{1} << 20;

constexpr unsigned kByteaOid = 17;
constexpr unsigned kInt8Oid = 20;

// kSchemaSteps[v] takes a store at schema version v to version v + 1, and
// records that version; version 0 is a database without the store. Each key
// is one row of keys; its handles (the primary key at position 0, then its
// subkeys) and user IDs are rows by position. Nothing refers to keys by a
// foreign key: the rows of a key are only ever written together, in one
// transaction, and the checks would cost every row of a bulk load.
//
// What a bulk load pays for is the indexes over random values, a page
// visited at random per row: so there are as few as the lookups need, and
// they are hash indexes, for every lookup is by equality and a hash index
// took a row in less than half a B-tree's time (0.55 us against 1.2-1.7 us
// a row, on a table of 380,000 handles). The input digests keep a B-tree:
// a re-load asks for a thousand of them at once, which a B-tree walks in
// one pass, and the re-load of 20,000 keys took 0.09 s so against 0.17 s
// through a hash index. A key's primary
// fingerprint is its handle at position 0, found, as every fingerprint, by
// the key ID it holds (handle_key_id), so keys have no fingerprint of their
// own; the writers' lock and insert_keys' check keep it one key's.
//
// A key's text is stored uncompressed (STORAGE EXTERNAL): base64 barely
// compresses, and compressing every text over 2 KiB took most of the time of
// loading large keys.
//
// counts holds the figures of stats, kept in the transactions that change
// them, so that stats reads one row however large the store.
constexpr std::string_view kSchemaSteps[] = {
    R"sql(
CREATE TABLE schema_version (version integer NOT NULL);
CREATE TABLE keys (
  id bigserial PRIMARY KEY,
  input bytea NOT NULL,
  packet text NOT NULL
);
ALTER TABLE keys ALTER packet SET STORAGE EXTERNAL;
CREATE INDEX keys_input ON keys (input);
CREATE TABLE handles (
  key bigint NOT NULL,
  position integer NOT NULL,
  fingerprint bytea NOT NULL,
  key_id bytea NOT NULL,
  PRIMARY KEY (key, position)
);
CREATE INDEX handles_key_id ON handles USING hash (key_id);
CREATE TABLE uids (
  key bigint NOT NULL,
  position integer NOT NULL,
  name bytea NOT NULL,
  email bytea NOT NULL,
  email_key bytea NOT NULL,
  verified boolean NOT NULL,
  token_digest bytea NOT NULL,
  PRIMARY KEY (key, position)
);
CREATE INDEX uids_email_key ON uids USING hash (email_key) WHERE email_key <> ''::bytea;
CREATE INDEX uids_token_digest ON uids USING hash (token_digest);
CREATE TABLE counts (keys bigint NOT NULL, uids bigint NOT NULL, verified_uids bigint NOT NULL);
INSERT INTO counts VALUES (0, 0, 0);
INSERT INTO schema_version VALUES (1);
)sql",
};
static_assert(std::size(kSchemaSteps) == kSchemaVersion);

constexpr std::string_view kCopyKeysSql =
    "COPY keys (id, input, packet) FROM STDIN (FORMAT binary)";
constexpr std::string_view kCopyHandlesSql =
    "COPY handles (key, position, fingerprint, key_id) FROM STDIN (FORMAT binary)";
constexpr std::string_view kCopyUidsSql =
    "COPY uids (key, position, name, email, email_key, verified, token_digest)"
    " FROM STDIN (FORMAT binary)";

enum Stmt {
  kKeysByFingerprints,
  kKeysByHandleFingerprint,
  kKeysByKeyId,
  kKeysByEmailKey,
  kStoredFingerprints,
  kInsertKey,
  kInsertHandle,
  kInsertUid,
  kUpdateKey,
  kDeleteHandles,
  kDeleteUids,
  kDeleteKeysWhole,
  kSetInput,
  kKnownInputs,
  kKnownVerifiedInputs,
  kUidByToken,
  kSetVerified,
  kRemoveKey,
  kAddCounts,
  kStats,
  kReserveIds,
  kStmtCount,
};

struct StmtText {
  const char* name;
  const char* sql;
};

// READ_KEYS reads whole the keys whose ids `ids` selects, in one statement:
// a row of each key, then its handles, then its user IDs, by position, the
// keys in the order of their ids. A lookup is then one round trip, not one
// for each table: on 200,000 keys a lookup by key ID or address took 0.34
// ms in three statements, 0.2 ms in one. The ids go in as an array, not a
// join: without statistics (a store just loaded) the planner joined a
// lookup's handles and user IDs by scans of the whole tables, 45 ms each.
// The columns, by the kind of row (0 key, 1 handle, 2 user ID): kind, key
// id, position, then
//   key:     input
//   handle:  fingerprint, key_id
//   user ID: name, email, email_key, token_digest, verified
// and last the key's packet.
#define READ_KEYS(ids)                                                                  \
  "WITH ids AS (SELECT ARRAY(" ids                                                      \
  ") AS ids)"                                                                           \
  " SELECT 0, id, 0, input, NULL::bytea, NULL::bytea, NULL::bytea, NULL::bool, packet"  \
  " FROM keys WHERE id = ANY((SELECT ids FROM ids)::int8[])"                            \
  " UNION ALL SELECT 1, key, position, fingerprint, key_id, NULL, NULL, NULL, NULL"     \
  " FROM handles WHERE key = ANY((SELECT ids FROM ids)::int8[])"                        \
  " UNION ALL SELECT 2, key, position, name, email, email_key, token_digest, verified," \
  " NULL FROM uids WHERE key = ANY((SELECT ids FROM ids)::int8[])"                      \
  " ORDER BY 2, 1, 3"

// The keys whose primary fingerprint is one of $2, whose key IDs are $1: a
// row matching both arrays has a fingerprint of $2 and the key ID of that
// fingerprint, so the arrays need not be paired.
#define PRIMARIES_OF(key_ids, fingerprints)             \
  "SELECT key FROM handles WHERE key_id = ANY(" key_ids \
  "::bytea[])"                                          \
  " AND fingerprint = ANY(" fingerprints "::bytea[]) AND position = 0"

// DELETE_KEYS takes out whole the keys whose ids `ids` gives (an int8[]),
// with their handles and user IDs, and counts what went: keys, user IDs,
// and verified user IDs.
#define DELETE_KEYS(ids)                                                                    \
  "WITH gone AS (DELETE FROM keys WHERE id = ANY(" ids                                      \
  ") RETURNING id),"                                                                        \
  " h AS (DELETE FROM handles WHERE key = ANY(ARRAY(SELECT id FROM gone))),"                \
  " u AS (DELETE FROM uids WHERE key = ANY(ARRAY(SELECT id FROM gone)) RETURNING verified)" \
  " SELECT (SELECT count(*) FROM gone)::int8, (SELECT count(*) FROM u)::int8,"              \
  " (SELECT count(*) FROM u WHERE verified)::int8"

constexpr StmtText kStmts[kStmtCount] = {
    {"keys_by_fingerprints", READ_KEYS(PRIMARIES_OF("$1", "$2"))},
    {"keys_by_handle_fingerprint",
     READ_KEYS("SELECT key FROM handles WHERE key_id = $1::bytea AND fingerprint = $2::bytea")},
    {"keys_by_key_id", READ_KEYS("SELECT key FROM handles WHERE key_id = $1::bytea")},
    {"keys_by_email_key",
     READ_KEYS("SELECT key FROM uids WHERE email_key = $1::bytea AND email_key <> ''::bytea")},
    {"stored_fingerprints", "SELECT count(*)::int8 FROM (" PRIMARIES_OF("$1", "$2") ") s"},
    {"insert_key", "INSERT INTO keys (input, packet) VALUES ($1::bytea, $2::text) RETURNING id"},
    {"insert_handle",
     "INSERT INTO handles (key, position, fingerprint, key_id)"
     " VALUES ($1::int8, $2::int4, $3::bytea, $4::bytea)"},
    {"insert_uid",
     "INSERT INTO uids (key, position, name, email, email_key, verified, token_digest)"
     " VALUES ($1::int8, $2::int4, $3::bytea, $4::bytea, $5::bytea, $6::bool, $7::bytea)"},
    {"update_key", "UPDATE keys SET packet = $2::text, input = $3::bytea WHERE id = $1::int8"},
    {"delete_handles", "DELETE FROM handles WHERE key = $1::int8"},
    {"delete_uids",
     "WITH gone AS (DELETE FROM uids WHERE key = $1::int8 RETURNING verified)"
     " SELECT count(*)::int8, count(*) FILTER (WHERE verified)::int8 FROM gone"},
    // The keys of ids $1, for a batch of replacements.
    {"delete_keys_whole", DELETE_KEYS("$1::int8[]")},
    {"set_input", "UPDATE keys SET input = $2::bytea WHERE id = $1::int8"},
    {"known_inputs", "SELECT DISTINCT input FROM keys WHERE input = ANY($1::bytea[])"},
    {"known_verified_inputs",
     "SELECT DISTINCT k.input FROM keys k WHERE k.input = ANY($1::bytea[]) AND"
     " (SELECT count(*) FROM uids u WHERE u.key = k.id AND NOT u.verified) = 0"},
    {"uid_by_token",
     "SELECT key, position, verified, token_digest FROM uids WHERE token_digest = $1::bytea"
     " ORDER BY key, position LIMIT 1"},
    // The row as it was before the update: whether it is there, and whether
    // this verified it.
    {"set_verified",
     "WITH set AS (UPDATE uids SET verified = true"
     " WHERE key = $1::int8 AND position = $2::int4 AND NOT verified RETURNING 1)"
     " SELECT (SELECT count(*) FROM uids WHERE key = $1::int8 AND position = $2::int4)::int8,"
     " (SELECT count(*) FROM set)::int8"},
    {"remove_key", DELETE_KEYS("ARRAY(" PRIMARIES_OF("$1", "$2") ")")},
    {"add_counts",
     "UPDATE counts SET keys = keys + $1::int8, uids = uids + $2::int8,"
     " verified_uids = verified_uids + $3::int8"},
    {"stats", "SELECT keys, uids, verified_uids FROM counts"},
    // Under the writers' lock nothing else draws from the sequence, so a
    // batch's ids are one range, drawn in one step: the last id is returned.
    {"reserve_ids",
     "SELECT setval(pg_get_serial_sequence('keys', 'id'),"
     " nextval(pg_get_serial_sequence('keys', 'id')) + $1::int8 - 1)"},
};

#undef DELETE_KEYS
#undef PRIMARIES_OF
#undef READ_KEYS

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using PgResult = std::unique_ptr<PGresult, ResultClearer>;

// The server's notices (of a CREATE that found nothing to do, say) are not
// the caller's business; its errors come back as results.
void drop_notice(void*, const char*) {}

// first_word names a statement of ours in an error: "CREATE", "COPY", ...
std::string_view first_word(std::string_view sql) {
  const size_t start = std::min(sql.find_first_not_of(" \n"), sql.size());
  sql.remove_prefix(start);
  return sql.substr(0, sql.find_first_of(" \n"));
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Error pg_error(std::string_view what, const std::string& detail) {
  return Error::io("postgresql: " + std::string(what) + ": " + trimmed(detail));
}

// Big-endian integers, as the binary forms of PostgreSQL's types are.
void put_be(std::string& out, uint64_t value, int octets) {
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t get_be(const char* data, int octets) {
  uint64_t value = 0;
  for (int i = 0; i < octets; ++i) value = value << 8 | static_cast<uint8_t>(data[i]);
  return value;
}

ByteSpan span_of(std::string_view text) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Params are the bound parameters of one statement, each in binary form.
// Octets are pointed to, not copied: they must outlive the statement's run.
class Params {
 public:
  Params& octets(ByteSpan value) {
    if (value.size() > static_cast<size_t>(INT_MAX)) {
      too_long_ = true;
      value = {};
    }
    // A null pointer would be SQL NULL: an empty value points at "".
    values_.push_back(value.empty() ? "" : reinterpret_cast<const char*>(value.data()));
    lengths_.push_back(static_cast<int>(value.size()));
    return *this;
  }
  Params& text(std::string_view value) { return octets(span_of(value)); }
  Params& int8(int64_t value) { return owned(static_cast<uint64_t>(value), 8); }
  Params& int4(int32_t value) { return owned(static_cast<uint32_t>(value), 4); }
  Params& boolean(bool value) { return owned(value ? 1 : 0, 1); }

  // array gives a one-dimensional array of `element` (a type oid) whose
  // elements are already in binary form.
  Params& array(unsigned element, const std::vector<std::string>& elements) {
    std::string& out = owned_.emplace_back();
    put_be(out, elements.empty() ? 0 : 1, 4);  // dimensions
    put_be(out, 0, 4);                         // no NULL element
    put_be(out, element, 4);
    if (!elements.empty()) {
      put_be(out, elements.size(), 4);
      put_be(out, 1, 4);  // lower bound
    }
    for (const std::string& e : elements) {
      put_be(out, e.size(), 4);
      out.append(e);
    }
    if (elements.size() > static_cast<size_t>(INT_MAX) / 2) too_long_ = true;
    return octets(span_of(out));
  }

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const {
    formats_.assign(values_.size(), 1);
    return formats_.data();
  }
  bool too_long() const { return too_long_; }

 private:
  Params& owned(uint64_t value, int octets_count) {
    std::string& out = owned_.emplace_back();
    put_be(out, value, octets_count);
    return octets(span_of(out));
  }

  std::deque<std::string> owned_;  // a deque keeps its elements in place
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  mutable std::vector<int> formats_;
  bool too_long_ = false;
};

std::string binary_octets(ByteSpan value) {
  return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

// Row reads the binary columns of one result row, checking each against the
// form this program writes, so that a damaged row is an error, not a key.
class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}

  bool octets(int column, std::string& out) const {
    if (PQgetisnull(result_, row_, column)) return false;
    out.assign(PQgetvalue(result_, row_, column),
               static_cast<size_t>(PQgetlength(result_, row_, column)));
    return true;
  }
  bool octets(int column, Bytes& out) const {
    if (PQgetisnull(result_, row_, column)) return false;
    const char* data = PQgetvalue(result_, row_, column);
    out.assign(data, data + PQgetlength(result_, row_, column));
    return true;
  }
  template <size_t N>
  bool fixed(int column, std::array<uint8_t, N>& out) const {
    if (PQgetisnull(result_, row_, column) || PQgetlength(result_, row_, column) != N) {
      return false;
    }
    std::memcpy(out.data(), PQgetvalue(result_, row_, column), N);
    return true;
  }
  bool int8(int column, int64_t& out) const {
    if (PQgetisnull(result_, row_, column) || PQgetlength(result_, row_, column) != 8) {
      return false;
    }
    out = static_cast<int64_t>(get_be(PQgetvalue(result_, row_, column), 8));
    return true;
  }
  bool int4(int column, int32_t& out) const {
    if (PQgetisnull(result_, row_, column) || PQgetlength(result_, row_, column) != 4) {
      return false;
    }
    out = static_cast<int32_t>(get_be(PQgetvalue(result_, row_, column), 4));
    return true;
  }
  bool boolean(int column, bool& out) const {
    if (PQgetisnull(result_, row_, column) || PQgetlength(result_, row_, column) != 1) {
      return false;
    }
    out = PQgetvalue(result_, row_, column)[0] != 0;
    return true;
  }

 private:
  const PGresult* result_;
  int row_;
};

Error damaged(std::string_view table, int64_t key) {
  return Error::io("postgresql: a damaged row in " + std::string(table) + " (key " +
                   std::to_string(key) + ")");
}

// CopyStream sends the rows of a binary COPY, a chunk at a time.
class CopyStream {
 public:
  explicit CopyStream(PGconn* conn) : conn_(conn) {
    static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
    buffer_.append(kSignature, sizeof kSignature);  // with its NUL
    put_be(buffer_, 0, 4);                          // flags
    put_be(buffer_, 0, 4);                          // header extension
  }

  void tuple(int fields) { put_be(buffer_, static_cast<uint64_t>(fields), 2); }
  void octets(ByteSpan value) {
    put_be(buffer_, value.size(), 4);
    buffer_.append(reinterpret_cast<const char*>(value.data()), value.size());
  }
  void text(std::string_view value) { octets(span_of(value)); }
  void int8(int64_t value) {
    put_be(buffer_, 8, 4);
    put_be(buffer_, static_cast<uint64_t>(value), 8);
  }
  void int4(int32_t value) {
    put_be(buffer_, 4, 4);
    put_be(buffer_, static_cast<uint32_t>(value), 4);
  }
  void boolean(bool value) {
    put_be(buffer_, 1, 4);
    buffer_.push_back(value ? 1 : 0);
  }

  // flush sends what is gathered once there is enough of it, or all of it.
  bool flush(bool all = false) {
    if (failed_ || (!all && buffer_.size() < kCopyChunk)) return !failed_;
    if (!buffer_.empty() &&
        PQputCopyData(conn_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
      failed_ = true;
    }
    buffer_.clear();
    return !failed_;
  }

  // finish ends the COPY: with its trailer, or, after a failure to send,
  // by telling the server to give it up.
  bool finish() {
    put_be(buffer_, 0xFFFF, 2);
    const bool sent = flush(true);
    return PQputCopyEnd(conn_, sent ? nullptr : "the client could not send its rows") == 1 && sent;
  }

 private:
  PGconn* conn_;
  std::string buffer_;
  bool failed_ = false;
};

bool fits_int(size_t value) { return value <= static_cast<size_t>(INT_MAX); }

// handle_key_id gives the key ID a fingerprint contains: the last eight
// octets of a version 4 fingerprint (RFC 4880, 12.2), the first eight of a
// version 6 one (RFC 9580, 5.5.4). Empty for another size.
ByteSpan handle_key_id(ByteSpan fingerprint) {
  if (fingerprint.size() == 20) return fingerprint.last(8);
  if (fingerprint.size() == 32) return fingerprint.first(8);
  return {};
}

// primaries gives the parameters of PRIMARIES_OF: the key IDs of
// `fingerprints` and the fingerprints, each an array. A fingerprint of
// another size names no key, and is left out.
Params primaries(std::span<const Bytes> fingerprints) {
  std::vector<std::string> key_ids, whole;
  for (const Bytes& fingerprint : fingerprints) {
    const ByteSpan key_id = handle_key_id(fingerprint);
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
  explicit PostgresBackend(std::string uri) : uri_(std::move(uri)) {}

  Status open() {
    conn_.reset(PQconnectdb(uri_.c_str()));
    if (!conn_) return Error::internal("postgresql: out of memory");
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      return pg_error("cannot connect", PQerrorMessage(conn_.get()));
    }
    PQsetNoticeProcessor(conn_.get(), drop_notice, nullptr);
    if (Status s = ensure_schema(); !s) return s;
    return start_session();
  }

  Status begin_write() override {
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
  // new keys goes in: row by row, each key cost eight round trips, and
  // 20,000 keys loaded again with --trust took 18.6 s, where SQLite took
  // 2.5 s.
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
    Params params;
    params.octets(value);
    switch (by) {
      case By::kFingerprint: {
        const ByteSpan key_id = handle_key_id(value);
        if (key_id.empty()) return Error::invalid_argument("find_keys: not a fingerprint's size");
        Params by_fingerprint;
        by_fingerprint.octets(key_id).octets(value);
        return read_keys(kKeysByHandleFingerprint, by_fingerprint);
      }
      case By::kKeyId:
        return read_keys(kKeysByKeyId, params);
      case By::kEmailKey:
        return read_keys(kKeysByEmailKey, params);
    }
    return Error::invalid_argument("find_keys: no such lookup");
  }

  Result<std::optional<TokenMatch>> uid_by_token(const Digest& digest) override {
    Params params;
    params.octets(digest);
    Result<PgResult> r = exec(kUidByToken, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    if (PQntuples(r->get()) == 0) return std::optional<TokenMatch>();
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
        if (Status s = command(kSchemaSteps[v]); !s) return s;
      }
      return command("COMMIT");
    }();
    if (!done) PgResult(PQexec(conn_.get(), "ROLLBACK"));
    return done;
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
    Result<PgResult> table = exec_text(
        "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n"
        " ON n.oid = c.relnamespace WHERE c.relname = 'schema_version'"
        " AND n.nspname = current_schema())",
        PGRES_TUPLES_OK);
    if (!table) return table.error();
    if (std::string_view(PQgetvalue(table->get(), 0, 0)) != "t") return 0;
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
  // one round trip. One by one, they took 21 round trips, a third of the
  // time a connection took to open, and a re-load opens two of them before
  // it starts.
  //
  // A read looks up single values, whose plan is the same whatever the
  // value, so it takes the prepared statement's generic plan: left to
  // choose, the server planned a lookup by fingerprint anew every time, at
  // 0.3 ms a lookup instead of 0.18. Writes keep the choice (begin_write),
  // for the plan of a batch's arrays depends on them.
  Status start_session() {
    PQsetNoticeProcessor(conn_.get(), drop_notice, nullptr);
    std::string script = "SET plan_cache_mode = force_generic_plan;\n";
    for (const StmtText& stmt : kStmts) {
      script.append("PREPARE ").append(stmt.name).append(" AS ").append(stmt.sql).append(";\n");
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
    if (!r) return pg_error(what, PQerrorMessage(conn_.get()));
    if (PQresultStatus(r.get()) == wanted) return Status::success();
    const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
    return pg_error(what, primary ? primary : PQresultErrorMessage(r.get()));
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

  Result<PgResult> exec(Stmt stmt, const Params& params, ExecStatusType wanted) {
    if (lookup_ == Lookup::kUsed) {
      return Error::internal("postgresql: a lookup of more than one statement");
    }
    if (lookup_ == Lookup::kOpen) lookup_ = Lookup::kUsed;
    if (params.too_long()) {
      return Error::invalid_argument(std::string(kStmts[stmt].name) + ": a value beyond 2 GiB");
    }
    PgResult r(PQexecPrepared(conn_.get(), kStmts[stmt].name, params.count(), params.values(),
                              params.lengths(), params.formats(), 1));
    if (Status s = check(r, wanted, kStmts[stmt].name); !s) return s.error();
    return r;
  }

  // read_keys gives the keys that `stmt`, a READ_KEYS statement, reads.
  Result<std::vector<StoredKey>> read_keys(Stmt stmt, const Params& params) {
    Result<PgResult> r = exec(stmt, params, PGRES_TUPLES_OK);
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
            !row.fixed(4, handle.key_id)) {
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
      const ByteSpan derived = handle_key_id(handle.fingerprint);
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

  // insert_parts inserts the handles and user IDs of key `id`.
  // Gone is what a DELETE_KEYS statement took out.
  struct Gone {
    int64_t keys = 0;
    int64_t uids = 0;
    int64_t verified = 0;
  };
  Result<Gone> delete_keys(Stmt stmt, const Params& params) {
    Result<PgResult> r = exec(stmt, params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    Gone gone;
    const Row row(r->get(), 0);
    if (PQntuples(r->get()) != 1 || !row.int8(0, gone.keys) || !row.int8(1, gone.uids) ||
        !row.int8(2, gone.verified)) {
      return damaged("keys", -1);
    }
    return gone;
  }

  Status insert_parts(int64_t id, const KeyRow& row) {
    for (size_t i = 0; i < row.handles.size(); ++i) {
      Params params;
      params.int8(id)
          .int4(static_cast<int32_t>(i))
          .octets(row.handles[i].fingerprint)
          .octets(row.handles[i].key_id);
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
  // must come back before its handles can go out: about a tenth of the rate
  // of this path. Here the batch's ids are drawn from the sequence in one
  // statement, and the rows, ids and all, stream through one COPY per table
  // straight into the store. The store merges in insert_keys' caller, so a
  // batch holds only new keys and staging tables would only copy them once
  // more: through them, with the texts compressed, the Debian keyring's 905
  // keys took 1.15 s to store, and 0.18 s this way.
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
          out.tuple(4);
          out.int8(ids[k]);
          out.int4(static_cast<int32_t>(i));
          out.octets(row->handles[i].fingerprint);
          out.octets(row->handles[i].key_id);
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
};

}  // namespace

Result<std::unique_ptr<Backend>> open_postgres_backend(const std::string& uri) {
  if (const char* why = libpq_load_failure()) {
    return Error::io(std::string("postgresql: cannot load libpq: ") + why);
  }
  auto backend = std::make_unique<PostgresBackend>(uri);
  if (Status s = backend->open(); !s) return s.error();
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace storage
