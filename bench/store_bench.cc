// store_bench: lookups on a large store, and the rate of one writer, both
// backends (Google Benchmark).
//
// The store is filled once per backend with STORE_BENCH_KEYS keys (default
// 200,000): rows of one key of the built-in shape, each with fingerprints,
// key IDs, an address and an input digest of its own, half of them with the
// user ID verified. They go in through the backend's bulk path, so that
// filling takes seconds, not the hours that reading as many distinct keys
// would. Each lookup then asks for a key chosen at random; every lookup is
// timed alone, and the counters give its median and 99th percentile.
//
// The writer's rate is Store::put of batches of 1000 keys (the least batch
// a load commits) into a new store, PUT_BENCH_KEYS keys in all (default
// 20,000): the most keys a second that a load can store, whatever its
// jobs, for a load commits on one thread.
//
// SQLite is a file in TMPDIR; PostgreSQL is the database at the libpq URI
// in KEYSTORE_BENCH_POSTGRES (bench/store.sh starts a throwaway server),
// and is left out when that is unset; the writer's rate goes to an empty
// database of its own, at KEYSTORE_BENCH_POSTGRES_PUT.
//
// The floor: what each engine needs, in its plainest way, to store the
// texts of the keys of a real key ring (the binary key ring in FLOOR_INPUT;
// left out when that is unset), beside the store putting the same keys. A
// load can be no faster than its database takes the text in, so these say
// how near keyconv's rate a load can come on large keys. Each is timed from
// the first write to the last text in the database (for SQLite: the file
// closed, the log copied into it); making the database, the table or the
// store's schema, and copying the keys, are not. SqliteTextFloor inserts
// every text, with an id, into a table of two columns of a new file, with
// the store's pragmas, through one prepared statement in one transaction;
// PostgresTextFloor sends them with one binary COPY into a bare table,
// its texts uncompressed as the store keeps them, in one transaction, in
// the database at KEYSTORE_BENCH_POSTGRES_FLOOR (left out when unset).
// SqliteStoreOfInput and PostgresStoreOfInput put the keys into a new,
// empty store in batches of at most 4 MiB of text, as a load's last
// batches are. The PostgreSQL database at KEYSTORE_BENCH_POSTGRES_FLOOR is
// the bench's to drop tables in.
//
// With LOOKUP_STORE (a store's URL) and LOOKUP_KEYS (see loaded_store),
// LoadedGetByFingerprint and LoadedFindByAddress time the same lookups on a
// store that a load filled, as bench/scale.sh runs them at each size.
//
//   store_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bench/inputs.h"
#include "internal/openpgp/key.h"
#include "internal/openpgp/key_runs.h"
#include "internal/openpgp/keyring.h"
#include "internal/service/storage/hex.h"
#include "internal/service/store/postgres/backend.h"
#include "internal/service/store/postgres/libpq.h"
#include "internal/service/store/sqlite/backend.h"
#include "internal/service/store/store.h"

namespace {

using storage::KeyRow;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(2);
}

size_t key_count() {
  const char* n = std::getenv("STORE_BENCH_KEYS");
  return n ? std::strtoull(n, nullptr, 10) : 200000;
}

// template_row is one key of the built-in shape, prepared for the store.
storage::PreparedKey template_key() {
  test_support::Block block;
  bench::append_builtin_shape_key(block, "Bench User (store) <user@bench.example>");
  openpgp::Result<std::vector<openpgp::Entity>> keys =
      openpgp::read_key_ring_packets(block.bytes());
  if (!keys || keys->size() != 1) fail("the template key does not read");
  openpgp::Result<storage::PreparedKey> prepared =
      storage::prepare_key(std::move(keys->front()), storage::Digest{}, storage::KeyPolicy{});
  if (!prepared) fail("the template key does not prepare: " + prepared.error().text);
  return std::move(*prepared);
}

