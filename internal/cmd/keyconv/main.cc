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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cmd/keyconv/block.h"
#include "internal/cmd/keyconv/input.h"
#include "internal/cmd/keyconv/pool.h"
#include "internal/openpgp/keyring.h"

namespace keyconv {
namespace {

constexpr std::string_view kVersion = "keyconv 1.0\n";

constexpr std::string_view kUsage = "usage: keyconv [--jsonl] [--jobs N] [--quiet] [FILE...]\n";

constexpr std::string_view kHelp =
    "usage: keyconv [--jsonl] [--jobs N] [--quiet] [FILE...]\n"
    "\n"
    "Reads OpenPGP keys from each FILE (standard input when there is none, or\n"
    "for -): ASCII-armored key blocks, one after another, or a binary packet\n"
    "stream. Writes the key server's record of every key read as JSON on\n"
    "standard output: by default one line holding the list of all records.\n"
    "\n"
    "  --jsonl      one record per line, written as each key is converted\n"
    "  --jobs N     read and verify keys on N threads (default: online cores)\n"
    "  --quiet      no progress line on standard error\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "A key that is dropped, or a block that cannot be read, is reported on\n"
    "standard error as FILE: block B, key K: reason (or FILE: block B: reason).\n"
    "Exit status: 0 when everything was read, 1 when a key or block was\n"
    "dropped, 2 for a usage or file error.\n";

constexpr unsigned kMaxJobs = 1024;
constexpr size_t kWindowPerJob = 64;            // keys in flight per thread
constexpr size_t kFlushSize = size_t{1} << 16;  // output octets held before a write
constexpr std::chrono::milliseconds kProgressInterval{250};

// write_all writes all of `text`; returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

struct Options {
  bool jsonl = false;
  bool quiet = false;
  unsigned jobs = 1;
  std::vector<std::string> files;
};

unsigned online_cores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  return static_cast<unsigned>(std::min<long>(n, kMaxJobs));
}

std::optional<unsigned> parse_jobs(std::string_view text) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxJobs) {
    return std::nullopt;
  }
  return n;
}

