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
