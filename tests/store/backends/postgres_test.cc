// The contract on PostgreSQL, and what only the PostgreSQL store promises:
// its schema version, several writers on one database, the bulk path's
// rows, a connection that dies, snapshot reads, and a writer killed mid-load.
//
// The server is the throwaway one that CTest starts (postgres_server.sh);
// KEYSTORE_TEST_POSTGRES holds the URI of its admin database. Without it
// every test here fails, loudly: none is skipped.
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/store/backend.h"
#include "internal/service/store/postgres/backend.h"
#include "internal/service/store/postgres/schema.h"
#include "internal/service/store/store.h"
#include "tests/store/backends/contract.h"
#include "tests/store/backends/store_keys.h"

namespace store_test {
namespace {

using storage::Match;
using storage::PGPkey;
using storage::PGPUid;
using storage::PreparedKey;
using storage::Store;

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

// Raw is a connection of its own, to look beneath the store. It throws on
// any failure, which fails the test that uses it.
class Raw {
 public:
  explicit Raw(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      throw std::runtime_error("cannot reach the test server at " + url + ": " +
                               PQerrorMessage(conn_.get()));
    }
  }
  // text gives the first column of the first row of `sql` as text, empty
  // for a statement that returns no rows.
  std::string text(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
    }
    return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }

 private:
  Conn conn_;
};

std::string admin_url() {
  const char* url = std::getenv("KEYSTORE_TEST_POSTGRES");
  if (!url || !*url) {
    throw std::runtime_error(
        "KEYSTORE_TEST_POSTGRES is not set: run these tests through ctest, whose fixture starts "
        "the test server");
  }
  return url;
}

// database_url gives the URI of database `name` on the admin database's server.
std::string database_url(const std::string& name) {
  const std::string admin = admin_url();
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(admin.c_str(), &message), PQconninfoFree);
  if (!options) {
    std::string why = message ? message : "out of memory";
    PQfreemem(message);
    throw std::runtime_error("KEYSTORE_TEST_POSTGRES: " + why);
  }
  std::string url = "postgresql:///" + name;
  char separator = '?';
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    const std::string keyword = o->keyword;
    if (!o->val || keyword == "dbname") continue;
    url += separator + keyword + "=";
    for (const char c : std::string(o->val)) {
      if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-", c)) {
        url += c;
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        url += '%';
        url += kHex[static_cast<unsigned char>(c) >> 4];
        url += kHex[c & 0x0F];
      }
    }
    separator = '&';
  }
  return url;
}

// fresh_url makes a new, empty database on the test server.
std::string fresh_url() {
  static std::atomic<int> next{0};
  const std::string name = "keystore_" + std::to_string(getpid()) + "_" + std::to_string(next++);
  Raw(admin_url()).text("CREATE DATABASE " + name);
  return database_url(name);
}

INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract,
                         ::testing::Values(StoreBackend{"Postgres", fresh_url}), backend_name);

std::unique_ptr<Store> open_url(const std::string& url) {
  auto store = Store::open(url);
  EXPECT_TRUE(store.ok()) << store.error().text;
  return store.ok() ? std::move(store).value() : nullptr;
}

std::vector<std::string> names(const PGPkey& key) {
  std::vector<std::string> out;
  for (const PGPUid& uid : key.Uids) out.push_back(uid.Name);
  return out;
}

TEST(PostgresStore, RefusesWhatIsNotAStoreOfItsVersion) {
  {
    const std::string url = fresh_url();
    ASSERT_TRUE(open_url(url));
    EXPECT_EQ(Raw(url).text("SELECT version FROM schema_version"),
              std::to_string(storage::kSchemaVersion));
    ASSERT_TRUE(open_url(url)) << "a current store opens again";
  }
  struct Case {
    std::string name;
    std::string sql;  // run on a store, or on an empty database
    bool on_store;
    std::string error;
  };
  const Case cases[] = {
      {"newer schema", "UPDATE schema_version SET version = version + 1", true,
       "newer than this program's"},
      {"two version rows", "INSERT INTO schema_version VALUES (1)", true, "not one"},
      {"another program's tables", "CREATE TABLE keys (id integer)", false, "is not a key store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = fresh_url();
    if (c.on_store) {
      ASSERT_TRUE(open_url(url));
    }
    Raw(url).text(c.sql);
    auto store = Store::open(url);
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().text.find(c.error), std::string::npos) << store.error().text;
    EXPECT_EQ(store.error().text.rfind("postgresql: ", 0), 0u) << store.error().text;
  }
}

