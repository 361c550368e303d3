// The store in an SQLite database file: the embedded default.
#ifndef STORE_SQLITE_BACKEND_H_
#define STORE_SQLITE_BACKEND_H_

#include <memory>
#include <string>

#include "internal/openpgp/error.h"
#include "internal/service/store/backend.h"

namespace storage {

// kSqliteSettings are what every connection of the store sets before it
// turns write-ahead logging on (why each: backend.cc's configure).
inline constexpr const char* kSqliteSettings =
    "PRAGMA page_size = 16384;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = -65536;"
    "PRAGMA temp_store = MEMORY;";

// open_sqlite_backend opens the database file at `path`, creating it and its
// schema when absent, in write-ahead-log mode: one writer and many readers,
// in this process or others, each seeing whole transactions only. With
// Access::kReadOnly it opens the file read-only and writes nothing, not
// even at the open: it fails when the file is absent, or holds no store of
// this program's schema version (an older one is upgraded by a writer).
openpgp::Result<std::unique_ptr<Backend>> open_sqlite_backend(
    const std::string& path, Access access = Access::kReadWrite);

}  // namespace storage

#endif  // STORE_SQLITE_BACKEND_H_