// Filled is a store with its keys, and what finds each of them.
struct Filled {
  std::unique_ptr<storage::Store> store;
  std::vector<std::string> fingerprints;  // the primary's, as hex
  std::vector<std::string> subkey_ids;    // one subkey's key ID, as hex
  std::vector<std::string> addresses;     // of keys whose user ID is verified
};

void randomize(std::mt19937_64& rng, openpgp::Bytes& octets) {
  for (uint8_t& o : octets) o = static_cast<uint8_t>(rng());
}

// vary makes `row` key number `n`: fingerprints, key IDs, address, token
// digest and input digest of its own.
void vary(std::mt19937_64& rng, size_t n, KeyRow& row) {
  for (storage::KeyHandle& handle : row.handles) {
    randomize(rng, handle.fingerprint);
    const openpgp::ByteSpan key_id = openpgp::key_id_of_fingerprint(handle.fingerprint);
    std::copy(key_id.begin(), key_id.end(), handle.key_id.begin());
  }
  row.fingerprint = storage::hex_text(row.handles[0].fingerprint, storage::HexCase::kUpper);
  storage::UidRow& uid = row.uids.front();
  uid.email = "user" + std::to_string(n) + "@bench.example";
  uid.email_key = uid.email;
  uid.name = "Bench User " + std::to_string(n) + " <" + uid.email + ">";
  uid.verified = n % 2 == 0;
  uid.token.clear();
  for (uint8_t& o : uid.token_digest) o = static_cast<uint8_t>(rng());
  for (uint8_t& o : row.input) o = static_cast<uint8_t>(rng());
}

Filled fill(std::unique_ptr<storage::Backend> backend, size_t n) {
  const storage::PreparedKey base = template_key();
  std::mt19937_64 rng(20261224);
  Filled filled;
  constexpr size_t kBatch = 2000;
  std::vector<KeyRow> rows;
  for (size_t done = 0; done < n;) {
    rows.clear();
    for (; rows.size() < kBatch && done < n; ++done) {
      KeyRow& row = rows.emplace_back(base.row);
      vary(rng, done, row);
      const storage::UidRow& uid = row.uids.front();
      filled.fingerprints.push_back(row.fingerprint);
      filled.subkey_ids.push_back(
          storage::hex_text(row.handles[2].key_id, storage::HexCase::kUpper));
      if (uid.verified) filled.addresses.push_back(uid.email);
    }
    std::vector<const KeyRow*> pointers;
    for (const KeyRow& row : rows) pointers.push_back(&row);
    if (openpgp::Status s = backend->begin_write(); !s) fail(s.error().text);
    if (openpgp::Status s = backend->insert_keys(pointers); !s) fail(s.error().text);
    if (openpgp::Status s = backend->commit(); !s) fail(s.error().text);
  }
  filled.store = std::make_unique<storage::Store>(std::move(backend), storage::KeyPolicy{});
  return filled;
}

// temp_path names a database file of this run in TMPDIR.
std::string temp_path(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/" + name + "-" + std::to_string(getpid()) + ".db";
}

void remove_sqlite_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

std::string sqlite_path;

void remove_sqlite_store() { remove_sqlite_files(sqlite_path); }

Filled& sqlite_store() {
  static Filled filled = [] {
    sqlite_path = temp_path("store_bench");
    std::atexit(remove_sqlite_store);
    auto backend = storage::open_sqlite_backend(sqlite_path);
    if (!backend) fail(backend.error().text);
    return fill(std::move(*backend), key_count());
  }();
  return filled;
}

Filled& postgres_store() {
  static Filled filled = [] {
    auto backend = storage::open_postgres_backend(std::getenv("KEYSTORE_BENCH_POSTGRES"));
    if (!backend) fail(backend.error().text);
    return fill(std::move(*backend), key_count());
  }();
  return filled;
}

// kAddress finds keys whose user ID of the address is verified, kAnyAddress
// any key with the address (a store loaded without --trust verifies none).
enum class Lookup { kFingerprint, kSubkeyId, kAddress, kAnyAddress };