// parse_options reads the command line; on a usage error it says why on
// standard error and gives nothing. `exit_now` is set for --help and
// --version, which are answered here.
std::optional<Options> parse_options(int argc, char** argv, bool* exit_now) {
  Options options;
  options.jobs = online_cores();
  auto usage_error = [](const std::string& why) -> std::optional<Options> {
    write_all(STDERR_FILENO, "keyconv: " + why + "\n");
    write_all(STDERR_FILENO, kUsage);
    return std::nullopt;
  };
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (only_files || arg == "-" || !arg.starts_with("-")) {
      options.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
    } else if (arg == "--help" || arg == "-h") {
      write_all(STDOUT_FILENO, kHelp);
      *exit_now = true;
      return options;
    } else if (arg == "--version") {
      write_all(STDOUT_FILENO, kVersion);
      *exit_now = true;
      return options;
    } else if (arg == "--jsonl") {
      options.jsonl = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--jobs" || arg == "-j" || arg.starts_with("--jobs=")) {
      std::string_view value;
      if (arg.starts_with("--jobs=")) {
        value = arg.substr(7);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return usage_error(std::string(arg) + " needs a number");
      }
      std::optional<unsigned> jobs = parse_jobs(value);
      if (!jobs) {
        return usage_error(std::string(arg.substr(0, arg.find('='))) +
                           " takes a number from 1 to " + std::to_string(kMaxJobs) + ", not \"" +
                           std::string(value) + "\"");
      }
      options.jobs = *jobs;
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  if (options.files.empty()) options.files.emplace_back("-");
  return options;
}

// BlockInput is one armored block, or a whole binary stream, and its place.
struct BlockInput {
  std::string file;
  size_t number = 0;  // from 1 in its file
  bool binary = false;
  openpgp::Bytes body;  // an armored block's packets
  std::optional<openpgp::Error> fault;
};

// Job is one unit of the pool's work: a key's packets, a block to be read
// whole, or a report that only keeps its place in the order.
struct Job {
  enum class Kind { kKey, kWholeBlock, kNote };
  Kind kind = Kind::kNote;
  std::shared_ptr<const BlockInput> block;
  size_t key = 0;     // the key's number in its block, from 1
  bool last = false;  // the last key of an armored block
  size_t offset = 0;  // an armored key's packets within block->body
  size_t size = 0;
  openpgp::Bytes packets;  // a binary stream's key, held by the job

  std::string note;  // kNote: the report line
  int status = 0;    // kNote: the exit status it calls for

  // What the work gave.
  std::vector<std::string> records;
  KeyOutcome outcome;
};

void work(Job& job) {
  if (job.kind == Job::Kind::kKey) {
    openpgp::ByteSpan packets =
        job.block->binary ? openpgp::ByteSpan(job.packets)
                          : openpgp::ByteSpan(job.block->body).subspan(job.offset, job.size);
    // A binary stream's keys stand alone; a block's keys are judged together,
    // which needs to know whether their packets parse.
    KeyReading reading = read_key(packets, !job.block->binary);
    job.records = key_records(reading.keys);
    job.outcome = std::move(reading.outcome);
    job.packets = {};
  } else if (job.kind == Job::Kind::kWholeBlock) {
    auto keys = openpgp::read_key_ring_packets(job.block->body, job.block->fault);
    if (keys) {
      job.records = key_records(*keys);
    } else {
      job.outcome.error = std::move(keys).error();
    }
  }
}

std::string place(const BlockInput& block) {
  return "keyconv: " + block.file + ": block " + std::to_string(block.number);
}

// Progress draws the progress line on a terminal.
class Progress {
 public:
  // The first line comes after one interval: a short run draws none.
  explicit Progress(bool on) : on_(on), start_(std::chrono::steady_clock::now()), last_(start_) {}

  void update(uint64_t keys, uint64_t bytes) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < kProgressInterval) return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = seconds > 0 ? static_cast<double>(keys) / seconds : 0;
    char line[160];
    int n = std::snprintf(
        line, sizeof line, "\rkeyconv: %llu keys, %.0f keys/s, %.1f MB read\x1b[K",
        static_cast<unsigned long long>(keys), rate, static_cast<double>(bytes) / 1e6);
    if (n > 0)
      write_all(STDERR_FILENO, std::string_view(line, std::min<size_t>(n, sizeof line - 1)));
    shown_ = true;
  }

  void clear() {
    if (!on_ || !shown_) return;
    write_all(STDERR_FILENO, "\r\x1b[K");
    shown_ = false;
  }

 private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// Output receives the jobs in input order on one thread: it writes the
// records and the reports, and keeps the exit status.
class Output {
 public:
  Output(const Options& options, const std::atomic<uint64_t>& bytes_read)
      : jsonl_(options.jsonl),
        bytes_read_(bytes_read),
        progress_(!options.quiet && isatty(STDERR_FILENO)),
        stdout_is_terminal_(isatty(STDOUT_FILENO)) {}

  void deliver(Job& job) {
    switch (job.kind) {
      case Job::Kind::kNote:
        report(job.note);
        raise(job.status);
        break;
      case Job::Kind::kWholeBlock:
        if (job.outcome.error) {
          report(place(*job.block) + ": " + job.outcome.error->text);
          raise(1);
        }
        for (std::string& r : job.records) add_record(std::move(r));
        break;
      case Job::Kind::kKey:
        ++keys_done_;
        if (job.block->binary) {
          if (job.outcome.error) report_dropped(*job.block, job.key, *job.outcome.error);
          for (std::string& r : job.records) add_record(std::move(r));
        } else {
          take_block_key(job);
        }
        break;
    }
    progress_.update(keys_done_, bytes_read_.load(std::memory_order_relaxed));
  }

  void idle() {
    if (jsonl_) flush();
    progress_.update(keys_done_, bytes_read_.load(std::memory_order_relaxed));
  }

