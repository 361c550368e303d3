/*
 * Hands a newly prepared statement to its owning handle before looking at the result code, so no
 * path leaks it.
 */
#include "internal/service/store/sqlite/connection.h"

namespace storage::sqlite {

int prepare(sqlite3* db, const char* sql, unsigned flags, StatementHandle& statement) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, flags, &raw, nullptr);
  statement.reset(raw);
  if (rc != SQLITE_OK) statement.reset();
  return rc;
}

}  // namespace storage::sqlite
