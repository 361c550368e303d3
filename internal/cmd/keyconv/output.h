// keyconv's output: where the records go, and the one thread that writes
// them, with the reports, in input order.
#ifndef KEYCONV_OUTPUT_H_
#define KEYCONV_OUTPUT_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cmd/keyconv/jobs.h"
#include "internal/service/ingest/block_gate.h"
#include "internal/service/ingest/progress.h"
#include "internal/service/storage/output_file.h"

namespace keyconv {

// Destination is where the records go, by storage::OutputFile's rule:
// standard output (none named, or "-"); a regular file, new or not, written
// whole or not at all (a temporary file beside it takes the text and takes
// the file's name only once it is complete and on disk); the target of a
// symbolic link, likewise; or a device, FIFO or socket, written through.
class Destination {
 public:
  // open makes the destination; for a file, the temporary file beside it.
  // Returns nothing, with the errno in *error, when that cannot be made.
  static std::unique_ptr<Destination> open(const std::optional<std::string>& path, int* error);
  ~Destination();

  // write writes all of `text`; returns 0 or the errno of the failure.
  int write(std::string_view text);
  // commit puts a file in place (flushed to disk first); 0 or the errno.
  int commit();
  // abandon removes the temporary file; the file keeps what it held.
  void abandon();

  // name is how reports name the destination.
  const std::string& name() const { return name_; }
  // is_file tells whether the output is a file made whole, which no one
  // sees before it is complete.
  bool is_file() const;

 private:
  Destination(std::unique_ptr<storage::OutputFile> file, std::string name);

  std::unique_ptr<storage::OutputFile> file_;
  std::string name_;
};

class Output;

// HeldBlock holds what a block's keys gave (records and the reports of
// dropped keys, in order) until the block's end tells whether they stand:
// the holding place of the block gate (see ingest::BlockGate). Past a few
// MiB it holds them in a temporary file, so that a block of any number of
// keys takes bounded memory; it hands nothing on before the block's end.
class HeldBlock {
 public:
  HeldBlock() = default;
  HeldBlock(const HeldBlock&) = delete;
  HeldBlock& operator=(const HeldBlock&) = delete;
  ~HeldBlock();

  void hold(std::string record, const ingest::KeyItem&, size_t, Output&) {
    add(kRecord, std::move(record));
  }
  void hold_report(std::string line) { add(kReport, std::move(line)); }
  // drop drops everything held.
  size_t drop() {
    clear();
    return 0;
  }
  // release gives back everything held, in order, to `output`, and empties
  // the block. Returns 0, or the errno of a temporary file that could not
  // be read back.
  int release(Output& output);

 private:
  static constexpr char kRecord = 'r';
  static constexpr char kReport = 'e';
  void add(char kind, std::string text);
  bool spill();
  void clear();

  struct Entry {
    bool is_record;
    std::string text;
  };
  std::vector<Entry> entries_;
  size_t held_ = 0;  // octets in entries_
  std::FILE* spilled_ = nullptr;
  bool spill_failed_ = false;
};

// Output receives the jobs in input order on one thread: it writes the
// records and the reports, and keeps the exit status.
class Output {
 public:
  struct Settings {
    bool jsonl = false;
    bool progress = false;
    std::optional<uint64_t> input_size;  // for the progress line, when known
  };
  Output(Settings settings, Destination& destination, const std::atomic<int>& stop);

  void deliver(Job& job);
  void idle();
  // finish writes what is left (in the default form, the one line) and puts
  // a file in place. When the run was stopped, nothing more is written and
  // a file is not put in place.
  void finish();

  // raise records a failure that calls for exit status `status`.
  void raise(int status) { status_ = std::max(status_, status); }
  int status() const { return status_; }
  // failed tells whether the output cannot be written any more.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  uint64_t keys_done() const { return keys_done_; }
  uint64_t records_written() const { return records_written_; }
  // report writes one line to standard error.
  void report(std::string line);

  // What the block gate hands on: a record that stands, the report of a
  // dropped key, and a block that fails (see ingest::BlockGate).
  void keep(std::string record, const ingest::KeyItem&, size_t) { add_record(std::move(record)); }
  void add_record(std::string record);
  void report_dropped(std::string line) {
    report(std::move(line));
    raise(1);
  }
  void report_failure(std::string line, size_t) { report_dropped(std::move(line)); }

 private:
  void take_key(KeyJob& job);
  void end_block(const Place& place, std::optional<openpgp::Error> fault);
  void flush();
  bool stopped() const { return stop_.load(std::memory_order_relaxed) != 0; }

  const Settings settings_;
  Destination& destination_;
  const std::atomic<int>& stop_;
  ingest::Progress progress_;
  uint64_t done_ = 0;  // octets of the input behind the keys done
  const bool progress_on_stdout_;
  std::string out_;              // whole lines (or the one line's records) not yet written
  uint64_t records_ = 0;         // records taken, in out_ or written
  uint64_t records_in_out_ = 0;  // records in out_
  uint64_t records_written_ = 0;
  uint64_t keys_done_ = 0;
  int status_ = 0;
  std::atomic<bool> failed_{false};

  ingest::BlockGate<HeldBlock, Output> gate_{"keyconv", *this};
};

}  // namespace keyconv

#endif  // KEYCONV_OUTPUT_H_
