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
//   store_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/inputs.h"
#include "internal/openpgp/keyring.h"
#include "internal/service/storage/hex.h"
#include "internal/service/storage/postgres_backend.h"
#include "internal/service/storage/sqlite_backend.h"
#include "internal/service/storage/store.h"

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
    std::copy(handle.fingerprint.end() - 8, handle.fingerprint.end(), handle.key_id.begin());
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

std::string sqlite_path;

void remove_sqlite_store() {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((sqlite_path + suffix).c_str());
}

Filled& sqlite_store() {
  static Filled filled = [] {
    const char* tmp = std::getenv("TMPDIR");
    sqlite_path =
        std::string(tmp ? tmp : "/tmp") + "/store_bench-" + std::to_string(getpid()) + ".db";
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

enum class Lookup { kFingerprint, kSubkeyId, kAddress };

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
  const char* tmp = std::getenv("TMPDIR");
  const std::string path =
      std::string(tmp ? tmp : "/tmp") + "/put_bench-" + std::to_string(getpid()) + ".db";
  {
    auto backend = storage::open_sqlite_backend(path);
    if (!backend) fail(backend.error().text);
    storage::Store store(std::move(*backend), storage::KeyPolicy{});
    run_puts(state, store);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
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
    if (lookup == Lookup::kAddress) {
      const std::string& address = filled.addresses[rng() % filled.addresses.size()];
      auto keys = filled.store->find(address, storage::Match::kVerified);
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
