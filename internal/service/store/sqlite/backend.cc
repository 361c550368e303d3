#include "internal/service/store/sqlite/backend.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/openpgp/key.h"
#include "internal/service/storage/hex.h"
#include "internal/service/store/sqlite/checkpointer.h"
#include "internal/service/store/sqlite/connection.h"
#include "internal/service/store/sqlite/schema.h"
#include "internal/service/store/sqlite/verification.h"

namespace storage::sqlite {
namespace {

using openpgp::Bytes;
using openpgp::ByteSpan;
using openpgp::Error;
using openpgp::ErrorKind;
using openpgp::Result;
using openpgp::Status;

// kBusyTimeoutMs is how long a connection waits for another's lock before it
// fails: a second writer waits for the batch under way, which a bulk load
// keeps to well under a second.
constexpr int kBusyTimeoutMs = 60'000;

// kWriterFrames bounds the write-ahead log, in pages: once it holds as many,
// the writer sees it copied into the database file, itself after its commit
// when it has no checkpointer, else by waiting for the checkpointer before
// its next write transaction (see Checkpointer). Every commit of a bulk load
// rewrites most index pages into the log, and a checkpoint copies each page
// once however often it was rewritten, so the fewer checkpoints a load
// takes, the faster it goes.
constexpr int kWriterFrames = 16384;

// kRestartFrames is how large a log the writer lets grow on while the
// checkpointer copies. The log starts again from its beginning only at a
// write transaction that begins once it is copied whole, which a writer
// that commits batch after batch seldom lets happen; waiting for the
// checkpoint under way costs the copying of the last commit's pages (what
// came before is copied already), and a log that keeps its size saves
// writes into new pages of the file, dearer than writes over pages already
// in the page cache, and the deletion of a large log at the close. So past
// kRestartFrames, once the log holds four commits' worth, the next write
// transaction waits for the checkpointer.
constexpr int kRestartFrames = 1024;

// what_runs says, in a failure's text, what a statement without rows does.
const char* what_runs(Statement statement) {
  switch (statement) {
    case kBeginWrite:
      return "cannot begin a write";
    case kBeginRead:
      return "cannot begin a read";
    case kCommit:
      return "cannot commit";
    case kRollback:
      return "cannot roll back";
    default:
      return statement_sql(statement);
  }
}

std::string as_string(ByteSpan bytes) {
  return std::string(openpgp::as_chars(bytes));
}

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(Db db, std::string path, Access access)
      : db_(std::move(db)), path_(std::move(path)), access_(access) {}

  // open readies a connection: its settings, its schema (created in a new
  // file, upgraded in an older one, only checked when read-only), and its
  // statements. A store whose schema is current is only read, so that
  // opening it never waits for a writer.
  Status open() {
    if (Status s = configure(); !s) return s;
    if (Status s = access_ == Access::kReadOnly ? check_schema() : ensure_schema(); !s) return s;
    return start_session();
  }

  Status begin_write() override {
    if (access_ == Access::kReadOnly) {
      return Error{ErrorKind::kInvalidArgument,
                   "sqlite: " + path_ + ": the store is open for reading only"};
    }
    if (checkpointer_ && log_frames_ >= kRestartFrames &&
        (log_frames_ >= kWriterFrames || 4 * last_commit_frames_ <= log_frames_)) {
      checkpointer_->settle();
      log_frames_ = 0;
    }
    Status begun = exec(kBeginWrite);
    writing_ = begun.ok();
    return begun;
  }
  Status begin_read() override { return exec(kBeginRead); }
  Status commit() override {
    writing_ = false;
    absent_.clear();
    return exec(kCommit);
  }
  void rollback() override {
    writing_ = false;
    absent_.clear();
    // SQLite rolls back by itself after some failures (a full disk, say);
    // a second ROLLBACK would only fail.
    if (!sqlite3_get_autocommit(db_.get())) (void)exec(kRollback);
  }

  Result<std::vector<StoredKey>> keys_by_fingerprint(std::span<const Bytes> fingerprints) override;
  Status insert_keys(std::span<const KeyRow* const> rows) override;
  Status replace_key(int64_t id, const KeyRow& row) override;
  Status set_input(int64_t id, const Digest& input) override;
  Result<std::vector<bool>> known_inputs(std::span<const Digest> inputs,
                                         bool all_verified) override;
  Result<std::vector<StoredKey>> find_keys(By by, ByteSpan value) override;
  Result<Claimants> claimants(By by, ByteSpan value) override;
  Result<std::vector<StoredKey>> keys_by_id(std::span<const int64_t> ids) override;
  Result<std::optional<TokenMatch>> uid_by_token(const Digest& digest) override;
  Status set_verified(int64_t key, size_t position) override;
  Result<bool> remove_key(ByteSpan fingerprint) override;
  Result<StoreStats> stats() override;
  Result<std::vector<StoredKey>> scan_keys(int64_t after, size_t limit, size_t max_text) override;
  Result<std::vector<int64_t>> key_ids(int64_t after, size_t limit) override;
  Result<std::vector<std::string>> check_rows() override;
  // check_row_figures adds to `findings` those of the counts and the rows,
  // and gives them all.
  Result<std::vector<std::string>> check_row_figures(std::vector<std::string>& findings);
  Status backup(const std::string& copy, const std::string& target) override;
  Result<std::vector<Bytes>> verified_keys(std::span<const openpgp::KeyId> key_ids) override;
  VerificationRows& verification() override {
    if (!verification_) verification_ = verification_rows(db_.get(), path_);
    return *verification_;
  }

