// The SQLite store's rows of address verification (verification_rows.h),
// on the connection of its backend.
#ifndef STORE_SQLITE_VERIFICATION_H_
#define STORE_SQLITE_VERIFICATION_H_

#include <sqlite3.h>

#include <memory>
#include <string>

#include "internal/service/store/verification_rows.h"

namespace storage::sqlite {

// verification_rows gives the rows on `db`, which must outlive them; their
// statements are prepared at their first use. Failures name `path`.
std::unique_ptr<VerificationRows> verification_rows(sqlite3* db, std::string path);

}  // namespace storage::sqlite

#endif  // STORE_SQLITE_VERIFICATION_H_
