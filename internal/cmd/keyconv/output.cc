/*
 * Writes records and reports in the order in which jobs are delivered. Output::deliver passes a
 * key to the block gate, whose holding place is HeldBlock; records that stand come back to
 * add_record, which gathers them in out_. flush writes out_ to the Destination, and finish
 * completes the text and commits it. deliver and idle share out_ and the counters without a lock,
 * so they must run on one thread, and finish must wait until that thread is done.
 */
#include "internal/cmd/keyconv/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/service/storage/io.h"
#include "internal/service/storage/logger.h"

namespace keyconv {
namespace {

constexpr size_t kFlushSize = size_t{1} << 16;  // output octets held before a write
// kHoldInMemory is how much of a block's records is held in memory; the rest
// waits in a temporary file.
constexpr size_t kHoldInMemory = size_t{8} << 20;

}  // namespace

// ---- Destination ----------------------------------------------------------

Destination::Destination(std::unique_ptr<storage::OutputFile> file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {}

std::unique_ptr<Destination> Destination::open(const std::optional<std::string>& path, int* error) {
  std::unique_ptr<storage::OutputFile> file =
      storage::OutputFile::open(path.value_or("-"), storage::OutputFile::Accept::kStream, error);
  if (!file) return nullptr;
  // A missing path was opened as "-", which is standard output, so path holds a value where it is
  // dereferenced here.
  std::string name = file->kind() == storage::OutputFile::Kind::kStandardOutput
                         ? std::string("standard output")
                         : *path;
  return std::unique_ptr<Destination>(new Destination(std::move(file), std::move(name)));
}

Destination::~Destination() = default;

bool Destination::is_file() const {
  return file_->kind() == storage::OutputFile::Kind::kReplace;
}

int Destination::write(std::string_view text) { return file_->write(text); }

int Destination::commit() { return file_->commit(); }

void Destination::abandon() { file_->abandon(); }

// ---- HeldBlock -------------------------------------------------------------

namespace {

void give(Output& output, bool is_record, std::string text) {
  if (is_record) {
    output.add_record(std::move(text));
  } else {
    output.report_dropped(std::move(text));
  }
}

}  // namespace

HeldBlock::~HeldBlock() {
  if (spilled_) std::fclose(spilled_);
}

// An entry in the file is its kind, its size as eight raw octets, and its text, so a record of 5
// octets takes 14. The size is in the machine's own byte order, which is enough because the same
// process reads it back.
void HeldBlock::add(char kind, std::string text) {
  if (spilled_) {
    const uint64_t size = text.size();
    if (std::fputc(kind, spilled_) != EOF && std::fwrite(&size, sizeof size, 1, spilled_) == 1 &&
        std::fwrite(text.data(), 1, text.size(), spilled_) == text.size()) {
      return;
    }
    // A temporary file that fails is given back at the end of the block as
    // the failure of a read; until then, what is left stays in memory.
    spill_failed_ = true;
  }
  held_ += text.size();
  entries_.push_back(Entry{kind == kRecord, std::move(text)});
  if (held_ > kHoldInMemory && !spilled_ && !spill_failed_) spill();
}

bool HeldBlock::spill() {
  spilled_ = std::tmpfile();
  if (!spilled_) {
    // Nothing has been moved yet, so the entries stay in memory. The flag stops add from trying
    // again on every later entry, until clear resets it.
    spill_failed_ = true;
    return false;
  }
  // The entries are moved out and the count reset before add runs again: with spilled_ set, add
  // now writes to the file, and an entry that cannot be written goes back into the emptied
  // entries_.
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  held_ = 0;
  for (Entry& e : entries) add(e.is_record ? kRecord : kReport, std::move(e.text));
  return true;
}

int HeldBlock::release(Output& output) {
  int error = 0;
  if (spilled_) {
    // Besides going back to the start, this is the positioning call that C requires between
    // writing a stream and reading it.
    std::rewind(spilled_);
    for (;;) {
      // A complete file ends between two entries, so EOF here is the normal end; ferror below
      // tells it from a failed read. Entries given before an error have already gone to the
      // output.
      const int kind = std::fgetc(spilled_);
      if (kind == EOF) break;
      uint64_t size = 0;
      std::string text;
      if (std::fread(&size, sizeof size, 1, spilled_) != 1) {
        error = EIO;
        break;
      }
      text.resize(size);
      if (std::fread(text.data(), 1, size, spilled_) != size) {
        error = EIO;
        break;
      }
      give(output, kind == kRecord, std::move(text));
    }
    if (std::ferror(spilled_)) error = EIO;
  }
  // What was held in memory came after what went to the file.
  for (Entry& e : entries_) give(output, e.is_record, std::move(e.text));
  clear();
  return error;
}

// Closing the file also deletes it, since tmpfile made it. Up to 1 MiB of held text (8 MiB / 8),
// the vector keeps its room for the next block.
void HeldBlock::clear() {
  entries_.clear();
  if (held_ > kHoldInMemory / 8) entries_.shrink_to_fit();  // a large block gives its room back
  held_ = 0;
  if (spilled_) std::fclose(spilled_);
  spilled_ = nullptr;
  spill_failed_ = false;
}

// ---- Output ----------------------------------------------------------------

Output::Output(Settings settings, Destination& destination,
               const std::atomic<int>& stop)
    : settings_(settings),
      destination_(destination),
      stop_(stop),
      progress_("keyconv", settings.progress, settings.input_size),
      progress_on_stdout_(!destination.is_file() && isatty(STDOUT_FILENO)) {}

void Output::deliver(Job& job) {
  if (auto* note = std::get_if<Note>(&job)) {
    report(std::move(note->text));
    raise(note->status);
  } else if (auto* key = std::get_if<KeyJob>(&job)) {
    ++keys_done_;
    // The maximum keeps the progress from going back if a key's read_to is smaller than an earlier
    // one.
    done_ = std::max(done_, key->read_to);
    take_key(*key);
  } else {
    BlockEnd& end = std::get<BlockEnd>(job);
    end_block(*end.place, std::move(end.fault));
  }
  progress_.update(keys_done_, done_);
}

void Output::take_key(KeyJob& job) {
  gate_.take(job, job.records);
  // The key goes to the gate before its block is ended, so that the end covers its records too.
  if (job.ends_block) end_block(*job.place, std::move(job.trailing_fault));
}

void Output::end_block(const Place& place, std::optional<openpgp::Error> fault) {
  if (const int error = gate_.end(place, std::move(fault)); error != 0) {
    report(place_text(place) + ": temporary file: " + std::strerror(error));
    raise(2);
  }
}

void Output::idle() {
  if (settings_.jsonl) flush();
  progress_.update(keys_done_, done_);
}

void Output::finish() {
  if (stopped() || failed()) {
    progress_.clear();
    destination_.abandon();
    return;
  }
  if (!settings_.jsonl) {
    // add_record has put '[' before the first record and ',' before later ones, so records a and b
    // stand as "[a,b" and lack only the bracket. With no record there is no '[', and the line is
    // "null".
    if (records_ == 0) {
      out_ = "null";
    } else {
      out_.push_back(']');
    }
    out_.push_back('\n');
  }
  flush();
  progress_.clear();
  // The flush just above may have failed, and a commit would then put an incomplete file in place.
  if (failed()) {
    destination_.abandon();
    return;
  }
  if (int error = destination_.commit(); error != 0) {
    report("keyconv: " + destination_.name() + ": " + std::strerror(error));
    raise(2);
    destination_.abandon();
  }
}

void Output::report(std::string line) {
  progress_.clear();
  storage::report(line, storage::LogLevel::kWarning);
}

void Output::add_record(std::string record) {
  if (settings_.jsonl) {
    out_.append(record).push_back('\n');
  } else {
    out_.push_back(records_ == 0 ? '[' : ',');
    out_.append(record);
  }
  ++records_;
  ++records_in_out_;
  // The default form is one line: on standard output it is written whole by
  // finish, while a file can take it piece by piece, since no one sees the
  // file before it is complete.
  if ((settings_.jsonl || destination_.is_file()) && out_.size() >= kFlushSize) flush();
}

void Output::flush() {
  if (out_.empty() || failed() || stopped()) return;
  if (progress_on_stdout_) progress_.clear();
  if (int error = destination_.write(out_); error != 0) {
    // Later flushes now return at once, and the reader learns of it through PoolSink::failed. That
    // call comes from another thread, which is why the flag is atomic.
    failed_.store(true, std::memory_order_relaxed);
    report("keyconv: " + destination_.name() + ": " + std::strerror(error));
    raise(2);
  } else {
    records_written_ += records_in_out_;
  }
  // The buffer is emptied after a failed write as well, but its records are then left out of
  // records_written_.
  records_in_out_ = 0;
  out_.clear();
}

}  // namespace keyconv
