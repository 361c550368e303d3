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