// Several servers loading into one database: every one of them puts every
// key, with a user ID of its own, in batches large enough for the bulk
// path. A key inserted twice, a put failed on a duplicate, or a merge built
// on a stored key that another writer was changing would each show.
TEST(PostgresStore, WritersOnOneDatabaseLoseAndDuplicateNothing) {
  const std::string url = fresh_url();
  constexpr size_t kWriters = 4, kKeys = 48, kPerBatch = 12;
  std::vector<StoreKey> keys;
  for (size_t i = 0; i < kKeys; ++i) keys.push_back(StoreKey::make());
  std::vector<std::vector<PreparedKey>> work(kWriters);
  for (size_t w = 0; w < kWriters; ++w) {
    for (size_t i = 0; i < kKeys; ++i) {
      // Each writer goes through the keys from another starting point.
      const StoreKey& key = keys[(i + w * kKeys / kWriters) % kKeys];
      work[w].push_back(
          prepare(key.block({"Shared <shared@example.org>", "Writer " + std::to_string(w)})));
    }
  }
  std::vector<std::unique_ptr<Store>> stores;
  for (size_t w = 0; w < kWriters; ++w) {
    stores.push_back(open_url(url));
    ASSERT_TRUE(stores.back());
  }
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (size_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (size_t at = 0; at < kKeys; at += kPerBatch) {
        std::vector<PreparedKey> batch(work[w].begin() + at, work[w].begin() + at + kPerBatch);
        auto results = stores[w]->put(std::move(batch));
        if (!results.ok()) failures[w] = results.error().text;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (size_t w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;

  auto stats = stores[0]->stats();
  ASSERT_TRUE(stats.ok()) << stats.error().text;
  EXPECT_EQ(stats->keys, kKeys);
  EXPECT_EQ(stats->uids, kKeys * (1 + kWriters));
  for (const StoreKey& key : keys) {
    auto found = stores[0]->get(key.fingerprint());
    ASSERT_TRUE(found.ok()) << found.error().text;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].Uids.size(), 1 + kWriters) << key.fingerprint();
    EXPECT_EQ(user_ids((*found)[0].Packet).size(), 1 + kWriters) << key.fingerprint();
  }
}

// The bulk path carries the same octets as the row-by-row one: a batch of
// keys whose user IDs hold NULs, invalid UTF-8 and COPY's own special
// characters, found again in the order of the batch.
TEST(PostgresStore, ABatchKeepsItsOctetsAndItsOrder) {
  auto store = open_url(fresh_url());
  ASSERT_TRUE(store);
  const std::vector<std::string> uids = {
      std::string("nul\0inside <bulk@example.org>", 29),
      "tab\there, line\nfeed, \\. and \\N <BULK@example.org>",
      "bad \xff\xfe\xc3 utf-8, \r\n\x7f <bulk@example.org>",
  };
  std::vector<PreparedKey> batch;
  std::vector<std::string> order;
  for (int i = 0; i < 20; ++i) {
    batch.push_back(prepare(StoreKey::make().block(uids)));
    order.push_back(batch.back().row.fingerprint);
  }
  auto put = store->put(std::move(batch));
  ASSERT_TRUE(put.ok()) << put.error().text;

  auto found = store->find("bulk@example.org", Match::kAll);
  ASSERT_TRUE(found.ok()) << found.error().text;
  std::vector<std::string> fingerprints;
  for (const PGPkey& key : *found) {
    fingerprints.push_back(key.Fingerprint);
    EXPECT_EQ(names(key), uids);
    EXPECT_EQ(user_ids(key.Packet), uids);
  }
  EXPECT_EQ(fingerprints, order);
}

TEST(PostgresStore, ADeadConnectionIsAnErrorAndTheNextOperationReconnects) {
  const std::string url = fresh_url();
  auto store = open_url(url);
  ASSERT_TRUE(store);
  const PreparedKey key = prepare(StoreKey::make().block({"d <d@example.org>"}));
  ASSERT_TRUE(store->put({key}).ok());

  const std::string database = Raw(url).text("SELECT current_database()");
  Raw(admin_url())
      .text("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
            database + "' AND pid <> pg_backend_pid()");
  auto lost = store->stats();
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text.rfind("postgresql: ", 0), 0u) << lost.error().text;

  auto again = store->stats();
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->keys, 1u);
  // The new connection has its own staging tables for the bulk path.
  std::vector<PreparedKey> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(prepare(StoreKey::make().block({"b"})));
  auto put = store->put(std::move(batch));
  ASSERT_TRUE(put.ok()) << put.error().text;
  auto after = store->stats();
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(after->keys, 11u);
}

