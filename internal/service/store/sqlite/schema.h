// The SQLite store's schema and the texts of its statements: the steps that
// build each schema version from the one before, and every statement a
// connection prepares. Running them, and reading and upgrading a file's
// version, is the backend's (backend.cc).
#ifndef STORE_SQLITE_SCHEMA_H_
#define STORE_SQLITE_SCHEMA_H_

#include "internal/service/store/backend.h"

namespace storage::sqlite {

// schema_step gives the SQL that takes a store at schema version `from`
// (0: a new file) to version from + 1, for `from` below kSchemaVersion.
// The version itself is the file's user_version, which the step leaves to
// its caller.
const char* schema_step(int from);

// The statements every connection prepares once.
enum Statement {
  kBeginWrite,
  kBeginRead,
  kCommit,
  kRollback,
  kKeyByFingerprint,
  kKeyById,
  kHandlesOfKey,
  kUidsOfKey,
  kInsertKey,
  kInsertHandle,
  kInsertUid,
  kUpdateKey,
  kDeleteHandles,
  kDeleteUids,
  kSetInput,
  kKnownInput,
  kKnownInputAllVerified,
  // The claimants of a fingerprint or key ID (Backend::claimants), each
  // statement LIMIT Backend::kClaimantLimit.
  kPrimariesByFingerprint,
  kPrimariesByKeyId,
  kSubkeysByFingerprint,
  kSubkeysByKeyId,
  kProvenByFingerprint,
  kProvenByKeyId,
  kKeysByEmailKey,
  kUidByToken,
  kSetVerified,
  kUidExists,
  kRemoveKey,
  kCountsOfKey,
  kAddCounts,
  kStats,
  kScanKeys,
  kCheckCounts,
  kOrphanHandles,
  kOrphanUids,
  kKeysWithoutPrimary,
  kVerifiedKeyByKeyId,
  kStatementCount,
};

// statement_sql gives the text of `statement`.
const char* statement_sql(Statement statement);

}  // namespace storage::sqlite

#endif  // STORE_SQLITE_SCHEMA_H_
