// keyconv: the storage service's key converter over files of keys.
//
// It reads armored key blocks (or a binary packet stream) from files or
// standard input, reads every key as the test command reads its built-in
// block, and writes the key records as JSON: one line of all records, as the
// test command writes it, or with --jsonl one record per line as each key is
// done. Keys are read and verified on several threads and written in input
// order. A dropped key or an unreadable block is reported on standard error
// with its place, and the run goes on.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "internal/cmd/keyconv/jobs.h"
#include "internal/cmd/keyconv/options.h"
#include "internal/cmd/keyconv/output.h"
#include "internal/service/ingest/pool.h"
#include "internal/service/ingest/process.h"
#include "internal/service/ingest/progress.h"
#include "internal/service/ingest/reader.h"
#include "internal/service/storage/io.h"
#include "internal/service/storage/logger.h"

namespace keyconv {
namespace {

using ingest::OrderedPool;
using ingest::stop_signal;

constexpr size_t kWindowPerJob = 64;  // keys in flight per thread
// The octets of the keys held in the pool at once, and of those being read
// at once: a few large keys are read one after another, not side by side.
constexpr size_t kWindowCost = size_t{64} << 20;
constexpr size_t kWorkCost = size_t{64} << 20;
constexpr std::chrono::milliseconds kIdleInterval{250};

// PoolSink puts the reader's jobs in the pool, each key to be worked on.
class PoolSink final : public ingest::JobSink {
 public:
  PoolSink(OrderedPool<Job>& pool, const Output& output) : pool_(pool), output_(output) {}

  void key(ingest::KeyItem item) override {
    KeyJob job;
    static_cast<ingest::KeyItem&>(job) = std::move(item);
    const bool needs_work = !job.given_up;
    const size_t cost = job.packets.size();
    pool_.push(std::move(job), needs_work, cost, &stop_signal);
  }
  void block_end(BlockEnd end) override { pool_.push(std::move(end), false, 0, &stop_signal); }
  void note(Note note) override { pool_.push(std::move(note), false, 0, &stop_signal); }
  bool failed() const override { return output_.failed(); }

 private:
  OrderedPool<Job>& pool_;
  const Output& output_;
};

// report_reading_a_terminal says that keys are awaited from standard input
// when it is a terminal, where a run with no file named would otherwise
// seem to hang.
void report_reading_a_terminal(const std::vector<std::string>& files) {
  if (std::find(files.begin(), files.end(), "-") != files.end() && isatty(STDIN_FILENO)) {
    storage::report("keyconv: reading keys from standard input (end it with Ctrl-D)",
                    storage::LogLevel::kInfo);
  }
}

int run(const Options& options) {
  int open_error = 0;
  std::unique_ptr<Destination> destination = Destination::open(options.output, &open_error);
  if (!destination) {
    storage::report("keyconv: " + *options.output + ": " + std::strerror(open_error),
                    storage::LogLevel::kError);
    return 2;
  }
  std::atomic<uint64_t> bytes_read{0};
  const bool progress =
      !options.quiet && options.log_format == storage::LogFormat::kPlain && isatty(STDERR_FILENO);
  Output output({options.jsonl, progress, progress ? ingest::input_size(options.files) : std::nullopt},
                *destination, stop_signal);
  report_reading_a_terminal(options.files);

  // The threads of the pool leave the stop signals to this one, whose reads
  // they interrupt.
  ingest::block_stop_signals(true);
  {
    OrderedPool<Job> pool(
        options.jobs,
        OrderedPool<Job>::Limits{kWindowPerJob * options.jobs, kWindowCost, kWorkCost},
        [](Job& job) { work(job, stop_signal); },
        [&](Job& job) {
          try {
            output.deliver(job);
          } catch (const std::bad_alloc&) {
            output.report("keyconv: out of memory for the output");
            output.raise(2);
          }
        },
        [&] { output.idle(); }, kIdleInterval);
    ingest::block_stop_signals(false);
    if (!pool.delivers_on_own_thread() || pool.workers() < options.jobs) {
      output.report("keyconv: started " + std::to_string(pool.workers()) + " of " +
                    std::to_string(options.jobs) + " worker threads (" + pool.start_failure() +
                    "); going on with " +
                    (pool.workers() > 0 ? std::to_string(pool.workers()) : std::string("one")));
    }
    PoolSink sink(pool, output);
    ingest::Reader reader({"keyconv", options.max_key_size, false, nullptr, options.jobs}, sink,
                          bytes_read, stop_signal);
    reader.read_files(options.files);
    pool.finish();
  }
  output.finish();
  if (const int signal = stop_signal.load(); signal != 0) {
    output.report("keyconv: stopped by " + ingest::signal_text(signal) + " after reading " +
                  std::to_string(bytes_read.load()) + " octets and " +
                  std::to_string(output.keys_done()) + " keys; " +
                  std::to_string(output.records_written()) + " records written" +
                  (options.output ? ", " + *options.output + " left as it was" : ""));
    return 128 + signal;
  }
  return output.status();
}

}  // namespace
}  // namespace keyconv

int main(int argc, char** argv) {
  // A write past a file-size limit is then a failed write, reported as one.
  signal(SIGXFSZ, SIG_IGN);
  keyconv::Parsed parsed = keyconv::parse_options(argc, argv);
  if (!parsed.options) return parsed.exit_status;
  storage::set_log_format(parsed.options->log_format);
  ingest::catch_stop_signals();
  ingest::limit_arenas(parsed.options->jobs);
  try {
    return keyconv::run(*parsed.options);
  } catch (const std::bad_alloc&) {
    storage::report("keyconv: out of memory", storage::LogLevel::kError);
    return 2;
  }
}