// loaded_store is the store at LOOKUP_STORE, loaded by bench/scale.sh, with
// the keys to look up listed in LOOKUP_KEYS, a line each: the primary
// fingerprint and the address of a key of the store.
Filled& loaded_store() {
  static Filled filled = [] {
    Filled f;
    auto store = storage::Store::open(std::getenv("LOOKUP_STORE"), {}, storage::Access::kReadOnly);
    if (!store) fail(store.error().text);
    f.store = std::move(*store);
    const char* keys = std::getenv("LOOKUP_KEYS");
    std::ifstream in(keys ? keys : "");
    std::string fingerprint, address;
    while (in >> fingerprint >> address) {
      f.fingerprints.push_back(fingerprint);
      f.addresses.push_back(address);
    }
    if (f.fingerprints.empty()) fail("LOOKUP_KEYS lists no key");
    return f;
  }();
  return filled;
}

size_t put_key_count() {
  const char* n = std::getenv("PUT_BENCH_KEYS");
  return n ? std::strtoull(n, nullptr, 10) : 20000;
}

// run_puts stores put_key_count() new keys through `store`, a batch of
// 1000 per iteration; the keys are made before the clock starts.
void run_puts(benchmark::State& state, storage::Store& store) {
  constexpr size_t kBatch = 1000;
  const storage::PreparedKey base = template_key();
  std::mt19937_64 rng(20261225);
  std::vector<std::vector<storage::PreparedKey>> batches(put_key_count() / kBatch);
  size_t n = 0;
  for (std::vector<storage::PreparedKey>& batch : batches) {
    for (size_t i = 0; i < kBatch; ++i, ++n) vary(rng, n, batch.emplace_back(base).row);
  }
  if (static_cast<size_t>(state.max_iterations) != batches.size()) fail("one iteration per batch");
  size_t batch = 0;
  for (auto _ : state) {
    auto results = store.put(std::move(batches[batch++]));
    if (!results) fail(results.error().text);
    for (const storage::PutResult& result : *results) {
      if (result.change != storage::PutResult::Change::kInserted) fail("a key was not inserted");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(batch * kBatch));
}

void BM_SqlitePut(benchmark::State& state) {
  const std::string path = temp_path("put_bench");
  {
    auto backend = storage::open_sqlite_backend(path);
    if (!backend) fail(backend.error().text);
    storage::Store store(std::move(*backend), storage::KeyPolicy{});
    run_puts(state, store);
  }
  remove_sqlite_files(path);
}
void BM_PostgresPut(benchmark::State& state) {
  auto backend = storage::open_postgres_backend(std::getenv("KEYSTORE_BENCH_POSTGRES_PUT"));
  if (!backend) fail(backend.error().text);
  storage::Store store(std::move(*backend), storage::KeyPolicy{});
  run_puts(state, store);
}

void run_lookups(benchmark::State& state, Filled& filled, Lookup lookup) {
  std::mt19937_64 rng(state.range(0));
  std::vector<double> micros;
  size_t found = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    if (lookup == Lookup::kAddress || lookup == Lookup::kAnyAddress) {
      const std::string& address = filled.addresses[rng() % filled.addresses.size()];
      auto keys = filled.store->find(
          address, lookup == Lookup::kAddress ? storage::Match::kVerified : storage::Match::kAll);
      if (!keys) fail(keys.error().text);
      got = keys->size();
    } else {
      const size_t i = rng() % filled.fingerprints.size();
      auto keys = filled.store->get(lookup == Lookup::kFingerprint ? filled.fingerprints[i]
                                                                   : filled.subkey_ids[i]);
      if (!keys) fail(keys.error().text);
      got = keys->size();
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    found += got;
  }
  if (found < micros.size()) state.SkipWithError("a lookup found nothing");
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["keys"] = static_cast<double>(filled.fingerprints.size());
}

void BM_SqliteGetByFingerprint(benchmark::State& s) {
  run_lookups(s, sqlite_store(), Lookup::kFingerprint);
}
void BM_SqliteGetBySubkeyId(benchmark::State& s) {
  run_lookups(s, sqlite_store(), Lookup::kSubkeyId);
}
void BM_SqliteFindByAddress(benchmark::State& s) {
  run_lookups(s, sqlite_store(), Lookup::kAddress);
}
void BM_PostgresGetByFingerprint(benchmark::State& s) {
  run_lookups(s, postgres_store(), Lookup::kFingerprint);
}
void BM_PostgresGetBySubkeyId(benchmark::State& s) {
  run_lookups(s, postgres_store(), Lookup::kSubkeyId);
}
void BM_PostgresFindByAddress(benchmark::State& s) {
  run_lookups(s, postgres_store(), Lookup::kAddress);
}

// ---- The engines' floor for storing a real key ring ----------------------

// FloorInput is the keys of FLOOR_INPUT, prepared as a load prepares them.
struct FloorInput {
  std::vector<storage::PreparedKey> keys;
  size_t text_octets = 0;  // of their packets: what the store keeps
};

// read_floor_input reads a binary key ring as keystore load reads one: cut
// into keys, each read on its own (a key that does not read, or holds a
// secret key packet, is left out, as the load leaves it out) and prepared
// with the digest of its octets under the default policy.
FloorInput read_floor_input(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot read ") + path);
  const openpgp::Bytes octets((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  if (octets.empty() || (octets[0] & 0x80) == 0) {
    fail(std::string(path) + ": not a binary key ring");
  }
  openpgp::KeyCutter cutter(size_t{128} << 20);
  std::vector<openpgp::KeyPiece> pieces;
  cutter.feed(octets, &pieces);
  cutter.finish(&pieces);
  FloorInput input;
  for (openpgp::KeyPiece& piece : pieces) {
    auto* run = std::get_if<openpgp::KeyRun>(&piece);
    if (!run || storage::holds_secret_key_packets(run->packets)) continue;
    const storage::Digest digest = storage::sha256(run->packets);
    openpgp::KeyRunReading reading = openpgp::read_key_run(run->packets, std::nullopt);
    if (reading.error) continue;
    for (openpgp::Entity& entity : reading.keys) {
      openpgp::Result<storage::PreparedKey> prepared =
          storage::prepare_key(std::move(entity), digest, storage::KeyPolicy{});
      if (!prepared) continue;
      // As the load hands keys on: the row alone (a merge reads the packet).
      prepared->key = openpgp::Entity{};
      input.text_octets += prepared->row.packet.size();
      input.keys.push_back(std::move(*prepared));
    }
  }
  if (input.keys.empty()) fail(std::string(path) + ": no key reads");
  return input;
}

const FloorInput& floor_input() {
  static const FloorInput input = read_floor_input(std::getenv("FLOOR_INPUT"));
  return input;
}

// count_floor gives the rates of `state`'s iterations over the whole input.
void count_floor(benchmark::State& state, const FloorInput& input) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.keys.size()));
  state.counters["text_MB_per_s"] = benchmark::Counter(
      static_cast<double>(input.text_octets) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["text_MB"] = static_cast<double>(input.text_octets) / 1e6;
  state.counters["keys"] = static_cast<double>(input.keys.size());
}

void sqlite_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(std::string("sqlite: ") + sql + ": " + sqlite3_errmsg(db));
  }
}

