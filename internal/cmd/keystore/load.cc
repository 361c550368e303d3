#include "internal/cmd/keystore/load.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <string>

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

}  // namespace

int run_load(const Options& options, storage::Store& writer_store, storage::Store& checker) {
  std::atomic<uint64_t> bytes_read{0};
  // A batch's merges may take every core while the workers wait for room.
  writer_store.set_merge_threads(options.jobs);
  BatchWriter writer(options, writer_store);
  const storage::KeyPolicy policy = writer_store.policy();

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
