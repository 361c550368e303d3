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

// kFillAddressesAfter is the version whose step the backend follows, in
// the same transaction, by the fill of the addresses of the user IDs stored
// before it: a user ID that is a bare address is found by it from version 3
// on, by the store's rule (store_address), which SQL cannot state.
inline constexpr int kFillAddressesAfter = 2;

// kFillPage is how many user IDs the fill reads at a time.
inline constexpr int kFillPage = 1000;

// The fill's statements, prepared for the upgrade alone. A page: the user
// IDs after (?1, ?2) in the order of their key, that have no address and
// are no longer than ?3 (kMaxBareAddressUid: none longer can be one), at
// most ?4 of them. Then the address ?3 of one of them.
inline constexpr const char* kUidsWithoutAddressSql =
    "SELECT key, position, name FROM uids WHERE (key, position) > (?1, ?2)"
    " AND email_key = x'' AND length(name) <= ?3 ORDER BY key, position LIMIT ?4";
inline constexpr const char* kSetAddressSql =
    "UPDATE uids SET email_key = ?3 WHERE key = ?1 AND position = ?2";

// DeferredIndex is an index a bulk load builds at its end
// (Backend::defer_indexes): its name, and the statement that creates it as
// the schema's steps made it.
struct DeferredIndex {
  const char* name;
  const char* create;
};
// The deferred indexes, by what they find.
enum DeferredIndexName { kInputIndex, kTokenIndex, kEmailKeyIndex, kDeferredIndexCount };
const DeferredIndex& deferred_index(DeferredIndexName index);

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
  kIndexPresent,
  kStatementCount,
};

// statement_sql gives the text of `statement`.
const char* statement_sql(Statement statement);

}  // namespace storage::sqlite

#endif  // STORE_SQLITE_SCHEMA_H_
