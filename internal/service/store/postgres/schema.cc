#include "internal/service/store/postgres/schema.h"

#include <iterator>

namespace storage::postgres {
namespace {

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
// takes a row in much less time than a B-tree. The input digests keep a
// B-tree: a re-load asks for a thousand of them at once, which a B-tree
// answers in one pass, sooner than a hash index does. A key's primary
// fingerprint is its handle at position 0, found, as every fingerprint, by
// the key ID it holds (openpgp::key_id_of_fingerprint), so keys have no
// fingerprint of their own; the writers' lock and insert_keys' check keep
// it one key's.
//
// A key's text is stored uncompressed (STORAGE EXTERNAL): base64 barely
// compresses, and compressing every text over 2 KiB took most of the time of
// loading large keys.
//
// counts holds the figures of stats, kept in the transactions that change
// them, so that stats reads one row however large the store.
//
// Where the SQLite schema (sqlite/schema.cc) differs, and why it stays so:
// - No foreign keys here: a removal and a batch of replacements delete a
//   key's handles and user IDs themselves (DELETE_KEYS), where SQLite's
//   cascade removes them with the key.
// - The indexes are named <table>_<column> here and <table>_by_<column>
//   there, and the token digests' index is a hash index of the whole
//   digest here, an index of their first 8 octets there. Stores made with
//   these names exist and nothing refers to an index by name; renaming them
//   would take a schema step of its own.
// - The schema version is a one-row table here, the file's user_version
//   there.
constexpr const char* kSchemaSteps[] = {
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
    // Version 2: a handle says whether its subkey proved itself, and the
    // lookups read a bounded number of rows however many keys claim one
    // subkey: the key IDs of primaries, of subkeys and of proven subkeys
    // each in a partial index of their own, where one index of all key IDs
    // made a lookup of a primary walk every subkey claiming it. Stored
    // subkeys count as unproven until a merge writes their key again.
    R"sql(
ALTER TABLE handles ADD COLUMN proven boolean NOT NULL DEFAULT false;
CREATE INDEX handles_primary_key_id ON handles USING hash (key_id) WHERE position = 0;
CREATE INDEX handles_subkey_key_id ON handles USING hash (key_id) WHERE position > 0;
CREATE INDEX handles_proven_key_id ON handles USING hash (key_id) WHERE proven;
DROP INDEX handles_key_id;
UPDATE schema_version SET version = 2;
)sql",
    // Version 3: the tables stay as they are; the backend fills the
    // addresses of stored user IDs after this step (kFillAddressesAfter).
    R"sql(
UPDATE schema_version SET version = 3;
)sql",
    // Version 4: address verification (verification_rows.h), its tables
    // as SQLite's (sqlite/schema.cc says why each index), B-trees where a
    // primary key is one. IF NOT EXISTS, so that a store taken back to an
    // older version by hand, whose tables stay, upgrades again.
    R"sql(
CREATE TABLE IF NOT EXISTS tokens (
  digest bytea PRIMARY KEY,
  kind integer NOT NULL,
  fingerprint bytea NOT NULL,
  email_key bytea NOT NULL,
  expires bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_expires ON tokens (expires);
CREATE INDEX IF NOT EXISTS tokens_fingerprint ON tokens USING hash (fingerprint);
CREATE TABLE IF NOT EXISTS mail_limits (
  email_key bytea PRIMARY KEY,
  last_sent bigint NOT NULL,
  window_start bigint NOT NULL,
  window_count bigint NOT NULL
);
CREATE TABLE IF NOT EXISTS addresses (
  email_key bytea NOT NULL,
  fingerprint bytea NOT NULL,
  verified_at bigint NOT NULL,
  withdrawn boolean NOT NULL,
  PRIMARY KEY (email_key, fingerprint)
);
CREATE INDEX IF NOT EXISTS addresses_fingerprint ON addresses USING hash (fingerprint);
CREATE TABLE IF NOT EXISTS blocked (
  fingerprint bytea PRIMARY KEY,
  reason text NOT NULL,
  since bigint NOT NULL
);
CREATE TABLE IF NOT EXISTS secrets (
  name text PRIMARY KEY,
  value bytea NOT NULL
);
UPDATE schema_version SET version = 4;
)sql",
};
static_assert(std::size(kSchemaSteps) == kSchemaVersion, "one step per schema version");

struct StatementText {
  const char* name;
  const char* sql;
};

// READ_KEYS reads whole the keys whose ids `ids` selects, in one statement:
// a row of each key, then its handles, then its user IDs, by position, the
// keys in the order of their ids. A lookup is then one round trip, not one
// for each table. The ids go in as an array, not a join: without
// statistics (a store just loaded) the planner joined a lookup's handles
// and user IDs by scans of the whole tables.
// The columns, by the kind of row (0 key, 1 handle, 2 user ID): kind, key
// id, position, then
//   key:     input
//   handle:  fingerprint, key_id, proven
//   user ID: name, email, email_key, token_digest, verified
// and last the key's packet.
#define READ_KEYS(ids)                                                                  \
  "WITH ids AS (SELECT ARRAY(" ids                                                      \
  ") AS ids)"                                                                           \
  " SELECT 0, id, 0, input, NULL::bytea, NULL::bytea, NULL::bytea, NULL::bool, packet"  \
  " FROM keys WHERE id = ANY((SELECT ids FROM ids)::int8[])"                            \
  " UNION ALL SELECT 1, key, position, fingerprint, key_id, NULL, NULL, proven, NULL"   \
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

