#include "internal/service/store/sqlite/backend.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/service/storage/hex.h"

namespace storage {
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
// once however often it was rewritten: one every 16384 pages (a log of 256
// MiB) instead of 4096 loaded 20,000 keys at 64,000 keys/s instead of
// 56,000, and the tenth 20,000 at 21,000 instead of 18,500.
constexpr int kWriterFrames = 16384;

// kRestartFrames is how large a log the writer lets grow on while the
// checkpointer copies. The log starts again from its beginning only at a
// write transaction that begins once it is copied whole, which a writer
// that commits batch after batch seldom lets happen; waiting for the
// checkpoint under way costs the copying of the last commit's pages (what
// came before is copied already), and a log that keeps its size saves
// writes into new pages of the file, dearer than writes over pages already
// in the page cache, and the deletion of a large log at the close (about
// 0.3 ms a MB here). So past kRestartFrames, once the log holds four
// commits' worth, the next write transaction waits for the checkpointer.
constexpr int kRestartFrames = 1024;

// The schema of each version, as the steps that build it from the one
// before: kSteps[v] takes a store of version v to v + 1, so that an older
// store is upgraded by the steps it lacks, in one transaction.
//
// Fingerprints, key IDs, user IDs and addresses are blobs: a user ID is
// octets, NULs and invalid UTF-8 included, and text would be open to the
// database's own notions of encoding.
//
// Every index over random values (fingerprints, digests, addresses) costs a
// page written for nearly every row once it outgrows the cache, and in WAL
// mode each commit writes every page it dirtied: on a store of 200,000 keys
// a batch of 1000 keys wrote about 90 MB, mostly index pages. So there are
// as few such indexes as the lookups need, each as narrow as it can be:
// - A key's handles hold the primary key too (position 0), so one index by
//   key ID finds a key by any fingerprint or key ID: a fingerprint holds its
//   key ID (handle_key_id), and the row the index points to is checked for
//   the whole fingerprint. The keys have no fingerprint of their own.
// - Token digests are found by their first 8 octets and then compared whole:
//   the rest of a SHA-256 digest would only make the index wider.
// - The input digest is the one random value of the keys table; it comes
//   before the packet in each row, whose overflow pages a read of the digest
//   then never walks.
// The children are WITHOUT ROWID tables keyed by (key, position): that key
// grows with every key stored, so it is appended to, and it is the order a
// key's parts are read back in and the index the cascade of a removal
// walks.
//
// counts holds the figures of stats, kept in the transactions that change
// them, so that stats reads one row however large the store.
constexpr const char* kSteps[] = {
    R"sql(
CREATE TABLE keys (
  id INTEGER PRIMARY KEY,
  input BLOB NOT NULL,
  packet TEXT NOT NULL
);
CREATE INDEX keys_by_input ON keys (input);
CREATE TABLE handles (
  key INTEGER NOT NULL REFERENCES keys (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  fingerprint BLOB NOT NULL,
  key_id BLOB NOT NULL,
  PRIMARY KEY (key, position)
) WITHOUT ROWID;
CREATE INDEX handles_by_key_id ON handles (key_id);
CREATE TABLE uids (
  key INTEGER NOT NULL REFERENCES keys (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  name BLOB NOT NULL,
  email BLOB NOT NULL,
  email_key BLOB NOT NULL,
  verified INTEGER NOT NULL,
  token_digest BLOB NOT NULL,
  PRIMARY KEY (key, position)
) WITHOUT ROWID;
CREATE INDEX uids_by_token ON uids (substr(token_digest, 1, 8));
CREATE INDEX uids_by_email_key ON uids (email_key) WHERE email_key <> x'';
CREATE TABLE counts (
  keys INTEGER NOT NULL,
  uids INTEGER NOT NULL,
  verified_uids INTEGER NOT NULL
);
INSERT INTO counts VALUES (0, 0, 0);
)sql",
};
static_assert(std::size(kSteps) == kSchemaVersion, "one step per schema version");

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The statements every connection prepares once, by their place in kSql.
enum Sql {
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
  kKeysByHandleFingerprint,
  kKeysByKeyId,
  kKeysByEmailKey,
  kUidByToken,
  kSetVerified,
  kUidExists,
  kRemoveKey,
  kCountsOfKey,
  kAddCounts,
  kStats,
  kSqlCount,
};

constexpr const char* kSql[] = {
    "BEGIN IMMEDIATE",
    "BEGIN DEFERRED",
    "COMMIT",
    "ROLLBACK",
    "SELECT key FROM handles WHERE key_id = ?1 AND fingerprint = ?2 AND position = 0",
    "SELECT input, packet FROM keys WHERE id = ?1",
    "SELECT fingerprint, key_id FROM handles WHERE key = ?1 ORDER BY position",
    "SELECT name, email, email_key, verified, token_digest FROM uids WHERE key = ?1 "
    "ORDER BY position",
    "INSERT INTO keys (input, packet) VALUES (?1, ?2)",
    "INSERT INTO handles (key, position, fingerprint, key_id) VALUES (?1, ?2, ?3, ?4)",
    "INSERT INTO uids (key, position, name, email, email_key, verified, token_digest) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "UPDATE keys SET packet = ?2, input = ?3 WHERE id = ?1",
    "DELETE FROM handles WHERE key = ?1",
    "DELETE FROM uids WHERE key = ?1",
    "UPDATE keys SET input = ?2 WHERE id = ?1",
    "SELECT 1 FROM keys WHERE input = ?1 LIMIT 1",
    "SELECT 1 FROM keys WHERE input = ?1 AND NOT EXISTS "
    "(SELECT 1 FROM uids WHERE uids.key = keys.id AND NOT verified) LIMIT 1",
    "SELECT DISTINCT key FROM handles WHERE key_id = ?1 AND fingerprint = ?2 ORDER BY key",
    "SELECT DISTINCT key FROM handles WHERE key_id = ?1 ORDER BY key",
    "SELECT DISTINCT key FROM uids WHERE email_key = ?1 AND email_key <> x'' ORDER BY key",
    "SELECT key, position, verified, token_digest FROM uids "
    "WHERE substr(token_digest, 1, 8) = substr(?1, 1, 8) AND token_digest = ?1 "
    "ORDER BY key, position LIMIT 1",
    "UPDATE uids SET verified = 1 WHERE key = ?1 AND position = ?2 AND NOT verified",
    "SELECT 1 FROM uids WHERE key = ?1 AND position = ?2",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT count(*), coalesce(sum(verified), 0) FROM uids WHERE key = ?1",
    "UPDATE counts SET keys = keys + ?1, uids = uids + ?2, verified_uids = verified_uids + ?3",
    "SELECT keys, uids, verified_uids FROM counts",
};
static_assert(std::size(kSql) == kSqlCount, "one text per statement");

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
  void bind(int i, ByteSpan v) {
    // A null pointer would bind NULL, not an empty blob.
    static const uint8_t kEmpty = 0;
    check(sqlite3_bind_blob64(s_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_STATIC));
  }
  void bind(int i, std::string_view v) {
    bind(i, ByteSpan(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  }
  void bind_text(int i, std::string_view v) {
    check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }

  // step gives SQLITE_ROW, SQLITE_DONE or the failure.
  int step() { return bound_ == SQLITE_OK ? sqlite3_step(s_) : bound_; }

  int64_t integer(int column) const { return sqlite3_column_int64(s_, column); }
  ByteSpan blob(int column) const {
    const void* data = sqlite3_column_blob(s_, column);
    const int size = sqlite3_column_bytes(s_, column);
    if (!data || size <= 0) return {};
    return ByteSpan(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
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

// handle_key_id gives the key ID a fingerprint contains: the last eight
// octets of a version 4 fingerprint (RFC 4880, 12.2), the first eight of a
// version 6 one (RFC 9580, 5.5.4). Empty for another size.
ByteSpan handle_key_id(ByteSpan fingerprint) {
  if (fingerprint.size() == 20) return fingerprint.last(8);
  if (fingerprint.size() == 32) return fingerprint.first(8);
  return {};
}

std::string as_string(ByteSpan bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Checkpointer copies what commits put in the write-ahead log into the
// database file, on a connection and thread of its own, so that a writer
// that commits a lot (a load) neither waits for the copying nor leaves a
// large log for its close to copy: the close of the last connection copies
// what is left and syncs the file, and storing 20,000 keys left 60-70 ms of
// that. A checkpoint runs after each commit that leaves kBackgroundFrames
// or more frames in the log, passively: it copies what no reader still
// needs and takes no lock that a writer or reader waits for, and a commit
// that comes while it copies goes on at the end of the log. A checkpoint
// syncs the log before it copies and the file after, as one that the
// writer ran would.
//
// A writer waits for the checkpointer only to let the log start again from
// its beginning (kRestartFrames, kWriterFrames).
class Checkpointer {
 public:
  // kBackgroundFrames is how large a log is worth a checkpoint of its own:
  // a connection whose commits are of a few keys (a verification, an
  // upload) starts no thread until they add up to as many.
  static constexpr int kBackgroundFrames = 256;

  // start opens a connection to the database file at `path` and starts the
  // thread; nullptr when either cannot be had.
  static std::unique_ptr<Checkpointer> start(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return nullptr;
    // A connection finds the file in WAL mode at its first read.
    if (sqlite3_exec(raw, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return nullptr;
    }
    auto checkpointer = std::unique_ptr<Checkpointer>(new Checkpointer(std::move(db)));
    try {
      checkpointer->thread_ = std::thread([c = checkpointer.get()] { c->run(); });
    } catch (const std::exception&) {
      return nullptr;
    }
    return checkpointer;
  }

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // A checkpoint under way is finished, one only asked for is not: the
  // close copies what is left.
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // poke asks for a checkpoint of what is committed now.
  void poke() {
    {
      std::lock_guard lock(mu_);
      due_ = true;
    }
    wake_.notify_all();
  }

  // settle returns once every checkpoint asked for has run.
  void settle() {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return (!due_ && !running_) || stopped_; });
  }

 private:
  explicit Checkpointer(Db db) : db_(std::move(db)) {}

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return due_ || stop_; });
      if (stop_) break;
      due_ = false;
      running_ = true;
      lock.unlock();
      // A checkpoint that fails leaves the pages in the log, where every
      // reader finds them and the next checkpoint copies them.
      (void)sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
      lock.lock();
      running_ = false;
      wake_.notify_all();
    }
    stopped_ = true;
    wake_.notify_all();
  }

  Db db_;
  std::mutex mu_;
  std::condition_variable wake_;  // for the thread and for settle alike
  bool due_ = false;
  bool running_ = false;
  bool stop_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(Db db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  // setup readies a connection to a database file that may be new: its
  // settings, its schema, and its statements.
  Status setup();

  Status begin_write() override {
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
  Result<std::optional<TokenMatch>> uid_by_token(const Digest& digest) override;
  Status set_verified(int64_t key, size_t position) override;
  Result<bool> remove_key(ByteSpan fingerprint) override;
  Result<StoreStats> stats() override;

 private:
  Error failure(std::string_view what) const {
    return Error::io("sqlite: " + path_ + ": " + std::string(what) + ": " +
                     sqlite3_errmsg(db_.get()));
  }
  Error corrupt(std::string_view what) const {
    return Error::io("sqlite: " + path_ + ": corrupt store: " + std::string(what));
  }

  // exec runs a statement that yields no rows.
  Status exec(Sql sql) {
    Run run(statements_[sql].get());
    if (run.step() != SQLITE_DONE) return failure(kSql[sql]);
    return Status::success();
  }
  // exec_script runs SQL text of the program's own, statement after
  // statement, unprepared: for the settings and the schema.
  Status exec_script(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure(sql);
    return Status::success();
  }
  Result<int64_t> pragma_integer(const char* sql);

  // load reads stored key `id` whole.
  Result<StoredKey> load(int64_t id);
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
  StatementHandle statements_[kSqlCount];
  // checkpointer_ starts with the first commit that leaves a large log,
  // and is stopped, and its connection closed, before this one.
  std::unique_ptr<Checkpointer> checkpointer_;
  bool checkpointer_failed_ = false;
  // absent_ is what the write transaction under way (writing_) found absent.
  AbsentKeys absent_;
  bool writing_ = false;
  int log_frames_ = 0;          // in the log after this connection's last commit
  int last_commit_frames_ = 0;  // what that commit added to it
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

Result<int64_t> SqliteBackend::pragma_integer(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return failure(sql);
  StatementHandle statement(raw);
  Run run(raw);
  if (run.step() != SQLITE_ROW) return failure(sql);
  return run.integer(0);
}

Status SqliteBackend::setup() {
  sqlite3* db = db_.get();
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return failure("busy timeout");
  // A new file takes its page size before its first table. 16 KiB pages
  // hold several keys' texts (1-2 KiB) to a page and make the indexes
  // shallower; with a 64 MiB cache they load the built-in key's shape at
  // about twice the rate of the defaults (4 KiB pages, 2 MiB cache).
  // Checkpoints are the log hook's (committed), not SQLite's own.
  //
  // synchronous=NORMAL in WAL mode syncs at checkpoints, not at every
  // commit: a committed transaction survives the process being killed at
  // any point, and a power failure may lose the last commits, never the
  // consistency of the file.
  if (Status s = exec_script(kSqliteSettings); !s) return s;
  {
    // The journal mode needs the file's exclusive lock the first time. When
    // another connection is opening the same new file, SQLite answers BUSY
    // at once instead of waiting through the busy handler (waiting could
    // deadlock the two), so the change is tried again, up to the timeout.
    sqlite3_stmt* raw = nullptr;
    const char* sql = "PRAGMA journal_mode = WAL";
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return failure(sql);
    StatementHandle statement(raw);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      Run run(raw);
      const int step = run.step();
      if (step == SQLITE_ROW) {
        if (run.text(0) != "wal") {
          return Error::io("sqlite: " + path_ + ": cannot use write-ahead logging (journal mode " +
                           std::string(run.text(0)) + ")");
        }
        break;
      }
      const int primary = step & 0xFF;
      if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
          std::chrono::steady_clock::now() > deadline) {
        return failure(sql);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  sqlite3_wal_hook(db, committed, this);
  if (sqlite3_db_readonly(db, "main") == 1) {
    return Error::io("sqlite: " + path_ + ": the database file is read-only");
  }

  // The version is read and the schema built under the write lock, so that
  // two processes opening a new store build it once.
  if (Status s = exec_script("BEGIN IMMEDIATE"); !s) return s;
  Status schema = [&]() -> Status {
    Result<int64_t> version = pragma_integer("PRAGMA user_version");
    if (!version) return version.error();
    if (*version > kSchemaVersion) {
      return Error{ErrorKind::kUnsupported,
                   "sqlite: " + path_ + ": the store's schema version is " +
                       std::to_string(*version) + ", newer than this program's " +
                       std::to_string(kSchemaVersion) + ": use a newer program"};
    }
    if (*version < 0) return corrupt("schema version " + std::to_string(*version));
    if (*version == 0) {
      // A database of another program's is never taken for a new store.
      Result<int64_t> objects = pragma_integer("SELECT count(*) FROM sqlite_schema");
      if (!objects) return objects.error();
      if (*objects != 0) {
        return Error{ErrorKind::kInvalidArgument,
                     "sqlite: " + path_ + ": holds tables but is not a key store"};
      }
    }
    for (int64_t v = *version; v < kSchemaVersion; ++v) {
      if (Status s = exec_script(kSteps[v]); !s) return s;
    }
    if (*version != kSchemaVersion) {
      // PRAGMA takes no parameters; the version is the program's own number.
      const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
      if (Status s = exec_script(set.c_str()); !s) return s;
    }
    return exec_script("COMMIT");
  }();
  if (!schema) {
    if (!sqlite3_get_autocommit(db)) (void)exec_script("ROLLBACK");
    return schema;
  }

  for (int i = 0; i < kSqlCount; ++i) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
        SQLITE_OK) {
      return failure(kSql[i]);
    }
    statements_[i].reset(raw);
  }
  return Status::success();
}

Result<StoredKey> SqliteBackend::load(int64_t id) {
  StoredKey key;
  key.id = id;
  KeyRow& row = key.row;
  {
    Run run(statements_[kKeyById].get());
    run.bind(1, id);
    const int rc = run.step();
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
  const ByteSpan key_id = handle_key_id(fingerprint);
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
    const ByteSpan derived = handle_key_id(handle.fingerprint);
    if (derived.size() != handle.key_id.size() ||
        !std::equal(derived.begin(), derived.end(), handle.key_id.begin())) {
      return Error::invalid_argument("sqlite: a key handle whose key ID is not its fingerprint's");
    }
    Run run(statements_[kInsertHandle].get());
    run.bind(1, id);
    run.bind(2, static_cast<int64_t>(i));
    run.bind(3, handle.fingerprint);
    run.bind(4, handle.key_id);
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
  for (const Sql sql : {kDeleteHandles, kDeleteUids}) {
    Run run(statements_[sql].get());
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
  const Sql sql = by == By::kFingerprint ? kKeysByHandleFingerprint
                  : by == By::kKeyId     ? kKeysByKeyId
                                         : kKeysByEmailKey;
  std::vector<int64_t> ids;
  {
    Run run(statements_[sql].get());
    if (by == By::kFingerprint) {
      const ByteSpan key_id = handle_key_id(value);
      if (key_id.empty()) return Error::invalid_argument("sqlite: not a fingerprint's size");
      run.bind(1, key_id);
      run.bind(2, value);
    } else {
      run.bind(1, value);
    }
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) ids.push_back(run.integer(0));
    if (rc != SQLITE_DONE) return failure("finding keys");
  }
  return load_all(ids);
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

}  // namespace

Result<std::unique_ptr<Backend>> open_sqlite_backend(const std::string& path) {
  if (path.empty()) return Error::invalid_argument("sqlite: no path to a database file");
  if (path.find('\0') != std::string::npos) {
    return Error::invalid_argument("sqlite: a path with a NUL in it");
  }
  // SQLite's memory statistics take a mutex shared by every connection on
  // each allocation, and nothing here reads them. The setting only takes
  // before SQLite's first use in the process; later it fails, harmlessly.
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* raw = nullptr;
  // No URI names: the path is a file's path, whatever it looks like. A
  // backend is used by one thread at a time (its statements are its own),
  // so the connection goes without SQLite's mutex around every call.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    return Error::io("sqlite: " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  auto backend = std::make_unique<SqliteBackend>(std::move(db), path);
  if (Status s = backend->setup(); !s) return s.error();
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace storage