 private:
  // configure gives the connection its settings and write-ahead logging,
  // before anything is read or written through it.
  Status configure();
  // use_write_ahead_log turns the journal mode to WAL.
  Status use_write_ahead_log();
  // ensure_schema creates the schema in a new file, or upgrades an older
  // one, under the write lock, so that two processes opening a new store
  // build it once.
  Status ensure_schema();
  // check_schema refuses, for a read-only connection, a file that does not
  // hold a store of this program's schema version.
  Status check_schema();
  Error newer_schema(int64_t version) const;
  // fill_addresses gives the stored user IDs without an address the one
  // store_address finds in them, a page at a time, in the transaction of
  // the schema's upgrade.
  Status fill_addresses();
  // schema_version reads the store's schema version: 0 for a new file.
  Result<int64_t> schema_version();
  // start_session prepares the connection's statements.
  Status start_session();

  Error failure(std::string_view what) const {
    return Error::io("sqlite: " + path_ + ": " + std::string(what) + ": " +
                     sqlite3_errmsg(db_.get()));
  }
  Error corrupt(std::string_view what) const {
    return Error::io("sqlite: " + path_ + ": corrupt store: " + std::string(what));
  }

  // exec runs a statement that yields no rows.
  Status exec(Statement statement) {
    Run run(statements_[statement].get());
    if (run.step() != SQLITE_DONE) return failure(what_runs(statement));
    return Status::success();
  }
  // exec_script runs SQL text of the program's own, statement after
  // statement, unprepared: for the settings and the schema. A failure says
  // `what` was being done, not the SQL.
  Status exec_script(const char* sql, std::string_view what) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure(what);
    return Status::success();
  }
  // ids_of gives the keys a claimants statement finds.
  Status ids_of(Statement statement, By by, ByteSpan value, std::vector<int64_t>& ids);

  // load reads stored key `id` whole. With `gone`, a key that is not there
  // sets it and gives an empty key; else it is a corrupt store.
  Result<StoredKey> load(int64_t id, bool* gone = nullptr);
  Result<std::vector<StoredKey>> load_all(std::span<const int64_t> ids);
  Status insert_parts(int64_t id, const KeyRow& row);
  // key_of finds the key whose primary fingerprint is `fingerprint`.
  Result<std::optional<int64_t>> key_of(ByteSpan fingerprint);
  // Counts are a key's user IDs and how many of them are verified.
  struct Counts {
    int64_t uids = 0;
    int64_t verified = 0;
  };
  Result<Counts> counts_of(int64_t id);
  Status add_counts(int64_t keys, int64_t uids, int64_t verified);

  // committed is the log's hook: it runs after each commit of this
  // connection, with the frames now in the log.
  static int committed(void* context, sqlite3* db, const char* name, int frames);

  Db db_;
  std::string path_;
  Access access_;
  StatementHandle statements_[kStatementCount];
  // checkpointer_ starts with the first commit that leaves a large log,
  // and is stopped, and its connection closed, before this one.
  std::unique_ptr<Checkpointer> checkpointer_;
  bool checkpointer_failed_ = false;
  // absent_ is what the write transaction under way (writing_) found absent.
  AbsentKeys absent_;
  bool writing_ = false;
  int log_frames_ = 0;          // in the log after this connection's last commit
  int last_commit_frames_ = 0;  // what that commit added to it
  // verification_'s statements are finalized before db_ closes.
  std::unique_ptr<VerificationRows> verification_;
};