  // finish writes what is left: in the default form, the one line.
  void finish() {
    if (!jsonl_) {
      if (records_ == 0) {
        out_ = "null";
      } else {
        out_.push_back(']');
      }
      out_.push_back('\n');
    }
    flush();
    progress_.clear();
  }

  // raise records a failure that calls for exit status `status`.
  void raise(int status) { status_ = std::max(status_, status); }
  int status() const { return status_; }
  // failed tells whether standard output cannot be written any more.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  // take_block_key holds a block's keys until its last one: only then is it
  // known which are kept.
  void take_block_key(Job& job) {
    if (pending_block_ != job.block) {
      pending_block_ = job.block;
      pending_records_.clear();
      pending_outcomes_.clear();
    }
    pending_records_.push_back(std::move(job.records));
    pending_outcomes_.push_back(std::move(job.outcome));
    if (!job.last) return;

    BlockVerdict verdict = judge_block(pending_block_->body, pending_outcomes_);
    if (verdict.failure) {
      report(place(*pending_block_) + ": " + verdict.failure->text);
      raise(1);
    } else {
      for (const Dropped& d : verdict.dropped) report_dropped(*pending_block_, d.key, d.error);
      if (verdict.from_parts) {
        for (auto& records : pending_records_) {
          for (std::string& r : records) add_record(std::move(r));
        }
      } else {
        for (std::string& r : key_records(verdict.keys)) add_record(std::move(r));
      }
    }
    pending_block_.reset();
    pending_records_.clear();
    pending_outcomes_.clear();
  }

  void report_dropped(const BlockInput& block, size_t key, const openpgp::Error& error) {
    report(place(block) + ", key " + std::to_string(key) + ": " + error.text);
    raise(1);
  }

  void report(std::string line) {
    progress_.clear();
    line.push_back('\n');
    write_all(STDERR_FILENO, line);
  }

  void add_record(std::string record) {
    if (jsonl_) {
      out_.append(record).push_back('\n');
    } else {
      out_.push_back(records_ == 0 ? '[' : ',');
      out_.append(record);
    }
    ++records_;
    // The default form is one line, written whole by finish.
    if (jsonl_ && out_.size() >= kFlushSize) flush();
  }

  // flush writes the whole lines held.
  void flush() {
    if (out_.empty() || failed()) return;
    if (stdout_is_terminal_) progress_.clear();
    if (int error = write_all(STDOUT_FILENO, out_); error != 0) {
      failed_.store(true, std::memory_order_relaxed);
      report(std::string("keyconv: standard output: ") + std::strerror(error));
      raise(2);
    }
    out_.clear();
  }

  const bool jsonl_;
  const std::atomic<uint64_t>& bytes_read_;
  Progress progress_;
  const bool stdout_is_terminal_;
  std::string out_;
  uint64_t records_ = 0;
  uint64_t keys_done_ = 0;
  int status_ = 0;
  std::atomic<bool> failed_{false};

  std::shared_ptr<const BlockInput> pending_block_;
  std::vector<std::vector<std::string>> pending_records_;
  std::vector<KeyOutcome> pending_outcomes_;
};

// Reader turns the files into jobs, in order.
class Reader {
 public:
  Reader(OrderedPool<Job>& pool, const Output& output, std::atomic<uint64_t>& bytes_read)
      : pool_(pool), output_(output), bytes_read_(bytes_read) {}

