#include "internal/service/store/sqlite/schema.h"

#include <iterator>

namespace storage::sqlite {
namespace {

// The schema of each version, as the steps that build it from the one
// before: kSchemaSteps[v] takes a store of version v to v + 1, so that an
// older store is upgraded by the steps it lacks, in one transaction.
//
// Fingerprints, key IDs, user IDs and addresses are blobs: a user ID is
// octets, NULs and invalid UTF-8 included, and text would be open to the
// database's own notions of encoding.
//
// Every index over random values (fingerprints, digests, addresses) costs a
// page written for nearly every row once it outgrows the cache, and in WAL
// mode each commit writes every page it dirtied, mostly index pages. So
// there are as few such indexes as the lookups need, each as narrow as it
// can be:
// - A key's handles hold the primary key too (position 0), so one index by
//   key ID finds a key by any fingerprint or key ID: a fingerprint holds its
//   key ID (openpgp::key_id_of_fingerprint), and the row the index points to
//   is checked for the whole fingerprint. The keys have no fingerprint of
//   their own.
// - Token digests are found by their first 8 octets and then compared whole:
//   the rest of a SHA-256 digest would only make the index wider.
// - The input digest is the one random value of the keys table; it comes
//   before the packet in each row, whose overflow pages a read of the digest
//   then never walks.
// The children are WITHOUT ROWID tables keyed by (key, position): that key
// grows with every key stored, so it is appended to, and it is the order a
// key's parts are read back in and the index the cascade of a removal
// walks.
//
// counts holds the figures of stats, kept in the transactions that change
// them, so that stats reads one row however large the store.
//
// Where the PostgreSQL schema (postgres/schema.cc) differs, and why it
// stays so:
// - Here the handles and user IDs refer to their key by a foreign key that
//   cascades: a removal deletes the key's row alone (kRemoveKey), and the
//   connection turns foreign keys on (kSqliteSettings). PostgreSQL's
//   children have no foreign key, for its checks would cost every row of a
//   bulk load there, and its removals delete the children themselves.
// - The indexes are named <table>_by_<column> here and <table>_<column>
//   there, and the token digests' index is over their first 8 octets here,
//   over the whole digest (a hash index) there. Stores made with these
//   names exist and nothing refers to an index by name; renaming them would
//   take a schema step of its own.
// - The schema version is the file's user_version here, a one-row table
//   there.
constexpr const char* kSchemaSteps[] = {
    R"sql(
CREATE TABLE keys (
  id INTEGER PRIMARY KEY,
  input BLOB NOT NULL,
  packet TEXT NOT NULL
);
CREATE INDEX keys_by_input ON keys (input);
CREATE TABLE handles (
  key INTEGER NOT NULL REFERENCES keys (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  fingerprint BLOB NOT NULL,
  key_id BLOB NOT NULL,
  PRIMARY KEY (key, position)
) WITHOUT ROWID;
CREATE INDEX handles_by_key_id ON handles (key_id);
CREATE TABLE uids (
  key INTEGER NOT NULL REFERENCES keys (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  name BLOB NOT NULL,
  email BLOB NOT NULL,
  email_key BLOB NOT NULL,
  verified INTEGER NOT NULL,
  token_digest BLOB NOT NULL,
  PRIMARY KEY (key, position)
) WITHOUT ROWID;
CREATE INDEX uids_by_token ON uids (substr(token_digest, 1, 8));
CREATE INDEX uids_by_email_key ON uids (email_key) WHERE email_key <> x'';
CREATE TABLE counts (
  keys INTEGER NOT NULL,
  uids INTEGER NOT NULL,
  verified_uids INTEGER NOT NULL
);
INSERT INTO counts VALUES (0, 0, 0);
)sql",
    // Version 2: a handle says whether its subkey proved itself, and the
    // lookups by key ID read a bounded number of rows however many keys
    // claim one subkey: primaries and subkeys apart by position, the proven
    // subkeys in an index of their own (few keys have a signing subkey).
    // Stored subkeys count as unproven until a merge writes their key again.
    R"sql(
ALTER TABLE handles ADD COLUMN proven INTEGER NOT NULL DEFAULT 0;
DROP INDEX handles_by_key_id;
CREATE INDEX handles_by_key_id ON handles (key_id, position);
CREATE INDEX handles_by_proven_key_id ON handles (key_id) WHERE proven = 1;
)sql",
    // Version 3: the tables stay as they are; the backend fills the
    // addresses of stored user IDs after this step (kFillAddressesAfter).
    "",
    // Version 4: address verification (verification_rows.h). Tokens are
    // found by their whole digest, and expired ones dropped by their
    // expiry; an address's states by the address, and a key's withdrawals
    // by its fingerprint. IF NOT EXISTS, so that a store taken back to an
    // older version by hand, whose tables stay, upgrades again.
    R"sql(
CREATE TABLE IF NOT EXISTS tokens (
  digest BLOB PRIMARY KEY,
  kind INTEGER NOT NULL,
  fingerprint BLOB NOT NULL,
  email_key BLOB NOT NULL,
  expires INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS tokens_by_expires ON tokens (expires);
CREATE INDEX IF NOT EXISTS tokens_by_fingerprint ON tokens (fingerprint);
CREATE TABLE IF NOT EXISTS mail_limits (
  email_key BLOB PRIMARY KEY,
  last_sent INTEGER NOT NULL,
  window_start INTEGER NOT NULL,
  window_count INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS addresses (
  email_key BLOB NOT NULL,
  fingerprint BLOB NOT NULL,
  verified_at INTEGER NOT NULL,
  withdrawn INTEGER NOT NULL,
  PRIMARY KEY (email_key, fingerprint)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS addresses_by_fingerprint ON addresses (fingerprint);
CREATE TABLE IF NOT EXISTS blocked (
  fingerprint BLOB PRIMARY KEY,
  reason TEXT NOT NULL,
  since INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS secrets (
  name TEXT PRIMARY KEY,
  value BLOB NOT NULL
) WITHOUT ROWID;
)sql",
};
static_assert(std::size(kSchemaSteps) == kSchemaVersion, "one step per schema version");

constexpr const char* kStatementSql[] = {
    "BEGIN IMMEDIATE",
    "BEGIN DEFERRED",
    "COMMIT",
    "ROLLBACK",
    "SELECT key FROM handles WHERE key_id = ?1 AND fingerprint = ?2 AND position = 0",
    "SELECT input, packet FROM keys WHERE id = ?1",
    "SELECT fingerprint, key_id, proven FROM handles WHERE key = ?1 ORDER BY position",
    "SELECT name, email, email_key, verified, token_digest FROM uids WHERE key = ?1 "
    "ORDER BY position",
    "INSERT INTO keys (input, packet) VALUES (?1, ?2)",
    "INSERT INTO handles (key, position, fingerprint, key_id, proven) VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO uids (key, position, name, email, email_key, verified, token_digest) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "UPDATE keys SET packet = ?2, input = ?3 WHERE id = ?1",
    "DELETE FROM handles WHERE key = ?1",
    "DELETE FROM uids WHERE key = ?1",
    "UPDATE keys SET input = ?2 WHERE id = ?1",
    "SELECT 1 FROM keys WHERE input = ?1 LIMIT 1",
    "SELECT 1 FROM keys WHERE input = ?1 AND NOT EXISTS "
    "(SELECT 1 FROM uids WHERE uids.key = keys.id AND NOT verified) LIMIT 1",
    "SELECT key FROM handles WHERE key_id = ?1 AND fingerprint = ?2 AND position = 0 LIMIT 2",
    "SELECT key FROM handles WHERE key_id = ?1 AND position = 0 LIMIT 2",
    "SELECT DISTINCT key FROM handles WHERE key_id = ?1 AND fingerprint = ?2 AND position > 0 "
    "LIMIT 2",
    "SELECT DISTINCT key FROM handles WHERE key_id = ?1 AND position > 0 LIMIT 2",
    "SELECT DISTINCT key FROM handles INDEXED BY handles_by_proven_key_id "
    "WHERE key_id = ?1 AND fingerprint = ?2 AND proven = 1 AND position > 0 LIMIT 2",
    "SELECT DISTINCT key FROM handles INDEXED BY handles_by_proven_key_id "
    "WHERE key_id = ?1 AND proven = 1 AND position > 0 LIMIT 2",
    "SELECT DISTINCT key FROM uids WHERE email_key = ?1 AND email_key <> x'' ORDER BY key",
    "SELECT key, position, verified, token_digest FROM uids "
    "WHERE substr(token_digest, 1, 8) = substr(?1, 1, 8) AND token_digest = ?1 "
    "ORDER BY key, position LIMIT 1",
    "UPDATE uids SET verified = 1 WHERE key = ?1 AND position = ?2 AND NOT verified",
    "SELECT 1 FROM uids WHERE key = ?1 AND position = ?2",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT count(*), coalesce(sum(verified), 0) FROM uids WHERE key = ?1",
    "UPDATE counts SET keys = keys + ?1, uids = uids + ?2, verified_uids = verified_uids + ?3",
    "SELECT keys, uids, verified_uids FROM counts",
    "SELECT id FROM keys WHERE id > ?1 ORDER BY id LIMIT ?2",
    // The counts row (-1 where there is none), how many there are, and
    // what it counts.
    "SELECT coalesce((SELECT keys FROM counts LIMIT 1), -1),"
    " coalesce((SELECT uids FROM counts LIMIT 1), -1),"
    " coalesce((SELECT verified_uids FROM counts LIMIT 1), -1), (SELECT count(*) FROM counts),"
    " (SELECT count(*) FROM keys), (SELECT count(*) FROM uids),"
    " (SELECT count(*) FROM uids WHERE verified)",
    "SELECT count(*), coalesce(min(key), 0) FROM handles WHERE key NOT IN (SELECT id FROM keys)",
    "SELECT count(*), coalesce(min(key), 0) FROM uids WHERE key NOT IN (SELECT id FROM keys)",
    "SELECT count(*), coalesce(min(id), 0) FROM keys WHERE NOT EXISTS"
    " (SELECT 1 FROM handles WHERE handles.key = keys.id AND handles.position = 0)",
    "SELECT fingerprint FROM handles WHERE key_id = ?1 AND position = 0 AND EXISTS"
    " (SELECT 1 FROM uids WHERE uids.key = handles.key AND uids.verified)",
};
static_assert(std::size(kStatementSql) == kStatementCount, "one text per statement");
static_assert(Backend::kClaimantLimit == 2, "the claimants' statements say LIMIT 2");

}  // namespace

const char* schema_step(int from) { return kSchemaSteps[from]; }

const char* statement_sql(Statement statement) { return kStatementSql[statement]; }

}  // namespace storage::sqlite