// A read sees one snapshot throughout; a lookup, which takes no transaction,
// is one statement, and refuses a second.
TEST(PostgresStore, AReadSeesOneSnapshotThroughoutAndALookupIsOneStatement) {
  const std::string url = fresh_url();
  auto reader = storage::open_postgres_backend(url);
  ASSERT_TRUE(reader.ok()) << reader.error().text;
  auto writer = open_url(url);
  ASSERT_TRUE(writer);

  ASSERT_TRUE((*reader)->begin_read().ok());
  auto before = (*reader)->stats();
  ASSERT_TRUE(before.ok()) << before.error().text;
  ASSERT_TRUE(writer->put({prepare(StoreKey::make().block({"s"}))}).ok());
  auto during = (*reader)->stats();
  ASSERT_TRUE(during.ok()) << during.error().text;
  EXPECT_EQ(during->keys, before->keys);
  ASSERT_TRUE((*reader)->commit().ok());

  ASSERT_TRUE((*reader)->begin_read().ok());
  auto after = (*reader)->stats();
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(after->keys, before->keys + 1);
  ASSERT_TRUE((*reader)->commit().ok());

  ASSERT_TRUE((*reader)->begin_lookup().ok());
  auto looked_up = (*reader)->stats();
  ASSERT_TRUE(looked_up.ok()) << looked_up.error().text;
  EXPECT_EQ(looked_up->keys, before->keys + 1);
  auto second = (*reader)->stats();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text.find("a lookup of more than one statement"), std::string::npos)
      << second.error().text;
  (*reader)->rollback();
  ASSERT_TRUE(writer->put({prepare(StoreKey::make().block({"t"}))}).ok());
  ASSERT_TRUE((*reader)->begin_lookup().ok());
  auto next = (*reader)->stats();
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(next->keys, before->keys + 2);
  ASSERT_TRUE((*reader)->commit().ok());
}

// Nothing but the handle at position 0 makes a key's fingerprint its own:
// another key may hold the same fingerprint as a subkey's, and must neither
// be taken for that key nor keep it from being stored, nor be stored twice,
// by a single insert or by a batch, not even after a write transaction of
// this connection found it absent and another connection stored it then.
TEST(PostgresStore, APrimaryFingerprintIsOneKeyWhateverSubkeysHoldIt) {
  const std::string url = fresh_url();
  auto opened = storage::open_postgres_backend(url);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  storage::Backend& backend = **opened;
  auto other = storage::open_postgres_backend(url);
  ASSERT_TRUE(other.ok()) << other.error().text;
  PreparedKey a = prepare(StoreKey::make().block({"a <a@example.org>"}));
  std::vector<PreparedKey> batch;  // of b and enough others to be copied
  for (int i = 0; i < 10; ++i)
    batch.push_back(prepare(StoreKey::make().block({"b <b@example.org>"})));
  const storage::KeyRow& b = batch.front().row;
  a.row.handles.push_back(b.handles.front());
  const std::vector<openpgp::Bytes> b_fingerprint = {b.handles.front().fingerprint};
  auto insert = [&](std::vector<const storage::KeyRow*> rows, storage::Backend& by) {
    EXPECT_TRUE(by.begin_write().ok());
    openpgp::Status s = by.insert_keys(rows);
    if (s.ok()) s = by.commit();
    if (!s.ok()) by.rollback();
    return s;
  };
  std::vector<const storage::KeyRow*> rows;
  for (const PreparedKey& key : batch) rows.push_back(&key.row);

  ASSERT_TRUE(insert({&a.row}, backend).ok());
  ASSERT_TRUE(backend.begin_write().ok());
  auto stored = backend.keys_by_fingerprint(b_fingerprint);
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_TRUE(stored->empty());
  ASSERT_TRUE(backend.commit().ok());
  ASSERT_TRUE(insert(rows, **other).ok());

  ASSERT_TRUE(backend.begin_read().ok());
  stored = backend.keys_by_fingerprint(b_fingerprint);
  ASSERT_TRUE(stored.ok() && stored->size() == 1);
  EXPECT_EQ(stored->front().row.fingerprint, b.fingerprint);
  EXPECT_EQ(stored->front().row.handles.size(), b.handles.size());
  auto claimants = backend.claimants(storage::Backend::By::kFingerprint, b_fingerprint.front());
  ASSERT_TRUE(claimants.ok()) << claimants.error().text;
  ASSERT_EQ(claimants->primaries.size(), 1u);
  ASSERT_EQ(claimants->subkeys.size(), 1u);
  const int64_t ids[] = {claimants->subkeys.front(), claimants->primaries.front()};
  auto found = backend.keys_by_id(ids);
  ASSERT_TRUE(found.ok()) << found.error().text;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].row.fingerprint, a.row.fingerprint);
  EXPECT_EQ((*found)[1].row.fingerprint, b.fingerprint);
  ASSERT_TRUE(backend.commit().ok());

  for (const auto& again : {std::vector<const storage::KeyRow*>{&b}, rows}) {
    const openpgp::Status refused = insert(again, backend);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("stored already"), std::string::npos)
        << refused.error().text;
  }
  ASSERT_TRUE(backend.begin_read().ok());
  auto stats = backend.stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->keys, 1 + rows.size());
  EXPECT_EQ(stats->uids, 1 + rows.size());
  ASSERT_TRUE(backend.commit().ok());
}

