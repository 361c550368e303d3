// The contract on SQLite, and what only the SQLite store promises: its file
// format and schema version, write-ahead logging, waiting for another
// writer, and a store that survives its writer being killed.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/store/backend.h"
#include "internal/service/store/sqlite/backend.h"
#include "internal/service/store/sqlite/schema.h"
#include "internal/service/store/store.h"
#include "tests/store/backends/contract.h"
#include "tests/store/backends/store_keys.h"

namespace store_test {
namespace {

namespace fs = std::filesystem;
using storage::Store;

// A folder of this process's stores, removed when the tests end.
class SqliteFolder : public ::testing::Environment {
 public:
  static const fs::path& path() { return path_; }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "store-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  static inline fs::path path_;
};
const auto* const kFolder = ::testing::AddGlobalTestEnvironment(new SqliteFolder);

std::string fresh_path() {
  static std::atomic<int> next{0};
  return (SqliteFolder::path() / ("store-" + std::to_string(next++) + ".db")).string();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContract,
                         ::testing::Values(StoreBackend{"Sqlite",
                                                        [] { return "sqlite:" + fresh_path(); }}),
                         backend_name);

// Raw is a connection of its own to a store's file, to look beneath the store.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    EXPECT_EQ(
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
  }
  ~Raw() { sqlite3_close_v2(db_); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }
  // text gives the first column of the first row of `sql`.
  std::string text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (s && sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::unique_ptr<Store> open_path(const std::string& path) {
  auto store = Store::open("sqlite:" + path);
  EXPECT_TRUE(store.ok()) << store.error().text;
  return store.ok() ? std::move(store).value() : nullptr;
}

TEST(SqliteStore, NewStoreRecordsItsSchemaVersionInWriteAheadLogMode) {
  const std::string path = fresh_path();
  ASSERT_TRUE(open_path(path));
  Raw raw(path);
  EXPECT_EQ(raw.text("PRAGMA user_version"), std::to_string(storage::kSchemaVersion));
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  // Opening it again finds the schema there and keeps it.
  ASSERT_TRUE(open_path(path));
  EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_schema WHERE name = 'keys'"), "1");
}

TEST(SqliteStore, RefusesWhatIsNotAStoreOfItsVersion) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string text;  // a part of the failure's text
  } cases[] = {
      {"newer schema",
       [](const std::string& path) {
         ASSERT_TRUE(open_path(path));
         Raw(path).exec("PRAGMA user_version = " + std::to_string(storage::kSchemaVersion + 1));
       },
       "newer than this program's"},
      {"another program's database",
       [](const std::string& path) { Raw(path).exec("CREATE TABLE notes (body TEXT)"); },
       "not a key store"},
      {"not a database",
       [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); },
       "not a database"},
      {"a folder that is not there", [](const std::string&) {}, "unable to open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fresh_path();
    if (c.name == "a folder that is not there") path += "/absent/store.db";
    c.make(path);
    const std::string before = fs::exists(path) ? Raw(path).text("PRAGMA user_version") : "";
    auto store = Store::open("sqlite:" + path);
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().text.find(c.text), std::string::npos) << store.error().text;
    EXPECT_NE(store.error().text.find(path), std::string::npos) << store.error().text;
    if (!before.empty()) {
      EXPECT_EQ(Raw(path).text("PRAGMA user_version"), before);
    }
  }
  auto empty = Store::open("sqlite:");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, openpgp::ErrorKind::kInvalidArgument);
}

TEST(SqliteStore, RemovingAKeyLeavesNoRowOfIt) {
  const std::string path = fresh_path();
  auto store = open_path(path);
  ASSERT_TRUE(store);
  const StoreKey gone = StoreKey::make(), kept = StoreKey::make();
  auto put = store->put({prepare(gone.block({"a <a@example.org>", "b <b@example.org>"})),
                         prepare(kept.block({"c <c@example.org>"}))});
  ASSERT_TRUE(put.ok()) << put.error().text;
  auto removed = store->remove(gone.fingerprint());
  ASSERT_TRUE(removed.ok() && *removed);
  Raw raw(path);
  EXPECT_EQ(raw.text("SELECT count(*) FROM keys"), "1");
  EXPECT_EQ(raw.text("SELECT count(*) FROM handles"), "4");
  EXPECT_EQ(raw.text("SELECT count(*) FROM uids"), "1");
}

