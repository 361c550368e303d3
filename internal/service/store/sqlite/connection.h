// The SQLite handles the backend runs on: a connection and its prepared
// statements, each owned and closed or finalized when it goes, and Run, one
// use of a prepared statement. Nothing here knows the store's tables
// (schema.h) or its rules (backend.cc).
#ifndef STORE_SQLITE_CONNECTION_H_
#define STORE_SQLITE_CONNECTION_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/openpgp/bytes.h"

namespace storage::sqlite {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// prepare prepares `sql` on `db` into `statement`, with sqlite3_prepare_v3's
// `flags`; SQLITE_OK, or the failure with `statement` left empty.
int prepare(sqlite3* db, const char* sql, unsigned flags, StatementHandle& statement);

// Run is one use of a prepared statement: it binds, steps, reads columns,
// and resets the statement when it goes, so that no statement outlives its
// use holding a read open or a value bound to memory that is gone.
class Run {
 public:
  explicit Run(sqlite3_stmt* statement) : s_(statement) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  // The values are bound SQLITE_STATIC: they must outlive the Run. A value
  // that cannot be bound (too big, no memory) fails the step, so that a
  // lookup never runs with NULL in its place and answers "none".
  void bind(int i, int64_t v) { check(sqlite3_bind_int64(s_, i, v)); }
  void bind(int i, openpgp::ByteSpan v) {
    // A null pointer would bind NULL, not an empty blob.
    static const uint8_t kEmpty = 0;
    check(sqlite3_bind_blob64(s_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_STATIC));
  }
  void bind(int i, std::string_view v) {
    bind(i, openpgp::as_bytes(v));
  }
  void bind_text(int i, std::string_view v) {
    check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }

  // step gives SQLITE_ROW, SQLITE_DONE or the failure.
  int step() { return bound_ == SQLITE_OK ? sqlite3_step(s_) : bound_; }

  int64_t integer(int column) const { return sqlite3_column_int64(s_, column); }
  openpgp::ByteSpan blob(int column) const {
    const void* data = sqlite3_column_blob(s_, column);
    const int size = sqlite3_column_bytes(s_, column);
    if (!data || size <= 0) return {};
    return openpgp::ByteSpan(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
  }
  std::string_view text(int column) const {
    const unsigned char* data = sqlite3_column_text(s_, column);
    const int size = sqlite3_column_bytes(s_, column);
    if (!data || size <= 0) return {};
    return std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  }

 private:
  void check(int rc) {
    if (bound_ == SQLITE_OK) bound_ = rc;
  }

  sqlite3_stmt* s_;
  int bound_ = SQLITE_OK;
};

}  // namespace storage::sqlite

#endif  // STORE_SQLITE_CONNECTION_H_
