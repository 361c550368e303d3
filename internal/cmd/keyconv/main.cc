// keyconv: the storage service's key converter over files of keys.
//
// It reads armored key blocks (or a binary packet stream) from files or
// standard input, reads every key as the test command reads its built-in
// block, and writes the key records as JSON: one line of all records, as the
// test command writes it, or with --jsonl one record per line as each key is
// done. Keys are read and verified on several threads and written in input
// order. A dropped key or an unreadable block is reported on standard error
// with its place, and the run goes on.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/cmd/keyconv/input.h"
#include "internal/cmd/keyconv/jobs.h"
#include "internal/cmd/keyconv/options.h"
#include "internal/cmd/keyconv/output.h"
#include "internal/cmd/keyconv/pool.h"
#include "internal/openpgp/keyring.h"
#include "internal/service/storage/io.h"

namespace keyconv {
namespace {

constexpr size_t kWindowPerJob = 64;  // keys in flight per thread
// The octets of the keys held in the pool at once, and of those being read
// at once: a few large keys are read one after another, not side by side.
constexpr size_t kWindowCost = size_t{64} << 20;
constexpr size_t kWorkCost = size_t{64} << 20;
constexpr std::chrono::milliseconds kIdleInterval{250};

// stop_signal is the signal that asked the run to stop, or 0.
std::atomic<int> stop_signal{0};

extern "C" void on_stop_signal(int signal) { stop_signal.store(signal, std::memory_order_relaxed); }

// catch_stop_signals makes SIGINT and SIGTERM ask the run to stop. A second
// one ends the process at once (SA_RESETHAND). Reads are not restarted, so
// that a read waiting for input returns.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// limit_arenas keeps glibc from giving every thread a malloc arena of its
// own when the address space is capped: each one reserves 64 MiB of it on
// 64-bit systems, so that under `ulimit -v` a run of many jobs fails for
// want of address space it never uses.
void limit_arenas(unsigned jobs) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  constexpr rlim_t kPerArena = rlim_t{512} << 20;
  const rlim_t arenas = std::clamp<rlim_t>(limit.rlim_cur / kPerArena, 1, jobs);
  mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

// Reader turns the files into jobs, in order.
class Reader final : public InputHandler {
 public:
  Reader(OrderedPool<Job>& pool, Output& output, std::atomic<uint64_t>& bytes_read,
         size_t max_key_size)
      : pool_(pool), output_(output), bytes_read_(bytes_read), max_key_size_(max_key_size) {}

  // read_file reads one file; false when the run is to stop.
  bool read_file(const std::string& path) {
    const bool is_stdin = path == "-";
    name_ = is_stdin ? "<stdin>" : path;
    blocks_ = 0;
    keys_ = 0;
    place_ = std::make_shared<Place>(Place{name_, 1, true});
    int fd = is_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      file_error(errno);
      return true;
    }
    Source source(fd, &bytes_read_, &stop_signal);
    ReadEnd end = 0;
    try {
      end = read_input(source, max_key_size_, *this);
    } catch (const std::bad_alloc&) {
      note("keyconv: " + name_ + ": out of memory while reading the input", 2);
    }
    if (!is_stdin) ::close(fd);
    if (stop_signal.load() != 0) return false;
    if (end != 0) file_error(end);
    return !output_.failed();
  }

  bool block_begins(const std::string& type) override {
    place_ = std::make_shared<Place>(Place{name_, ++blocks_, false});
    keys_ = 0;
    if (openpgp::Status s = openpgp::check_key_block_type(type); !s) {
      note(place_text(*place_) + ": " + s.error().text, 1);
      return false;
    }
    return true;
  }