// Nothing but the handle at position 0 makes a key's fingerprint its own:
// another key may hold the same fingerprint as a subkey's, and must neither
// be taken for that key nor keep it from being stored, nor be stored twice,
// not even after a write transaction of this connection found it absent
// and another connection stored it then.
TEST(SqliteStore, APrimaryFingerprintIsOneKeyWhateverSubkeysHoldIt) {
  const std::string path = fresh_path();
  auto opened = storage::open_sqlite_backend(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  storage::Backend& backend = **opened;
  auto other = storage::open_sqlite_backend(path);
  ASSERT_TRUE(other.ok()) << other.error().text;
  storage::PreparedKey a = prepare(StoreKey::make().block({"a <a@example.org>"}));
  const storage::PreparedKey b = prepare(StoreKey::make().block({"b <b@example.org>"}));
  a.row.handles.push_back(b.row.handles.front());
  const std::vector<openpgp::Bytes> b_fingerprint = {b.row.handles.front().fingerprint};
  auto insert = [&](const storage::KeyRow& row, storage::Backend& by) {
    EXPECT_TRUE(by.begin_write().ok());
    const storage::KeyRow* rows[] = {&row};
    openpgp::Status s = by.insert_keys(rows);
    if (s.ok()) s = by.commit();
    if (!s.ok()) by.rollback();
    return s;
  };

  ASSERT_TRUE(insert(a.row, backend).ok());
  ASSERT_TRUE(backend.begin_write().ok());
  auto stored = backend.keys_by_fingerprint(b_fingerprint);
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_TRUE(stored->empty());
  ASSERT_TRUE(backend.commit().ok());
  ASSERT_TRUE(insert(b.row, **other).ok());
  stored = backend.keys_by_fingerprint(b_fingerprint);
  ASSERT_TRUE(stored.ok() && stored->size() == 1);
  EXPECT_EQ(stored->front().row.fingerprint, b.row.fingerprint);
  EXPECT_EQ(stored->front().row.handles.size(), b.row.handles.size());

  auto claimants = backend.claimants(storage::Backend::By::kFingerprint, b_fingerprint.front());
  ASSERT_TRUE(claimants.ok()) << claimants.error().text;
  ASSERT_EQ(claimants->primaries.size(), 1u);
  ASSERT_EQ(claimants->subkeys.size(), 1u);
  const int64_t ids[] = {claimants->subkeys.front(), claimants->primaries.front()};
  auto found = backend.keys_by_id(ids);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].row.fingerprint, a.row.fingerprint);
  EXPECT_EQ((*found)[1].row.fingerprint, b.row.fingerprint);

  const openpgp::Status again = insert(b.row, backend);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text.find("stored already"), std::string::npos) << again.error().text;
  auto stats = backend.stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->keys, 2u);
  EXPECT_EQ(stats->uids, 2u);
}

// A large commit reaches the database file while its store stays open, not
// only the write-ahead log; the close leaves no log behind, and a file that
// holds every key.
TEST(SqliteStore, LargeCommitsAreCopiedIntoTheFileWhileTheStoreIsOpen) {
  const std::string path = fresh_path();
  auto store = open_path(path);
  ASSERT_TRUE(store);
  const auto empty = fs::file_size(path);
  // Twenty keys with a user ID of 200 KB each: about 10 MB of pages, which
  // the writer alone would leave in the log until the log held 256 MB.
  std::vector<storage::PreparedKey> keys;
  for (int i = 0; i < 20; ++i) {
    const std::string uid = "u" + std::to_string(i) + " " + std::string(200'000, 'x');
    keys.push_back(prepare(StoreKey::make().block({uid})));
  }
  auto put = store->put(std::move(keys));
  ASSERT_TRUE(put.ok()) << put.error().text;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::file_size(path) < empty + 4'000'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(fs::file_size(path), empty + 4'000'000);
  store.reset();
  EXPECT_FALSE(fs::exists(path + "-wal"));
  Raw raw(path);
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.text("SELECT count(*) FROM keys"), "20");
}

TEST(SqliteStore, ASecondWriterWaitsForTheFirst) {
  const std::string path = fresh_path();
  auto store = open_path(path);
  ASSERT_TRUE(store);
  const storage::PreparedKey key = prepare(StoreKey::make().block({"w <w@example.org>"}));

  Raw other(path);
  other.exec("BEGIN IMMEDIATE");
  constexpr auto kHeld = std::chrono::milliseconds(300);
  std::thread release([&] {
    std::this_thread::sleep_for(kHeld);
    other.exec("COMMIT");
  });
  const auto start = std::chrono::steady_clock::now();
  auto put = store->put({key});
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_TRUE(put.ok()) << put.error().text;
  EXPECT_GE(waited, kHeld / 2);
  auto stats = store->stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->keys, 1u);
}

TEST(SqliteStore, AWriterKilledMidLoadLeavesEveryCommittedBatch) {
  const std::string path = fresh_path();
  ASSERT_TRUE(open_path(path));
  KilledLoad load = kill_writer_mid_load("sqlite:" + path);

  Raw raw(path);
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.text("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  {
    auto store = open_path(path);
    ASSERT_TRUE(store);
    auto stats = store->stats();
    ASSERT_TRUE(stats.ok());
    // The counts are kept with the rows they count, and died with them.
    EXPECT_EQ(raw.text("SELECT count(*) FROM keys"), std::to_string(stats->keys));
    EXPECT_EQ(raw.text("SELECT count(*) FROM uids"), std::to_string(stats->uids));
  }
  expect_killed_load_completes("sqlite:" + path, load);
}