int SqliteBackend::committed(void* context, sqlite3* db, const char* name, int frames) {
  auto* backend = static_cast<SqliteBackend*>(context);
  // A log that started again holds only this commit.
  backend->last_commit_frames_ =
      frames > backend->log_frames_ ? frames - backend->log_frames_ : frames;
  backend->log_frames_ = frames;
  if (frames >= Checkpointer::kBackgroundFrames && !backend->checkpointer_ &&
      !backend->checkpointer_failed_) {
    try {
      backend->checkpointer_ = Checkpointer::start(backend->path_);
    } catch (const std::bad_alloc&) {
    }
    backend->checkpointer_failed_ = !backend->checkpointer_;
  }
  if (frames >= Checkpointer::kBackgroundFrames && backend->checkpointer_) {
    backend->checkpointer_->poke();
  } else if (frames >= kWriterFrames) {
    // With no checkpointer the writer copies the log itself, once it is
    // large.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

Status SqliteBackend::configure() {
  sqlite3* db = db_.get();
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return failure("busy timeout");
  // A new file takes its page size before its first table. 16 KiB pages
  // hold several keys' texts (1-2 KiB) to a page and make the indexes
  // shallower, and with a 64 MiB cache they load keys faster than the
  // defaults (4 KiB pages, 2 MiB cache). Checkpoints are the log hook's
  // (committed), not SQLite's own.
  //
  // synchronous=NORMAL in WAL mode syncs at checkpoints, not at every
  // commit: a committed transaction survives the process being killed at
  // any point, and a power failure may lose the last commits, never the
  // consistency of the file.
  //
  // A read-only connection sets nothing that would write: it reads a store
  // in the journal mode its writers left it in.
  if (Status s = exec_script(kSqliteSettings, "cannot apply the connection's settings"); !s) {
    return s;
  }
  if (access_ == Access::kReadOnly) return Status::success();
  if (Status s = use_write_ahead_log(); !s) return s;
  sqlite3_wal_hook(db, committed, this);
  if (sqlite3_db_readonly(db, "main") == 1) {
    return Error::io("sqlite: " + path_ + ": the database file is read-only");
  }
  return Status::success();
}

Status SqliteBackend::use_write_ahead_log() {
  // The journal mode needs the file's exclusive lock the first time. When
  // another connection is opening the same new file, SQLite answers BUSY at
  // once instead of waiting through the busy handler (waiting could
  // deadlock the two), so the change is tried again, up to the timeout.
  const char* sql = "PRAGMA journal_mode = WAL";
  const char* what = "cannot turn write-ahead logging on";
  StatementHandle statement;
  if (prepare(db_.get(), sql, 0, statement) != SQLITE_OK) return failure(what);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Run run(statement.get());
    const int step = run.step();
    if (step == SQLITE_ROW) {
      if (run.text(0) != "wal") {
        return Error::io("sqlite: " + path_ + ": cannot use write-ahead logging (journal mode " +
                         std::string(run.text(0)) + ")");
      }
      return Status::success();
    }
    const int primary = step & 0xFF;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
        std::chrono::steady_clock::now() > deadline) {
      return failure(what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Status SqliteBackend::ensure_schema() {
  // A current store is only read: the write lock is taken only to build or
  // upgrade the schema, and then the version is read again under it.
  Result<int64_t> current = schema_version();
  if (!current) return current.error();
  if (*current == kSchemaVersion) return Status::success();
  if (*current > kSchemaVersion) return newer_schema(*current);
  if (Status s = exec_script("BEGIN IMMEDIATE", "cannot take the write lock"); !s) return s;
  Status done = [&]() -> Status {
    Result<int64_t> version = schema_version();
    if (!version) return version.error();
    if (*version > kSchemaVersion) return newer_schema(*version);
    for (int64_t v = *version; v < kSchemaVersion; ++v) {
      const std::string what = "cannot build schema version " + std::to_string(v + 1);
      if (Status s = exec_script(schema_step(static_cast<int>(v)), what); !s) return s;
      if (v == kFillAddressesAfter) {
        if (Status s = fill_addresses(); !s) return s;
      }
    }
    if (*version != kSchemaVersion) {
      // PRAGMA takes no parameters; the version is the program's own number.
      const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
      if (Status s = exec_script(set.c_str(), "cannot record the schema version"); !s) return s;
    }
    return exec_script("COMMIT", "cannot commit the schema");
  }();
  if (!done && !sqlite3_get_autocommit(db_.get())) (void)exec_script("ROLLBACK", "rollback");
  return done;
}

Status SqliteBackend::fill_addresses() {
  const char* what = "cannot fill the addresses of stored user IDs";
  StatementHandle page, set;
  if (prepare(db_.get(), kUidsWithoutAddressSql, 0, page) != SQLITE_OK ||
      prepare(db_.get(), kSetAddressSql, 0, set) != SQLITE_OK) {
    return failure(what);
  }
  struct Found {
    int64_t key;
    int64_t position;
    std::string address;
  };
  std::vector<Found> found;
  int64_t key = INT64_MIN, position = INT64_MIN;
  for (;;) {
    // A page is read whole before any row of it is written.
    found.clear();
    int rows = 0;
    {
      Run run(page.get());
      run.bind(1, key);
      run.bind(2, position);
      run.bind(3, static_cast<int64_t>(kMaxBareAddressUid));
      run.bind(4, int64_t{kFillPage});
      int step;
      while ((step = run.step()) == SQLITE_ROW) {
        ++rows;
        key = run.integer(0);
        position = run.integer(1);
        std::string address = email_key(store_address(openpgp::as_chars(run.blob(2))));
        if (!address.empty()) found.push_back({key, position, std::move(address)});
      }
      if (step != SQLITE_DONE) return failure(what);
    }
    for (const Found& f : found) {
      Run run(set.get());
      run.bind(1, f.key);
      run.bind(2, f.position);
      run.bind(3, f.address);
      if (run.step() != SQLITE_DONE) return failure(what);
    }
    if (rows < kFillPage) return Status::success();
  }
}

Status SqliteBackend::check_schema() {
  Result<int64_t> version = schema_version();
  if (!version) return version.error();
  if (*version > kSchemaVersion) return newer_schema(*version);
  if (*version == 0) {
    return Error{ErrorKind::kInvalidArgument, "sqlite: " + path_ + ": not a key store (empty)"};
  }
  if (*version < kSchemaVersion) {
    return Error{ErrorKind::kUnsupported,
                 "sqlite: " + path_ + ": the store's schema version is " +
                     std::to_string(*version) + ", older than this program's " +
                     std::to_string(kSchemaVersion) +
                     ": a command that writes (load, add, verify, remove) upgrades it"};
  }
  return Status::success();
}

Error SqliteBackend::newer_schema(int64_t version) const {
  return Error{ErrorKind::kUnsupported,
               "sqlite: " + path_ + ": the store's schema version is " + std::to_string(version) +
                   ", newer than this program's " + std::to_string(kSchemaVersion) +
                   ": use a newer program"};
}

Result<int64_t> SqliteBackend::schema_version() {
  // One statement, so that both answers are of one committed state: read
  // apart, a store another connection builds meanwhile would show its
  // tables but not yet its version.
  StatementHandle statement;
  if (prepare(db_.get(),
              "SELECT user_version, (SELECT count(*) FROM sqlite_schema) FROM pragma_user_version",
              0, statement) != SQLITE_OK) {
    return failure("cannot read the schema");
  }
  Run run(statement.get());
  if (run.step() != SQLITE_ROW) return failure("cannot read the schema");
  const int64_t version = run.integer(0);
  const int64_t objects = run.integer(1);
  if (version < 0) return corrupt("schema version " + std::to_string(version));
  // A database of another program's is never taken for a new store.
  if (version == 0 && objects != 0) {
    return Error{ErrorKind::kInvalidArgument,
                 "sqlite: " + path_ + ": holds tables but is not a key store"};
  }
  return version;
}

Status SqliteBackend::start_session() {
  for (int i = 0; i < kStatementCount; ++i) {
    const char* sql = statement_sql(static_cast<Statement>(i));
    if (prepare(db_.get(), sql, SQLITE_PREPARE_PERSISTENT, statements_[i]) != SQLITE_OK) {
      return failure("not a key store of this program's (" + std::string(sql) + ")");
    }
  }
  return Status::success();
}

Result<StoredKey> SqliteBackend::load(int64_t id, bool* gone) {
  StoredKey key;
  key.id = id;
  KeyRow& row = key.row;
  {
    Run run(statements_[kKeyById].get());
    run.bind(1, id);
    const int rc = run.step();
    if (rc == SQLITE_DONE && gone) {
      *gone = true;
      return key;
    }
    if (rc == SQLITE_DONE) return corrupt("key " + std::to_string(id) + " is gone");
    if (rc != SQLITE_ROW) return failure("reading a key");
    const ByteSpan input = run.blob(0);
    if (input.size() != row.input.size()) return corrupt("an input digest of the wrong size");
    row.packet = run.text(1);
    std::memcpy(row.input.data(), input.data(), input.size());
  }
  {
    Run run(statements_[kHandlesOfKey].get());
    run.bind(1, id);
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      const ByteSpan key_id = run.blob(1);
      KeyHandle& handle = row.handles.emplace_back();
      if (key_id.size() != handle.key_id.size()) return corrupt("a key ID of the wrong size");
      const ByteSpan fingerprint = run.blob(0);
      handle.fingerprint.assign(fingerprint.begin(), fingerprint.end());
      std::memcpy(handle.key_id.data(), key_id.data(), key_id.size());
      handle.proven = run.integer(2) != 0;
    }
    if (rc != SQLITE_DONE) return failure("reading a key's handles");
    if (row.handles.empty()) return corrupt("key " + std::to_string(id) + " has no handles");
    row.fingerprint = fingerprint_text(row.handles.front().fingerprint);
  }
  {
    Run run(statements_[kUidsOfKey].get());
    run.bind(1, id);
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      UidRow& uid = row.uids.emplace_back();
      const ByteSpan digest = run.blob(4);
      if (digest.size() != uid.token_digest.size()) {
        return corrupt("a token digest of the wrong size");
      }
      uid.name = as_string(run.blob(0));
      uid.email = as_string(run.blob(1));
      uid.email_key = as_string(run.blob(2));
      uid.verified = run.integer(3) != 0;
      std::memcpy(uid.token_digest.data(), digest.data(), digest.size());
    }
    if (rc != SQLITE_DONE) return failure("reading a key's user IDs");
  }
  return key;
}

Result<std::vector<StoredKey>> SqliteBackend::load_all(std::span<const int64_t> ids) {
  std::vector<StoredKey> keys;
  keys.reserve(ids.size());
  for (const int64_t id : ids) {
    Result<StoredKey> key = load(id);
    if (!key) return key.error();
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<std::vector<StoredKey>> SqliteBackend::keys_by_id(std::span<const int64_t> ids) {
  std::vector<StoredKey> keys;
  for (const int64_t id : ids) {
    bool gone = false;
    Result<StoredKey> key = load(id, &gone);
    if (!key) return key.error();
    if (!gone) keys.push_back(std::move(*key));
  }
  return keys;
}

Result<std::vector<StoredKey>> SqliteBackend::keys_by_fingerprint(
    std::span<const Bytes> fingerprints) {
  std::vector<int64_t> ids;
  for (const Bytes& fingerprint : fingerprints) {
    Result<std::optional<int64_t>> id = key_of(fingerprint);
    if (!id) return id.error();
    if (*id) ids.push_back(**id);
  }
  // A fingerprint named twice is one key. Sorted, a batch of ten thousand
  // stored keys is not searched ten thousand times over, and its rows are
  // read in the file's order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Result<std::vector<StoredKey>> keys = load_all(ids);
  if (keys && writing_) absent_.note(fingerprints, *keys);
  return keys;
}

Result<std::optional<int64_t>> SqliteBackend::key_of(ByteSpan fingerprint) {
  const ByteSpan key_id = openpgp::key_id_of_fingerprint(fingerprint);
  if (key_id.empty()) return std::optional<int64_t>();
  Run run(statements_[kKeyByFingerprint].get());
  run.bind(1, key_id);
  run.bind(2, fingerprint);
  const int rc = run.step();
  if (rc == SQLITE_ROW) return std::optional<int64_t>(run.integer(0));
  if (rc != SQLITE_DONE) return failure("finding keys by fingerprint");
  return std::optional<int64_t>();
}

Result<SqliteBackend::Counts> SqliteBackend::counts_of(int64_t id) {
  Run run(statements_[kCountsOfKey].get());
  run.bind(1, id);
  if (run.step() != SQLITE_ROW) return failure("counting a key's user IDs");
  return Counts{run.integer(0), run.integer(1)};
}

Status SqliteBackend::add_counts(int64_t keys, int64_t uids, int64_t verified) {
  if (keys == 0 && uids == 0 && verified == 0) return Status::success();
  Run run(statements_[kAddCounts].get());
  run.bind(1, keys);
  run.bind(2, uids);
  run.bind(3, verified);
  if (run.step() != SQLITE_DONE) return failure("counting");
  if (sqlite3_changes(db_.get()) != 1) return corrupt("no counts");
  return Status::success();
}

Status SqliteBackend::insert_parts(int64_t id, const KeyRow& row) {
  for (size_t i = 0; i < row.handles.size(); ++i) {
    const KeyHandle& handle = row.handles[i];
    // A handle whose key ID is not its fingerprint's would not be found by
    // that fingerprint.
    const ByteSpan derived = openpgp::key_id_of_fingerprint(handle.fingerprint);
    if (derived.size() != handle.key_id.size() ||
        !std::equal(derived.begin(), derived.end(), handle.key_id.begin())) {
      return Error::invalid_argument("sqlite: a key handle whose key ID is not its fingerprint's");
    }
    Run run(statements_[kInsertHandle].get());
    run.bind(1, id);
    run.bind(2, static_cast<int64_t>(i));
    run.bind(3, handle.fingerprint);
    run.bind(4, handle.key_id);
    run.bind(5, int64_t{handle.proven && i > 0 ? 1 : 0});
    if (run.step() != SQLITE_DONE) return failure("storing a key's handles");
  }
  for (size_t i = 0; i < row.uids.size(); ++i) {
    const UidRow& uid = row.uids[i];
    Run run(statements_[kInsertUid].get());
    run.bind(1, id);
    run.bind(2, static_cast<int64_t>(i));
    run.bind(3, uid.name);
    run.bind(4, uid.email);
    run.bind(5, uid.email_key);
    run.bind(6, int64_t{uid.verified ? 1 : 0});
    run.bind(7, uid.token_digest);
    if (run.step() != SQLITE_DONE) return failure("storing a key's user IDs");
  }
  return Status::success();
}

Status SqliteBackend::insert_keys(std::span<const KeyRow* const> rows) {
  int64_t uids = 0, verified = 0;
  for (const KeyRow* row : rows) {
    if (row->handles.empty()) return Error::invalid_argument("sqlite: a key without handles");
    // The check that no key is stored twice, for the keys the transaction
    // did not find absent already (AbsentKeys).
    if (!absent_.take(row->handles.front().fingerprint)) {
      Result<std::optional<int64_t>> stored = key_of(row->handles.front().fingerprint);
      if (!stored) return stored.error();
      if (*stored) {
        return Error::invalid_argument("sqlite: key " + row->fingerprint + " is stored already");
      }
    }
    {
      Run run(statements_[kInsertKey].get());
      run.bind(1, row->input);
      run.bind_text(2, row->packet);
      if (run.step() != SQLITE_DONE) return failure("storing a key");
    }
    if (Status s = insert_parts(sqlite3_last_insert_rowid(db_.get()), *row); !s) return s;
    uids += static_cast<int64_t>(row->uids.size());
    for (const UidRow& uid : row->uids) verified += uid.verified ? 1 : 0;
  }
  return add_counts(static_cast<int64_t>(rows.size()), uids, verified);
}

Status SqliteBackend::replace_key(int64_t id, const KeyRow& row) {
  {
    Run run(statements_[kUpdateKey].get());
    run.bind(1, id);
    run.bind_text(2, row.packet);
    run.bind(3, row.input);
    if (run.step() != SQLITE_DONE) return failure("replacing a key");
    if (sqlite3_changes(db_.get()) != 1) return corrupt("key " + std::to_string(id) + " is gone");
  }
  Result<Counts> before = counts_of(id);
  if (!before) return before.error();
  for (const Statement statement : {kDeleteHandles, kDeleteUids}) {
    Run run(statements_[statement].get());
    run.bind(1, id);
    if (run.step() != SQLITE_DONE) return failure("replacing a key");
  }
  if (Status s = insert_parts(id, row); !s) return s;
  int64_t verified = 0;
  for (const UidRow& uid : row.uids) verified += uid.verified ? 1 : 0;
  return add_counts(0, static_cast<int64_t>(row.uids.size()) - before->uids,
                    verified - before->verified);
}

Status SqliteBackend::set_input(int64_t id, const Digest& input) {
  Run run(statements_[kSetInput].get());
  run.bind(1, id);
  run.bind(2, input);
  if (run.step() != SQLITE_DONE) return failure("recording a key's input");
  return Status::success();
}

Result<std::vector<bool>> SqliteBackend::known_inputs(std::span<const Digest> inputs,
                                                      bool all_verified) {
  std::vector<bool> known;
  known.reserve(inputs.size());
  sqlite3_stmt* statement = statements_[all_verified ? kKnownInputAllVerified : kKnownInput].get();
  for (const Digest& input : inputs) {
    Run run(statement);
    run.bind(1, input);
    const int rc = run.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failure("looking up inputs");
    known.push_back(rc == SQLITE_ROW);
  }
  return known;
}

Result<std::vector<StoredKey>> SqliteBackend::find_keys(By by, ByteSpan value) {
  if (by != By::kEmailKey) return Error::invalid_argument("sqlite: find_keys by address only");
  std::vector<int64_t> ids;
  {
    Run run(statements_[kKeysByEmailKey].get());
    run.bind(1, value);
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) ids.push_back(run.integer(0));
    if (rc != SQLITE_DONE) return failure("finding keys");
  }
  return load_all(ids);
}

Status SqliteBackend::ids_of(Statement statement, By by, ByteSpan value,
                             std::vector<int64_t>& ids) {
  Run run(statements_[statement].get());
  if (by == By::kFingerprint) {
    const ByteSpan key_id = openpgp::key_id_of_fingerprint(value);
    if (key_id.empty()) return Error::invalid_argument("sqlite: not a fingerprint's size");
    run.bind(1, key_id);
    run.bind(2, value);
  } else {
    run.bind(1, value);
  }
  int rc;
  while ((rc = run.step()) == SQLITE_ROW) ids.push_back(run.integer(0));
  if (rc != SQLITE_DONE) return failure("finding keys");
  return Status::success();
}

Result<Backend::Claimants> SqliteBackend::claimants(By by, ByteSpan value) {
  if (by == By::kEmailKey) return Error::invalid_argument("sqlite: claimants of an address");
  const bool whole = by == By::kFingerprint;
  Claimants found;
  if (Status s = ids_of(whole ? kPrimariesByFingerprint : kPrimariesByKeyId, by, value,
                        found.primaries);
      !s) {
    return s.error();
  }
  if (Status s = ids_of(whole ? kSubkeysByFingerprint : kSubkeysByKeyId, by, value, found.subkeys);
      !s) {
    return s.error();
  }
  if (Status s = ids_of(whole ? kProvenByFingerprint : kProvenByKeyId, by, value, found.proven);
      !s) {
    return s.error();
  }
  return found;
}

Result<std::optional<TokenMatch>> SqliteBackend::uid_by_token(const Digest& digest) {
  Run run(statements_[kUidByToken].get());
  run.bind(1, digest);
  const int rc = run.step();
  if (rc == SQLITE_DONE) return std::optional<TokenMatch>();
  if (rc != SQLITE_ROW) return failure("finding a token");
  TokenMatch match;
  match.key = run.integer(0);
  const int64_t position = run.integer(1);
  if (position < 0) return corrupt("a user ID at a negative position");
  match.position = static_cast<size_t>(position);
  match.verified = run.integer(2) != 0;
  const ByteSpan stored = run.blob(3);
  if (stored.size() != match.token_digest.size()) {
    return corrupt("a token digest of the wrong size");
  }
  std::memcpy(match.token_digest.data(), stored.data(), stored.size());
  return std::optional<TokenMatch>(match);
}

Status SqliteBackend::set_verified(int64_t key, size_t position) {
  Run run(statements_[kSetVerified].get());
  run.bind(1, key);
  run.bind(2, static_cast<int64_t>(position));
  if (run.step() != SQLITE_DONE) return failure("verifying a user ID");
  if (sqlite3_changes(db_.get()) == 1) return add_counts(0, 0, 1);
  // Verified already, or gone.
  Run exists(statements_[kUidExists].get());
  exists.bind(1, key);
  exists.bind(2, static_cast<int64_t>(position));
  const int rc = exists.step();
  if (rc == SQLITE_DONE) return corrupt("the user ID to verify is gone");
  if (rc != SQLITE_ROW) return failure("verifying a user ID");
  return Status::success();
}

Result<bool> SqliteBackend::remove_key(ByteSpan fingerprint) {
  Result<std::optional<int64_t>> id = key_of(fingerprint);
  if (!id) return id.error();
  if (!*id) return false;
  Result<Counts> counts = counts_of(**id);
  if (!counts) return counts.error();
  {
    // The handles and user IDs go with the key, by the schema's cascade.
    Run run(statements_[kRemoveKey].get());
    run.bind(1, **id);
    if (run.step() != SQLITE_DONE) return failure("removing a key");
    if (sqlite3_changes(db_.get()) != 1) return corrupt("key " + std::to_string(**id) + " is gone");
  }
  if (Status s = add_counts(-1, -counts->uids, -counts->verified); !s) return s.error();
  return true;
}

Result<StoreStats> SqliteBackend::stats() {
  Run run(statements_[kStats].get());
  if (run.step() != SQLITE_ROW) return failure("counting");
  if (run.integer(0) < 0 || run.integer(1) < 0 || run.integer(2) < 0) {
    return corrupt("negative counts");
  }
  StoreStats stats;
  stats.keys = static_cast<uint64_t>(run.integer(0));
  stats.uids = static_cast<uint64_t>(run.integer(1));
  stats.verified_uids = static_cast<uint64_t>(run.integer(2));
  return stats;
}

Result<std::vector<int64_t>> SqliteBackend::key_ids(int64_t after, size_t limit) {
  std::vector<int64_t> ids;
  Run run(statements_[kScanKeys].get());
  run.bind(1, after);
  run.bind(2, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
  int rc;
  while ((rc = run.step()) == SQLITE_ROW) ids.push_back(run.integer(0));
  if (rc != SQLITE_DONE) return failure("scanning the keys");
  return ids;
}

Result<std::vector<StoredKey>> SqliteBackend::scan_keys(int64_t after, size_t limit,
                                                        size_t max_text) {
  Result<std::vector<int64_t>> ids = key_ids(after, limit);
  if (!ids) return ids.error();
  std::vector<StoredKey> keys;
  size_t text = 0;
  for (const int64_t id : *ids) {
    if (!keys.empty() && text >= max_text) break;
    Result<StoredKey> key = load(id);
    if (!key) return key.error();
    text += key->row.packet.size();
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<std::vector<std::string>> SqliteBackend::check_rows() {
  std::vector<std::string> findings;
  {
    // The file's own check: its pages, its b-trees, its indexes against
    // their tables. At most 100 findings, each one line.
    StatementHandle statement;
    const char* sql = "PRAGMA integrity_check(100)";
    if (prepare(db_.get(), sql, 0, statement) != SQLITE_OK) return failure(sql);
    Run run(statement.get());
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      // A row may hold several findings, a line each.
      std::string_view text = run.text(0);
      if (text == "ok") continue;
      while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        if (const std::string_view line = text.substr(0, end);
            !line.empty() && !line.starts_with("*** in database")) {
          findings.push_back("sqlite: " + path_ + ": " + std::string(line));
        }
        text.remove_prefix(std::min(end + 1, text.size()));
      }
    }
    if (rc != SQLITE_DONE) {
      findings.push_back("sqlite: " + path_ + ": integrity check: " + sqlite3_errmsg(db_.get()));
      return findings;
    }
  }
  // In a damaged file the rows' checks below may not run at all: what they
  // cannot read is then one more finding, not a failure of the check that
  // hides the damage found.
  const bool damaged = !findings.empty();
  Result<std::vector<std::string>> rows = check_row_figures(findings);
  if (!rows && damaged) {
    findings.push_back("sqlite: " + path_ + ": the rows were not checked: " + rows.error().text);
    return findings;
  }
  return rows;
}

Result<std::vector<std::string>> SqliteBackend::check_row_figures(
    std::vector<std::string>& findings) {
  RowFigures figures;
  {
    Run run(statements_[kCheckCounts].get());
    if (run.step() != SQLITE_ROW) return failure("checking the counts");
    for (int i = 0; i < 3; ++i) figures.counted[i] = run.integer(i);
    figures.counts_rows = run.integer(3);
    for (int i = 0; i < 3; ++i) figures.actual[i] = run.integer(4 + i);
  }
  const auto pair = [&](Statement statement, int64_t& count, int64_t& key) -> Status {
    Run run(statements_[statement].get());
    if (run.step() != SQLITE_ROW) return failure("checking the rows");
    count = run.integer(0);
    key = run.integer(1);
    return Status::success();
  };
  if (Status s = pair(kOrphanHandles, figures.orphan_handles, figures.orphan_handles_key); !s) {
    return s.error();
  }
  if (Status s = pair(kOrphanUids, figures.orphan_uids, figures.orphan_uids_key); !s) {
    return s.error();
  }
  if (Status s = pair(kKeysWithoutPrimary, figures.without_primary, figures.without_primary_key);
      !s) {
    return s.error();
  }
  for (std::string& line : row_findings(figures, "sqlite: " + path_)) {
    findings.push_back(std::move(line));
  }
  return std::move(findings);
}

Status SqliteBackend::backup(const std::string& copy, const std::string& target) {
  // The copy must not take the place of the store, nor of a database whose
  // log beside it would be played into the copy when it is opened.
  struct stat ours {}, theirs {};
  if (::stat(path_.c_str(), &ours) == 0 && ::stat(target.c_str(), &theirs) == 0 &&
      ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino) {
    return Error::invalid_argument("sqlite: " + target + " is the store itself");
  }
  for (const char* beside : {"-wal", "-journal"}) {
    if (::access((target + beside).c_str(), F_OK) == 0) {
      return Error::invalid_argument("sqlite: " + target + " is a database in use (" + target +
                                     beside + " is beside it)");
    }
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
  Db into(raw);
  if (opened != SQLITE_OK) {
    return Error::io("sqlite: " + copy + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
  }
  const auto copy_failure = [&](std::string_view what) {
    return Error::io("sqlite: " + copy + ": " + std::string(what) + ": " +
                     sqlite3_errmsg(into.get()));
  };
  // One step of all pages: the copy is read in one read transaction, one
  // committed state, while writers go on in the log.
  sqlite3_backup* run = sqlite3_backup_init(into.get(), "main", db_.get(), "main");
  if (!run) return copy_failure("backup");
  int rc;
  for (int tries = 0;; ++tries) {
    rc = sqlite3_backup_step(run, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || tries == 100) break;
    sqlite3_sleep(50);
  }
  sqlite3_backup_finish(run);
  if (rc != SQLITE_DONE) return copy_failure("backup");
  StatementHandle statement;
  if (prepare(into.get(), "PRAGMA integrity_check(1)", 0, statement) != SQLITE_OK) {
    return copy_failure("integrity check");
  }
  {
    Run check(statement.get());
    if (check.step() != SQLITE_ROW) return copy_failure("integrity check");
    if (check.text(0) != "ok") {
      return Error::io("sqlite: " + copy + ": the copy fails its integrity check: " +
                       std::string(check.text(0)));
    }
  }
  statement.reset();
  if (sqlite3_close(into.release()) != SQLITE_OK) return Error::io("sqlite: " + copy + ": close");
  return Status::success();
}

Result<std::vector<Bytes>> SqliteBackend::verified_keys(std::span<const openpgp::KeyId> key_ids) {
  std::vector<Bytes> fingerprints;
  for (const openpgp::KeyId& key_id : key_ids) {
    Run run(statements_[kVerifiedKeyByKeyId].get());
    run.bind(1, ByteSpan(key_id));
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      const ByteSpan fingerprint = run.blob(0);
      Bytes found(fingerprint.begin(), fingerprint.end());
      if (std::find(fingerprints.begin(), fingerprints.end(), found) == fingerprints.end()) {
        fingerprints.push_back(std::move(found));
      }
    }
    if (rc != SQLITE_DONE) return failure("looking up verified keys");
  }
  return fingerprints;
}

}  // namespace
}  // namespace storage::sqlite

namespace storage {

openpgp::Result<std::unique_ptr<Backend>> open_sqlite_backend(const std::string& path,
                                                              Access access) {
  if (path.empty()) return openpgp::Error::invalid_argument("sqlite: no path to a database file");
  if (path.find('\0') != std::string::npos) {
    return openpgp::Error::invalid_argument("sqlite: a path with a NUL in it");
  }
  // SQLite's memory statistics take a mutex shared by every connection on
  // each allocation, and nothing here reads them. The setting only takes
  // before SQLite's first use in the process; later it fails, harmlessly.
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // A read-only store is never created: its file must be there.
  struct stat st;
  if (access == Access::kReadOnly && stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return openpgp::Error::io("sqlite: " + path + ": no such store (the file does not exist)");
  }
  sqlite3* raw = nullptr;
  // No URI names: the path is a file's path, whatever it looks like. A
  // backend is used by one thread at a time (its statements are its own),
  // so the connection goes without SQLite's mutex around every call.
  const int flags = SQLITE_OPEN_NOMUTEX | (access == Access::kReadOnly
                                                ? SQLITE_OPEN_READONLY
                                                : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  sqlite::Db db(raw);
  if (rc != SQLITE_OK) {
    return openpgp::Error::io("sqlite: " + path + ": cannot open the store: " +
                              (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  auto backend = std::make_unique<sqlite::SqliteBackend>(std::move(db), path, access);
  if (openpgp::Status s = backend->open(); !s) return s.error();
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace storage