void BM_SqliteTextFloor(benchmark::State& state) {
  const FloorInput& input = floor_input();
  const std::string path = temp_path("text_floor");
  for (auto _ : state) {
    state.PauseTiming();
    remove_sqlite_files(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite: cannot open " + path);
    // The store's own settings, so that the engine writes the same pages
    // the same way.
    sqlite_exec(db, storage::kSqliteSettings);
    sqlite_exec(db,
                "PRAGMA journal_mode = WAL;"
                "CREATE TABLE texts (id INTEGER PRIMARY KEY, packet TEXT NOT NULL)");
    state.ResumeTiming();

    sqlite_exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* insert = nullptr;
    const char* sql = "INSERT INTO texts (id, packet) VALUES (?1, ?2)";
    if (sqlite3_prepare_v2(db, sql, -1, &insert, nullptr) != SQLITE_OK) {
      fail(std::string("sqlite: ") + sql + ": " + sqlite3_errmsg(db));
    }
    int64_t id = 0;
    for (const storage::PreparedKey& key : input.keys) {
      sqlite3_bind_int64(insert, 1, ++id);
      sqlite3_bind_text64(insert, 2, key.row.packet.data(), key.row.packet.size(), SQLITE_STATIC,
                          SQLITE_UTF8);
      if (sqlite3_step(insert) != SQLITE_DONE) fail(std::string("sqlite: ") + sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // The commit copies the log into the file (SQLite's own checkpoint, for
    // the log is far past its 1000 pages); the close removes the log.
    sqlite_exec(db, "COMMIT");
    if (sqlite3_close(db) != SQLITE_OK) fail("sqlite: cannot close " + path);
  }
  remove_sqlite_files(path);
  count_floor(state, input);
}

// PgConn is one libpq connection of the bench's own, to the floor's
// database, for what the store does not do: a bare table, and dropping
// the store's tables between iterations.
class PgConn {
 public:
  explicit PgConn(const char* uri) {
    if (const char* why = storage::libpq_load_failure()) {
      fail(std::string("cannot load libpq: ") + why);
    }
    conn_ = PQconnectdb(uri);
    if (PQstatus(conn_) != CONNECTION_OK) {
      fail(std::string("postgresql: cannot connect: ") + PQerrorMessage(conn_));
    }
    // DROP TABLE IF EXISTS says what it did not find.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgConn() { PQfinish(conn_); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  PGconn* get() { return conn_; }

  // exec runs `sql`, which returns no rows, or ends the bench.
  void exec(const char* sql) { expect(PQexec(conn_, sql), PGRES_COMMAND_OK, sql); }

  // expect takes the result of a statement, which must have `status`.
  void expect(PGresult* result, ExecStatusType status, const char* what) {
    const bool ok = PQresultStatus(result) == status;
    const std::string message = ok ? "" : PQresultErrorMessage(result);
    PQclear(result);
    if (!ok) fail(std::string("postgresql: ") + what + ": " + message);
  }

 private:
  PGconn* conn_ = nullptr;
};

// Big-endian integers, as binary COPY frames its fields.
void put_be(std::string& out, uint64_t value, int octets) {
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void BM_PostgresTextFloor(benchmark::State& state) {
  const FloorInput& input = floor_input();
  PgConn pg(std::getenv("KEYSTORE_BENCH_POSTGRES_FLOOR"));
  for (auto _ : state) {
    state.PauseTiming();
    pg.exec("DROP TABLE IF EXISTS texts");
    // STORAGE EXTERNAL: out of line, uncompressed, as the store's keys.
    pg.exec("CREATE TABLE texts (id bigint, packet text)");
    pg.exec("ALTER TABLE texts ALTER packet SET STORAGE EXTERNAL");
    // What the last iteration left dirty is written now, not during this one.
    pg.exec("CHECKPOINT");
    state.ResumeTiming();

    pg.exec("BEGIN");
    pg.expect(PQexec(pg.get(), "COPY texts (id, packet) FROM STDIN (FORMAT binary)"), PGRES_COPY_IN,
              "COPY");
    // A row's framing goes ahead of its text, which libpq copies as it is.
    std::string frame("PGCOPY\n\377\r\n", 11);
    put_be(frame, 0, 4);  // flags
    put_be(frame, 0, 4);  // header extension
    int64_t id = 0;
    bool sent = true;
    for (const storage::PreparedKey& key : input.keys) {
      const std::string& text = key.row.packet;
      put_be(frame, 2, 2);  // fields
      put_be(frame, 8, 4);
      put_be(frame, static_cast<uint64_t>(++id), 8);
      put_be(frame, text.size(), 4);
      sent = sent && PQputCopyData(pg.get(), frame.data(), static_cast<int>(frame.size())) == 1 &&
             PQputCopyData(pg.get(), text.data(), static_cast<int>(text.size())) == 1;
      frame.clear();
    }
    put_be(frame, 0xFFFF, 2);  // the trailer
    sent = sent && PQputCopyData(pg.get(), frame.data(), static_cast<int>(frame.size())) == 1;
    if (PQputCopyEnd(pg.get(), sent ? nullptr : "the bench could not send its rows") != 1 ||
        !sent) {
      fail(std::string("postgresql: COPY: ") + PQerrorMessage(pg.get()));
    }
    pg.expect(PQgetResult(pg.get()), PGRES_COMMAND_OK, "COPY");
    while (PGresult* rest = PQgetResult(pg.get())) PQclear(rest);
    pg.exec("COMMIT");
  }
  pg.exec("DROP TABLE IF EXISTS texts");
  count_floor(state, input);
}

// store_batches cuts the keys, in order, into batches of at most 4 MiB of
// text (a key larger than that on its own), as a load commits once its
// input has ended.
std::vector<std::vector<storage::PreparedKey>> store_batches(const FloorInput& input) {
  constexpr size_t kBatchText = size_t{4} << 20;
  std::vector<std::vector<storage::PreparedKey>> batches;
  size_t text = 0;
  for (const storage::PreparedKey& key : input.keys) {
    if (batches.empty() || (!batches.back().empty() && text + key.row.packet.size() > kBatchText)) {
      batches.emplace_back();
      text = 0;
    }
    batches.back().push_back(key);
    text += key.row.packet.size();
  }
  return batches;
}

// run_store_of_input puts the input into the store that `open_store` makes
// anew for each iteration, once `clear` has removed the last one. What the
// puts hand back, and the keys they leave, are freed outside the timing, as
// a load frees them on other threads.
void run_store_of_input(benchmark::State& state,
                        const std::function<std::unique_ptr<storage::Store>()>& open_store,
                        const std::function<void()>& clear) {
  const FloorInput& input = floor_input();
  for (auto _ : state) {
    state.PauseTiming();
    clear();
    std::unique_ptr<storage::Store> store = open_store();
    std::vector<std::vector<storage::PreparedKey>> batches = store_batches(input);
    std::vector<std::vector<storage::PutResult>> results;
    results.reserve(batches.size());
    std::vector<storage::PreparedKey> spent;
    std::vector<std::vector<storage::PreparedKey>> all_spent;
    all_spent.reserve(batches.size());
    state.ResumeTiming();

    for (std::vector<storage::PreparedKey>& batch : batches) {
      auto put = store->put(std::move(batch), &spent);
      if (!put) fail(put.error().text);
      results.push_back(std::move(*put));
      all_spent.push_back(std::move(spent));
      spent = {};
    }
    store.reset();

    state.PauseTiming();
    size_t stored = 0;
    for (const std::vector<storage::PutResult>& batch : results) {
      for (const storage::PutResult& result : batch) {
        if (result.change == storage::PutResult::Change::kRejected) {
          fail("a key was rejected: " + result.reason);
        }
        if (result.change == storage::PutResult::Change::kInserted) ++stored;
      }
    }
    // A key ring may hold a key twice, whose second copy merges.
    if (stored == 0 || stored > input.keys.size()) fail("the keys were not inserted");
    results = {};
    all_spent = {};
    state.ResumeTiming();
  }
  clear();
  count_floor(state, input);
}

void BM_SqliteStoreOfInput(benchmark::State& state) {
  const std::string path = temp_path("store_of_input");
  run_store_of_input(
      state,
      [&] {
        auto backend = storage::open_sqlite_backend(path);
        if (!backend) fail(backend.error().text);
        return std::make_unique<storage::Store>(std::move(*backend), storage::KeyPolicy{});
      },
      [&] { remove_sqlite_files(path); });
}

void BM_PostgresStoreOfInput(benchmark::State& state) {
  const char* uri = std::getenv("KEYSTORE_BENCH_POSTGRES_FLOOR");
  PgConn pg(uri);
  run_store_of_input(
      state,
      [&] {
        auto backend = storage::open_postgres_backend(uri);
        if (!backend) fail(backend.error().text);
        return std::make_unique<storage::Store>(std::move(*backend), storage::KeyPolicy{});
      },
      [&] {
        // The store's tables (store/postgres/schema.cc), so that the next open
        // makes its schema anew in an empty database.
        pg.exec("DROP TABLE IF EXISTS keys, handles, uids, counts, schema_version");
        pg.exec("CHECKPOINT");
      });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto batches = static_cast<benchmark::IterationCount>(put_key_count() / 1000);
  // Real time: a server does a put's work in a process of its own.
  benchmark::RegisterBenchmark("SqlitePut", &BM_SqlitePut)
      ->Iterations(batches)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  const char* postgres_put = std::getenv("KEYSTORE_BENCH_POSTGRES_PUT");
  if (postgres_put && *postgres_put) {
    benchmark::RegisterBenchmark("PostgresPut", &BM_PostgresPut)
        ->Iterations(batches)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (auto [name, fn] : {std::pair{"SqliteGetByFingerprint", &BM_SqliteGetByFingerprint},
                          {"SqliteGetBySubkeyId", &BM_SqliteGetBySubkeyId},
                          {"SqliteFindByAddress", &BM_SqliteFindByAddress}}) {
    benchmark::RegisterBenchmark(name, fn)->Arg(1)->Iterations(20000)->Unit(
        benchmark::kMicrosecond);
  }
  const char* postgres = std::getenv("KEYSTORE_BENCH_POSTGRES");
  if (postgres && *postgres) {
    for (auto [name, fn] : {std::pair{"PostgresGetByFingerprint", &BM_PostgresGetByFingerprint},
                            {"PostgresGetBySubkeyId", &BM_PostgresGetBySubkeyId},
                            {"PostgresFindByAddress", &BM_PostgresFindByAddress}}) {
      benchmark::RegisterBenchmark(name, fn)->Arg(1)->Iterations(20000)->Unit(
          benchmark::kMicrosecond);
    }
  }
  const char* loaded = std::getenv("LOOKUP_STORE");
  if (loaded && *loaded) {
    benchmark::RegisterBenchmark("LoadedGetByFingerprint", [](benchmark::State& s) {
      run_lookups(s, loaded_store(), Lookup::kFingerprint);
    })->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("LoadedFindByAddress", [](benchmark::State& s) {
      run_lookups(s, loaded_store(), Lookup::kAnyAddress);
    })->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);
  }
  // An iteration of a floor is one pass over the whole input, as a load is.
  const char* floor = std::getenv("FLOOR_INPUT");
  if (floor && *floor) {
    std::vector<std::pair<const char*, void (*)(benchmark::State&)>> floors = {
        {"SqliteTextFloor", &BM_SqliteTextFloor}, {"SqliteStoreOfInput", &BM_SqliteStoreOfInput}};
    const char* postgres_floor = std::getenv("KEYSTORE_BENCH_POSTGRES_FLOOR");
    if (postgres_floor && *postgres_floor) {
      floors.insert(floors.end(), {{"PostgresTextFloor", &BM_PostgresTextFloor},
                                   {"PostgresStoreOfInput", &BM_PostgresStoreOfInput}});
    }
    for (auto [name, fn] : floors) {
      benchmark::RegisterBenchmark(name, fn)->Iterations(5)->UseRealTime()->Unit(
          benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