TEST(SqliteStore, UpgradesAVersion1Store) {
  const std::string path = fresh_path();
  expect_upgrade_from_version_1("sqlite:" + path, [&] {
    Raw(path).exec(
        "DROP INDEX handles_by_proven_key_id; DROP INDEX handles_by_key_id;"
        " ALTER TABLE handles DROP COLUMN proven;"
        " CREATE INDEX handles_by_key_id ON handles (key_id); PRAGMA user_version = 1");
  });
  EXPECT_EQ(Raw(path).text("PRAGMA user_version"), std::to_string(storage::kSchemaVersion));
}

TEST(SqliteStore, UpgradesAVersion3StoreWithTheTablesOfVerification) {
  const std::string path = fresh_path();
  expect_upgrade_from_version_3("sqlite:" + path, [&] {
    Raw(path).exec(
        "DROP TABLE tokens; DROP TABLE mail_limits; DROP TABLE addresses; DROP TABLE blocked;"
        " DROP TABLE secrets; PRAGMA user_version = 3");
  });
  EXPECT_EQ(Raw(path).text("PRAGMA user_version"), std::to_string(storage::kSchemaVersion));
}

TEST(SqliteStore, UpgradesAVersion2StoreFillingTheBareAddresses) {
  const std::string path = fresh_path();
  expect_upgrade_from_version_2(
      "sqlite:" + path, storage::sqlite::kFillPage,
      {.downgrade =
           [&] {
             Raw(path).exec("UPDATE uids SET email_key = x'' WHERE email = x'';"
                            " PRAGMA user_version = 2");
           },
       .break_fill =
           [&] {
             Raw(path).exec(
                 "CREATE TRIGGER refuse BEFORE UPDATE OF email_key ON uids"
                 " WHEN NEW.key = (SELECT max(key) FROM uids)"
                 " BEGIN SELECT RAISE(ABORT, 'refused'); END");
           },
       .mend_fill = [&] { Raw(path).exec("DROP TRIGGER refuse"); },
       .filled =
           [&] {
             return Raw(path).text(
                 "SELECT count(*) FROM uids WHERE email = x'' AND email_key <> x''");
           }});
  EXPECT_EQ(Raw(path).text("PRAGMA user_version"), std::to_string(storage::kSchemaVersion));
}

// Opening and reading never write, and never wait for a writer: a store
// opened read-only is never created and leaves its file as it was; and with
// another connection holding the write lock, every store opens and answers
// at once (the busy timeout is a minute). As root the modes below stop
// nothing, so what holds is the read-only open's own. (Its write-ahead log
// and shared-memory files are SQLite's: a reader makes them where it can.)
TEST(SqliteStore, AReadOnlyOpenWritesNothingAndNoOpenWaitsForAWriter) {
  const fs::path dir = fs::path(fresh_path()).parent_path() / "read-only";
  fs::create_directories(dir);
  const std::string path = (dir / "keys.db").string();
  const std::string missing = (dir / "absent.db").string();
  auto absent = Store::open("sqlite:" + missing, {}, storage::Access::kReadOnly);
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().text.find(missing + ": no such store"), std::string::npos)
      << absent.error().text;
  EXPECT_FALSE(fs::exists(missing));

  const StoreKey k = StoreKey::make();
  {
    auto store = open_path(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put({prepare(k.block({"k <k@example.org>"}))}).ok());
  }
  auto contents = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = contents();
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  {
    auto store = Store::open("sqlite:" + path, {}, storage::Access::kReadOnly);
    ASSERT_TRUE(store.ok()) << store.error().text;
    auto found = (*store)->get(k.fingerprint());
    ASSERT_TRUE(found.ok()) << found.error().text;
    EXPECT_EQ(found->size(), 1u);
    EXPECT_TRUE((*store)->stats().ok());
  }
  fs::permissions(dir, fs::perms::owner_all);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(contents(), before);

  auto writer = storage::open_sqlite_backend(path);
  ASSERT_TRUE(writer.ok()) << writer.error().text;
  ASSERT_TRUE((*writer)->begin_write().ok());
  for (const storage::Access access : {storage::Access::kReadOnly, storage::Access::kReadWrite}) {
    const auto start = std::chrono::steady_clock::now();
    auto store = Store::open("sqlite:" + path, {}, access);
    ASSERT_TRUE(store.ok()) << store.error().text;
    auto found = (*store)->get(k.fingerprint());
    EXPECT_TRUE(found.ok() && found->size() == 1);
    EXPECT_TRUE((*store)->stats().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  (*writer)->rollback();
}

}  // namespace
}  // namespace store_test
