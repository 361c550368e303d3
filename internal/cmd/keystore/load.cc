#include "internal/cmd/keystore/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "internal/cmd/keystore/batch_writer.h"
#include "internal/cmd/keystore/checking_sink.h"
#include "internal/cmd/keystore/jobs.h"
#include "internal/service/ingest/pool.h"
#include "internal/service/ingest/process.h"
#include "internal/service/ingest/reader.h"
#include "internal/service/store/stored_key.h"

namespace keystore {
namespace {

using ingest::OrderedPool;
using ingest::stop_signal;

// The pool's bounds, as keyconv's: keys in flight per thread, the octets of
// the keys held and of those being read at once.
constexpr size_t kWindowPerJob = 64;
constexpr size_t kWindowCost = size_t{64} << 20;
constexpr size_t kWorkCost = size_t{64} << 20;

// The bulk path's rule (Bulk::kAuto): at least kBulkInput octets of input,
// into a store that holds fewer keys than one per kBulkOctetsPerKey octets
// of it. A dump's keys average about 1 KiB, so such a load brings the store
// at least eight times the keys it holds: one sort of all the rows at the
// end then costs less than putting the new ones into indexes that have
// outgrown the cache, page by random page. Below kBulkInput the indexes
// still fit the caches, and on PostgreSQL the build at the end cost a load
// of a hundred thousand keys more than it saved; a smaller load keeps the
// lookups by address and token answering throughout.
constexpr uint64_t kBulkInput = uint64_t{256} << 20;
constexpr uint64_t kBulkOctetsPerKey = 8192;

// kWriterCache is the page cache of a load's writing connection on SQLite
// (its other connections keep 64 MiB). Every batch touches index pages all
// over the store, and what the cache misses is read through the kernel,
// which made most of the committing thread's time in a load into a store
// of a million keys; a larger batch instead did not pay. Under an
// address-space cap it is at most a quarter of the cap.
constexpr size_t kWriterCache = size_t{256} << 20;

// input_octets gives the size of the files of a load, when each is a
// regular file; nothing for standard input, a pipe or a device.
std::optional<uint64_t> input_octets(const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const std::string& file : files) {
    struct stat st {};
    if (file == "-" || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// bulk_wanted tells whether the load takes the bulk path.
openpgp::Result<bool> bulk_wanted(const Options& options, storage::Store& store) {
  if (options.bulk == Bulk::kNever) return false;
  if (options.bulk == Bulk::kAlways) return true;
  const std::optional<uint64_t> octets = input_octets(options.args);
  if (!octets || *octets < kBulkInput) return false;
  openpgp::Result<storage::StoreStats> stats = store.stats();
  if (!stats) return stats.error();
  return stats->keys < *octets / kBulkOctetsPerKey;
}

// build_indexes builds the deferred indexes, saying so unless quiet; false
// when the store failed, which it has reported.
bool build_indexes(const Options& options, storage::Store& store, BatchWriter& writer) {
  const auto start = std::chrono::steady_clock::now();
  if (openpgp::Status s = store.build_indexes(options.jobs); !s) {
    writer.report("keystore: " + s.error().text, storage::LogLevel::kError);
    return false;
  }
  if (!options.quiet) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[128];
    std::snprintf(text, sizeof text,
                  "keystore: built the indexes by address, token and input in %.1f s", seconds);
    writer.report(text, storage::LogLevel::kInfo);
  }
  return true;
}

}  // namespace

int run_load(const Options& options, storage::Store& writer_store, storage::Store& checker) {
  std::atomic<uint64_t> bytes_read{0};
  // A batch's merges may take every core while the workers wait for room.
  writer_store.set_merge_threads(options.jobs);
  BatchWriter writer(options, writer_store);
  const storage::KeyPolicy policy = writer_store.policy();
  if (openpgp::Status s = writer_store.set_cache(ingest::cost_that_fits(kWriterCache, 4));
      !s) {
    writer.report("keystore: " + s.error().text, storage::LogLevel::kError);
    return 2;
  }

  // The bulk path, or the end of one that was stopped: a load that finds
  // the indexes deferred builds them at its end when it is a bulk load
  // itself, and first of all when it is not, so that its keys go into them.
  openpgp::Result<bool> deferred = writer_store.indexes_deferred();
  openpgp::Result<bool> bulk = deferred ? bulk_wanted(options, writer_store) : deferred;
  if (!bulk) {
    writer.report("keystore: " + bulk.error().text, storage::LogLevel::kError);
    return 2;
  }
  if (*bulk && !*deferred) {
    if (openpgp::Status s = writer_store.defer_indexes(); !s) {
      writer.report("keystore: " + s.error().text, storage::LogLevel::kError);
      return 2;
    }
  } else if (!*bulk && *deferred && !build_indexes(options, writer_store, writer)) {
    return 2;
  }

  // Where a load with no file named would otherwise seem to hang.
  if (!options.quiet && std::find(options.args.begin(), options.args.end(), "-") != options.args.end() &&
      isatty(STDIN_FILENO)) {
    writer.report("keystore: reading keys from standard input (end it with Ctrl-D)",
                  storage::LogLevel::kInfo);
  }
  // The threads of the pool leave the stop signals to this one, whose reads
  // they interrupt.
  ingest::block_stop_signals(true);
  std::string committer_failure;
  const bool committer_started = writer.start(&committer_failure);
  {
    OrderedPool<Job> pool(
        options.jobs,
        OrderedPool<Job>::Limits{kWindowPerJob * options.jobs,
                                 ingest::cost_that_fits(kWindowCost, 8),
                                 ingest::cost_that_fits(kWorkCost, 8)},
        [&policy](Job& job) { work(job, policy); },
        [&](Job& job) {
          try {
            writer.deliver(job);
          } catch (const std::bad_alloc&) {
            writer.out_of_memory();
          }
        },
        [&] { writer.idle(); }, kIdleInterval);
    CheckingSink sink(pool, checker, writer, options, policy);
    std::string checker_failure;
    const bool checker_started = sink.start(std::min(options.jobs, kCheckers), &checker_failure);
    ingest::block_stop_signals(false);
    if (!checker_started) {
      writer.report("keystore: no thread of its own for checking what is stored (" +
                    checker_failure + "); the reading thread checks",
                  storage::LogLevel::kInfo);
    }
    if (!committer_started) {
      writer.report("keystore: no thread of its own for the store (" + committer_failure +
                    "); batches are stored as they fill",
                  storage::LogLevel::kInfo);
    }
    if (!pool.delivers_on_own_thread() || pool.workers() < options.jobs) {
      writer.report("keystore: started " + std::to_string(pool.workers()) + " of " +
                    std::to_string(options.jobs) + " worker threads (" + pool.start_failure() +
                    "); going on with " +
                    (pool.workers() > 0 ? std::to_string(pool.workers()) : std::string("one")),
                  storage::LogLevel::kInfo);
    }
    ingest::Reader reader({kProgram, options.max_key_size, true, storage::sha256, options.jobs},
                          sink, bytes_read, stop_signal);
    // Running out of memory here ends the reading, not the load: what the
    // store committed is still summed up.
    try {
      reader.read_files(options.args);
      sink.flush();
    } catch (const std::bad_alloc&) {
      writer.out_of_memory();
    }
    sink.finish();
    pool.finish();
    if (sink.out_of_memory()) {
      writer.report("keystore: out of memory for checking what is stored; nothing more is stored",
                    storage::LogLevel::kError);
      writer.raise(2);
    }
  }
  writer.finish();

  const int signal = stop_signal.load();
  if (*bulk && signal != 0) {
    writer.report("keystore: the indexes by address, token and input are built by the next load",
                  storage::LogLevel::kInfo);
  } else if (*bulk && !build_indexes(options, writer_store, writer)) {
    writer.raise(2);
  }
  if (!options.quiet || signal != 0) {
    std::string line = BatchWriter::summary(writer.counts());
    if (signal != 0) {
      line = "keystore: stopped by " + ingest::signal_text(signal) + " after reading " +
             std::to_string(bytes_read.load()) + " octets; what is stored stays; " +
             line.substr(kProgram.size() + 2);
    }
    writer.report(std::move(line), storage::LogLevel::kInfo);
  }
  if (signal != 0) return 128 + signal;
  return writer.status();
}

}  // namespace keystore
