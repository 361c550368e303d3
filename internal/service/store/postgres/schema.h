// The PostgreSQL store's schema and the texts of its statements: the steps
// that build each schema version from the one before, every statement a
// connection prepares, the writers' lock and the bulk path's COPYs. Running
// them, and reading and upgrading a database's version, is the backend's
// (backend.cc).
#ifndef STORE_POSTGRES_SCHEMA_H_
#define STORE_POSTGRES_SCHEMA_H_

#include <string_view>

#include "internal/service/store/backend.h"

namespace storage::postgres {

// schema_step gives the SQL that takes a store at schema version `from`
// (0: a database without the store) to version from + 1, for `from` below
// kSchemaVersion, and records that version.
const char* schema_step(int from);

// kWriterLockSql takes the advisory lock that every writer of the store
// takes, for the rest of its transaction (backend.cc says why). Advisory
// locks are the database's, shared by every program using it: the number
// is this program's own.
inline constexpr std::string_view kWriterLockSql =
    "SELECT pg_advisory_xact_lock(7739539464453944933)";

// The bulk path's COPYs, one a table, in the binary format.
inline constexpr std::string_view kCopyKeysSql =
    "COPY keys (id, input, packet) FROM STDIN (FORMAT binary)";
inline constexpr std::string_view kCopyHandlesSql =
    "COPY handles (key, position, fingerprint, key_id, proven) FROM STDIN (FORMAT binary)";
inline constexpr std::string_view kCopyUidsSql =
    "COPY uids (key, position, name, email, email_key, verified, token_digest)"
    " FROM STDIN (FORMAT binary)";

// kFillAddressesAfter is the version whose step the backend follows, in
// the same transaction, by the fill of the addresses of the user IDs stored
// before it: a user ID that is a bare address is found by it from version 3
// on, by the store's rule (store_address), which SQL cannot state.
inline constexpr int kFillAddressesAfter = 2;

// kFillPage is how many user IDs the fill reads at a time.
inline constexpr int kFillPage = 1000;

// The fill's statements, run for the upgrade alone. A page: the user IDs
// after ($1, $2) in the order of their key, that have no address and are
// no longer than $3 (kMaxBareAddressUid: none longer can be one), at most
// $4 of them. Then the addresses of a page's user IDs, as arrays of their
// keys, positions and addresses.
inline constexpr const char* kUidsWithoutAddressSql =
    "SELECT key, position, name FROM uids WHERE (key, position) > ($1::bigint, $2::integer)"
    " AND email_key = ''::bytea AND octet_length(name) <= $3::integer"
    " ORDER BY key, position LIMIT $4::integer";
inline constexpr const char* kSetAddressesSql =
    "UPDATE uids SET email_key = a.email_key"
    " FROM unnest($1::bigint[], $2::bigint[], $3::bytea[]) AS a (key, position, email_key)"
    " WHERE uids.key = a.key AND uids.position = a.position";

// The indexes a bulk load builds at its end (Backend::defer_indexes), as
// version 1 made them: by input digest, by address and by token digest.
// While they are absent (a bulk load under way, or one that a crash or a
// signal stopped) the store is sound and answers every lookup by
// fingerprint or key ID rightly, for the handles' indexes stay: every put
// asks them whether its keys are stored. The statements that would need a
// deferred index say so with ABSENT_INDEX (schema.cc) and find nothing
// rather than read every row; the backend then tells a lookup by address
// or token that the store is being loaded, never "none" for a stored key.
inline constexpr const char* kDropDeferredIndexesSql =
    "DROP INDEX IF EXISTS keys_input, uids_email_key, uids_token_digest";
inline constexpr const char* kBuildDeferredIndexesSql[] = {
    "CREATE INDEX IF NOT EXISTS keys_input ON keys (input)",
    ("CREATE INDEX IF NOT EXISTS uids_email_key ON uids USING hash (email_key)"
     " WHERE email_key <> ''::bytea"),
    "CREATE INDEX IF NOT EXISTS uids_token_digest ON uids USING hash (token_digest)",
    // The planner's statistics of the tables just filled, which autovacuum
    // would take a while to gather: without them a lookup's plan may scan.
    "ANALYZE keys, handles, uids",
};
inline constexpr const char* kIndexesDeferredSql =
    "SELECT to_regclass('keys_input') IS NULL OR to_regclass('uids_email_key') IS NULL"
    " OR to_regclass('uids_token_digest') IS NULL";

// The statements every connection prepares once.
enum Statement {
  kKeysByFingerprints,
  kClaimantsByFingerprint,
  kClaimantsByKeyId,
  kKeysByIds,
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
  kScanKeys,
  kKeyIds,
  kCheckCounts,
  kOrphanHandles,
  kOrphanUids,
  kKeysWithoutPrimary,
  kVerifiedKeys,
  kStatementCount,
};

// statement_name gives the name `statement` is prepared under, and
// statement_sql its text.
const char* statement_name(Statement statement);
const char* statement_sql(Statement statement);

}  // namespace storage::postgres

#endif  // STORE_POSTGRES_SCHEMA_H_