  void read_file(const std::string& path) {
    const bool is_stdin = path == "-";
    const std::string name = is_stdin ? "<stdin>" : path;
    int fd = is_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      file_error(name, errno);
      return;
    }
    Source source(fd, &bytes_read_);
    std::string first;
    if (std::optional<size_t> got = source.append(first, kReadChunk); !got) {
      file_error(name, source.error());
    } else if (!first.empty() && (static_cast<uint8_t>(first[0]) & 0x80) != 0) {
      read_binary(name, source, std::move(first));
    } else {
      read_armored(name, source, std::move(first));
    }
    if (!is_stdin) ::close(fd);
  }

 private:
  void read_armored(const std::string& name, Source& source, std::string first) {
    ArmorScanner scanner(source, std::move(first));
    size_t number = 0;
    while (!output_.failed()) {
      ArmorScanner::Event event = scanner.next();
      if (std::holds_alternative<EndOfInput>(event)) return;
      if (auto* io = std::get_if<IoFailure>(&event)) {
        file_error(name, io->error);
        return;
      }
      auto block = std::make_shared<BlockInput>();
      block->file = name;
      block->number = ++number;
      if (auto* error = std::get_if<openpgp::Error>(&event)) {
        note(place(*block) + ": " + error->text, 1);
        continue;
      }
      openpgp::ArmorBlock& armor = std::get<openpgp::ArmorBlock>(event);
      if (armor.type != "PGP PUBLIC KEY BLOCK" && armor.type != "PGP PRIVATE KEY BLOCK") {
        openpgp::Error wrong = openpgp::Error::invalid_argument(
            "expected public or private key block, got: " + armor.type);
        note(place(*block) + ": " + wrong.text, 1);
        continue;
      }
      block->body = std::move(armor.body);
      block->fault = std::move(armor.body_fault);
      if (block->fault) {
        // A body that went bad fails the block wherever the reader meets
        // the fault; reading it whole gives the failure that comes first.
        Job job;
        job.kind = Job::Kind::kWholeBlock;
        job.block = std::move(block);
        pool_.push(std::move(job), true);
        continue;
      }
      std::vector<std::pair<size_t, size_t>> runs = split_keys(block->body);
      std::shared_ptr<const BlockInput> shared = std::move(block);
      for (size_t i = 0; i < runs.size(); ++i) {
        Job job;
        job.kind = Job::Kind::kKey;
        job.block = shared;
        job.key = i + 1;
        job.last = i + 1 == runs.size();
        job.offset = runs[i].first;
        job.size = runs[i].second;
        pool_.push(std::move(job), true);
      }
    }
  }

  void read_binary(const std::string& name, Source& source, std::string first) {
    BinaryScanner scanner(source, std::move(first));
    auto block = std::make_shared<BlockInput>();
    block->file = name;
    block->number = 1;
    block->binary = true;
    size_t key = 0;
    while (!output_.failed()) {
      BinaryScanner::Event event = scanner.next();
      if (std::holds_alternative<EndOfInput>(event)) return;
      if (auto* io = std::get_if<IoFailure>(&event)) {
        file_error(name, io->error);
        return;
      }
      Job job;
      job.kind = Job::Kind::kKey;
      job.block = block;
      job.key = ++key;
      job.packets = std::move(std::get<openpgp::Bytes>(event));
      pool_.push(std::move(job), true);
    }
  }

  void file_error(const std::string& name, int error) {
    note("keyconv: " + name + ": " + std::strerror(error), 2);
  }

  void note(std::string text, int status) {
    Job job;
    job.kind = Job::Kind::kNote;
    job.note = std::move(text);
    job.status = status;
    pool_.push(std::move(job), false);
  }

  OrderedPool<Job>& pool_;
  const Output& output_;
  std::atomic<uint64_t>& bytes_read_;
};

int run(const Options& options) {
  std::atomic<uint64_t> bytes_read{0};
  Output output(options, bytes_read);
  {
    OrderedPool<Job> pool(
        options.jobs, kWindowPerJob * options.jobs, work, [&](Job& job) { output.deliver(job); },
        [&] { output.idle(); }, kProgressInterval);
    Reader reader(pool, output, bytes_read);
    for (const std::string& file : options.files) {
      if (output.failed()) break;
      reader.read_file(file);
    }
    pool.finish();
  }
  output.finish();
  return output.status();
}

}  // namespace
}  // namespace keyconv

int main(int argc, char** argv) {
  bool exit_now = false;
  std::optional<keyconv::Options> options = keyconv::parse_options(argc, argv, &exit_now);
  if (!options) return 2;
  if (exit_now) return 0;
  return keyconv::run(*options);
}