// CLAIMANTS gives the claimants of a fingerprint or key ID (Backend::
// claimants) whose handles `match` selects: rows of (kind, key), kind 0 a
// primary, 1 a subkey, 2 a proven subkey, at most two of each kind, each key
// once a kind when `once` (`once_proven`) holds of its handle h. Each kind is found through
// a partial index of its own (schema version 2), so that no lookup walks
// the rows of every key that claims it.
#define CLAIMANTS(match, once, once_proven)                                                \
  "(SELECT 0::int4, key FROM handles WHERE " match " AND position = 0 LIMIT 2)"            \
  " UNION ALL (SELECT 1::int4, h.key FROM handles h WHERE " match " AND h.position > 0 AND " \
  once " LIMIT 2)"                                                                         \
  " UNION ALL (SELECT 2::int4, h.key FROM handles h WHERE " match                          \
  " AND h.position > 0 AND h.proven AND " once_proven " LIMIT 2)"

// EARLIER_HANDLE holds of a subkey handle h of key ID $1 that its key has
// no subkey handle of that key ID before it (with `also`).
#define EARLIER_HANDLE(also)                                                         \
  "NOT EXISTS (SELECT 1 FROM handles o WHERE o.key = h.key AND o.position > 0"       \
  " AND o.position < h.position AND o.key_id = $1::bytea" also ")"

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

constexpr StatementText kStatements[] = {
    {"keys_by_fingerprints", READ_KEYS(PRIMARIES_OF("$1", "$2"))},
    {"claimants_by_fingerprint",
     CLAIMANTS("key_id = $1::bytea AND fingerprint = $2::bytea", "TRUE", "TRUE")},
    // A key holding the key ID in two subkeys counts once: its handle of
    // the lowest position stands for it.
    {"claimants_by_key_id",
     CLAIMANTS("key_id = $1::bytea", EARLIER_HANDLE(""), EARLIER_HANDLE(" AND o.proven"))},
    {"keys_by_ids", READ_KEYS("SELECT unnest($1::int8[])")},
    {"keys_by_email_key",
     READ_KEYS("SELECT key FROM uids WHERE email_key = $1::bytea AND email_key <> ''::bytea")},
    {"stored_fingerprints", "SELECT count(*)::int8 FROM (" PRIMARIES_OF("$1", "$2") ") s"},
    {"insert_key", "INSERT INTO keys (input, packet) VALUES ($1::bytea, $2::text) RETURNING id"},
    {"insert_handle",
     "INSERT INTO handles (key, position, fingerprint, key_id, proven)"
     " VALUES ($1::int8, $2::int4, $3::bytea, $4::bytea, $5::bool)"},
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
    // The keys after id $1 in the order of their ids: at most $2, and past
    // the first only as many as keep their texts within $3 octets (the size
    // of an uncompressed text is known without reading it).
    {"scan_keys",
     READ_KEYS("SELECT id FROM (SELECT id, row_number() OVER (ORDER BY id) AS n,"
               " sum(octet_length(packet)) OVER (ORDER BY id) - octet_length(packet) AS before"
               " FROM keys WHERE id > $1::int8 ORDER BY id LIMIT $2::int8) page"
               " WHERE n = 1 OR before < $3::int8 ORDER BY id")},
    {"key_ids", "SELECT id FROM keys WHERE id > $1::int8 ORDER BY id LIMIT $2::int8"},
    // The counts row (-1 where there is none), how many there are, and
    // what it counts.
    {"check_counts",
     "SELECT coalesce((SELECT keys FROM counts LIMIT 1), -1)::int8,"
     " coalesce((SELECT uids FROM counts LIMIT 1), -1)::int8,"
     " coalesce((SELECT verified_uids FROM counts LIMIT 1), -1)::int8,"
     " (SELECT count(*) FROM counts)::int8, (SELECT count(*) FROM keys)::int8,"
     " (SELECT count(*) FROM uids)::int8, (SELECT count(*) FROM uids WHERE verified)::int8"},
    {"orphan_handles",
     "SELECT count(*)::int8, coalesce(min(key), 0)::int8 FROM handles h"
     " WHERE NOT EXISTS (SELECT 1 FROM keys k WHERE k.id = h.key)"},
    {"orphan_uids",
     "SELECT count(*)::int8, coalesce(min(key), 0)::int8 FROM uids u"
     " WHERE NOT EXISTS (SELECT 1 FROM keys k WHERE k.id = u.key)"},
    {"keys_without_primary",
     "SELECT count(*)::int8, coalesce(min(id), 0)::int8 FROM keys k WHERE NOT EXISTS"
     " (SELECT 1 FROM handles h WHERE h.key = k.id AND h.position = 0)"},
    {"verified_keys",
     "SELECT DISTINCT h.fingerprint FROM handles h WHERE h.key_id = ANY($1::bytea[])"
     " AND h.position = 0 AND EXISTS (SELECT 1 FROM uids u WHERE u.key = h.key AND u.verified)"},
};

#undef CLAIMANTS
#undef EARLIER_HANDLE
#undef DELETE_KEYS
#undef PRIMARIES_OF
#undef READ_KEYS
static_assert(std::size(kStatements) == kStatementCount, "one text per statement");
static_assert(Backend::kClaimantLimit == 2, "CLAIMANTS says LIMIT 2");

}  // namespace

const char* schema_step(int from) { return kSchemaSteps[from]; }

const char* statement_name(Statement statement) { return kStatements[statement].name; }

const char* statement_sql(Statement statement) { return kStatements[statement].sql; }

}  // namespace storage::postgres