  void key(openpgp::KeyPiece piece) override {
    KeyJob job;
    job.place = place_;
    job.key = ++keys_;
    if (auto* run = std::get_if<openpgp::KeyRun>(&piece)) {
      job.packets = std::move(run->packets);
      job.unreadable_start = run->unreadable_start;
    } else {
      job.given_up = true;
      job.out_of_memory = std::get<openpgp::OversizedKey>(piece).out_of_memory;
      if (!job.out_of_memory) {
        job.error =
            openpgp::Error{openpgp::ErrorKind::kInvalidData,
                           "key larger than " + std::to_string(max_key_size_) +
                               " octets (--max-key-size), from offset " +
                               std::to_string(std::get<openpgp::OversizedKey>(piece).offset) +
                               (place_->binary ? "" : " of the block's packets") + "; passed over"};
      }
    }
    if (place_->binary) {
      push_key(std::move(job));
      return;
    }
    // The last key of a block takes the block's armor fault, which is known
    // only at the block's end: each key waits for the next.
    if (waiting_) push_key(std::move(*waiting_));
    waiting_ = std::move(job);
  }

  void block_ends(std::optional<openpgp::Error> fault) override {
    if (!waiting_) {
      pool_.push(BlockEnd{place_, std::move(fault)}, false, 0, &stop_signal);
      return;
    }
    (waiting_->given_up ? waiting_->trailing_fault : waiting_->fault) = std::move(fault);
    waiting_->ends_block = true;
    push_key(std::move(*waiting_));
    waiting_.reset();
  }

  void no_block(openpgp::Error error) override {
    place_ = std::make_shared<Place>(Place{name_, ++blocks_, false});
    note(place_text(*place_) + ": " + error.text, 1);
  }

  void binary_text(uint64_t offset) override {
    note("keyconv: " + name_ + ": binary data at offset " + std::to_string(offset) +
             ", where text was expected; it is not read (a file is text or binary by its first "
             "octet)",
         1);
  }

 private:
  void push_key(KeyJob job) {
    const bool needs_work = !job.given_up;
    const size_t cost = job.packets.size();
    pool_.push(std::move(job), needs_work, cost, &stop_signal);
  }

  void file_error(int error) { note("keyconv: " + name_ + ": " + std::strerror(error), 2); }

  void note(std::string text, int status) {
    pool_.push(Note{std::move(text), status}, false, 0, &stop_signal);
  }

  OrderedPool<Job>& pool_;
  Output& output_;
  std::atomic<uint64_t>& bytes_read_;
  const size_t max_key_size_;
  std::string name_;
  size_t blocks_ = 0;
  size_t keys_ = 0;
  std::shared_ptr<const Place> place_;
  std::optional<KeyJob> waiting_;
};

int run(const Options& options) {
  int open_error = 0;
  std::unique_ptr<Destination> destination = Destination::open(options.output, &open_error);
  if (!destination) {
    (void)storage::write_all(
        STDERR_FILENO, "keyconv: " + *options.output + ": " + std::strerror(open_error) + "\n");
    return 2;
  }
  std::atomic<uint64_t> bytes_read{0};
  Output output({options.jsonl, !options.quiet && isatty(STDERR_FILENO)}, *destination, bytes_read,
                stop_signal);

  // The threads of the pool leave the stop signals to this one, whose reads
  // they interrupt.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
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
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    if (!pool.delivers_on_own_thread() || pool.workers() < options.jobs) {
      output.report("keyconv: started " + std::to_string(pool.workers()) + " of " +
                    std::to_string(options.jobs) + " worker threads (" + pool.start_failure() +
                    "); going on with " +
                    (pool.workers() > 0 ? std::to_string(pool.workers()) : std::string("one")));
    }
    Reader reader(pool, output, bytes_read, options.max_key_size);
    for (const std::string& file : options.files) {
      if (!reader.read_file(file)) break;
    }
    pool.finish();
  }
  output.finish();
  if (const int signal = stop_signal.load(); signal != 0) {
    const char* abbrev = sigabbrev_np(signal);
    output.report("keyconv: stopped by " +
                  (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(signal)) +
                  " after reading " + std::to_string(bytes_read.load()) + " octets and " +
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
  keyconv::catch_stop_signals();
  keyconv::limit_arenas(parsed.options->jobs);
  try {
    return keyconv::run(*parsed.options);
  } catch (const std::bad_alloc&) {
    (void)storage::write_all(STDERR_FILENO, "keyconv: out of memory\n");
    return 2;
  }
}