TEST(PostgresStore, AWriterKilledMidLoadLeavesEveryCommittedBatch) {
  const std::string url = fresh_url();
  ASSERT_TRUE(open_url(url));
  KilledLoad load = kill_writer_mid_load(url);
  {
    auto store = open_url(url);
    ASSERT_TRUE(store);
    auto stats = store->stats();
    ASSERT_TRUE(stats.ok()) << stats.error().text;
    Raw raw(url);
    EXPECT_EQ(raw.text("SELECT count(*) FROM handles"), std::to_string(4 * stats->keys));
    // The counts are kept with the rows they count, and died with them.
    EXPECT_EQ(raw.text("SELECT count(*) FROM keys"), std::to_string(stats->keys));
    EXPECT_EQ(raw.text("SELECT count(*) FROM uids"), std::to_string(stats->uids));
    EXPECT_EQ(raw.text("SELECT count(*) FROM handles h WHERE NOT EXISTS"
                       " (SELECT 1 FROM keys k WHERE k.id = h.key)"),
              "0");
  }
  // A second load completes the store, the waiting writer's lock gone with
  // the killed connection.
  expect_killed_load_completes(url, load);
}


TEST(PostgresStore, UpgradesAVersion1Store) {
  const std::string url = fresh_url();
  expect_upgrade_from_version_1(url, [&] {
    Raw(url).text(
        "DROP INDEX handles_primary_key_id; DROP INDEX handles_subkey_key_id;"
        " DROP INDEX handles_proven_key_id; ALTER TABLE handles DROP COLUMN proven;"
        " CREATE INDEX handles_key_id ON handles USING hash (key_id);"
        " UPDATE schema_version SET version = 1");
  });
  EXPECT_EQ(Raw(url).text("SELECT version FROM schema_version"),
            std::to_string(storage::kSchemaVersion));
}

TEST(PostgresStore, UpgradesAVersion3StoreWithTheTablesOfVerification) {
  const std::string url = fresh_url();
  expect_upgrade_from_version_3(url, [&] {
    Raw(url).text(
        "DROP TABLE tokens; DROP TABLE mail_limits; DROP TABLE addresses; DROP TABLE blocked;"
        " DROP TABLE secrets; UPDATE schema_version SET version = 3");
  });
  EXPECT_EQ(Raw(url).text("SELECT version FROM schema_version"),
            std::to_string(storage::kSchemaVersion));
}

TEST(PostgresStore, UpgradesAVersion2StoreFillingTheBareAddresses) {
  const std::string url = fresh_url();
  expect_upgrade_from_version_2(
      url, storage::postgres::kFillPage,
      {.downgrade =
           [&] {
             Raw(url).text("UPDATE uids SET email_key = ''::bytea WHERE email = ''::bytea;"
                           " UPDATE schema_version SET version = 2");
           },
       .break_fill =
           [&] {
             Raw(url).text(
                 "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                 " IF NEW.key = (SELECT max(key) FROM uids) THEN RAISE EXCEPTION 'refused';"
                 " END IF; RETURN NEW; END $$;"
                 " CREATE TRIGGER refuse BEFORE UPDATE OF email_key ON uids"
                 " FOR EACH ROW EXECUTE FUNCTION refuse()");
           },
       .mend_fill = [&] { Raw(url).text("DROP TRIGGER refuse ON uids; DROP FUNCTION refuse()"); },
       .filled =
           [&] {
             return Raw(url).text(
                 "SELECT count(*) FROM uids WHERE email = ''::bytea AND email_key <> ''::bytea");
           }});
  EXPECT_EQ(Raw(url).text("SELECT version FROM schema_version"),
            std::to_string(storage::kSchemaVersion));
}

// A read-only open creates nothing: a database without the store stays so.
TEST(PostgresStore, AReadOnlyOpenCreatesNoStore) {
  const std::string url = fresh_url();
  auto store = Store::open(url, {}, storage::Access::kReadOnly);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().text.find("holds no key store"), std::string::npos)
      << store.error().text;
  EXPECT_EQ(Raw(url).text("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = "
                          "current_schema()"),
            "0");
}

}  // namespace
}  // namespace store_test
