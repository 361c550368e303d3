#include "internal/cmd/keystore/batch_writer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "internal/service/ingest/process.h"
#include "internal/service/storage/io.h"
#include "internal/service/storage/json.h"
#include "internal/service/storage/records.h"

namespace keystore {
namespace {

using ingest::stop_signal;

// A transaction takes at least kPutBatch keys, kPutCost octets of key text
// or what kPutInterval brought, once the committing thread is free, so that
// it starts on the first keys and little is left when the workers stop.
constexpr size_t kPutBatch = 1000;
constexpr std::chrono::milliseconds kPutInterval{250};
constexpr size_t kPutCost = size_t{4} << 20;
// What comes while a batch is committed grows the next one up to these:
// the slower the commits, the larger the batches and the fewer the commits.
constexpr size_t kPutBatchMax = 10000;
constexpr size_t kPutCostMax = size_t{64} << 20;

// kHoldLimit bounds the key text of one armored block held until the
// block's end: a block beyond it is stored as it is read from then on, so
// that a failure of the block after that point leaves the keys already
// stored in the store, and says so.
constexpr size_t kHoldLimit = size_t{64} << 20;

constexpr std::string_view kOutOfMemory =
    "keystore: out of memory for the keys being stored; nothing more is stored\n";

}  // namespace

// ---- HeldKeys --------------------------------------------------------------

void HeldKeys::hold(storage::PreparedKey key, const ingest::KeyItem& job, size_t number,
                    BatchWriter& writer) {
  if (in_parts_) {
    ++sent_;
    writer.keep(std::move(key), job, number);
    return;
  }
  cost_ += key.row.packet.size();
  keys_.emplace_back(std::move(key), Origin{job.place, number});
  if (cost_ > kHoldLimit) {
    in_parts_ = true;
    sent_ += keys_.size();
    for (auto& [held, origin] : keys_) writer.queue(std::move(held), std::move(origin));
    clear_keys();
  }
}

size_t HeldKeys::drop() {
  clear_keys();
  reports_.clear();
  in_parts_ = false;
  return std::exchange(sent_, 0);
}

int HeldKeys::release(BatchWriter& writer) {
  for (std::string& line : reports_) writer.report_dropped(std::move(line));
  reports_.clear();
  for (auto& [key, origin] : keys_) writer.queue(std::move(key), std::move(origin));
  clear_keys();
  in_parts_ = false;
  sent_ = 0;
  return 0;
}

void HeldKeys::clear_keys() {
  keys_.clear();
  keys_.shrink_to_fit();
  cost_ = 0;
}

// ---- BatchWriter -----------------------------------------------------------

BatchWriter::BatchWriter(const Options& options, storage::Store& store)
    : add_(options.command == Command::kAdd),
      store_(store),
      progress_(kProgram, !options.quiet && options.log_format == storage::LogFormat::kPlain &&
                              isatty(STDERR_FILENO),
                ingest::input_size(options.args)),
      // Under an address-space cap a batch and the one gathering beside it
      // keep to a share of it.
      committer_(Committer::Limits{kPutBatch, ingest::cost_that_fits(kPutCost, 64), kPutInterval,
                                   kPutBatchMax, ingest::cost_that_fits(kPutCostMax, 16)},
                 [this](Batch& batch) { store_batch(batch); }) {}

void BatchWriter::deliver(Job& job) {
  if (stopping()) return;
  if (auto* note = std::get_if<Note>(&job)) {
    later(std::move(note->text), note->status);
  } else if (auto* key = std::get_if<StoreJob>(&job)) {
    ++counts_.read;
    done_ = std::max(done_, key->read_to);
    take_key(*key);
    ++taken_;
  } else if (auto* known = std::get_if<KnownKeys>(&job)) {
    counts_.read += known->keys;
    done_ = std::max(done_, known->read_to);
    counts_.skipped += known->keys;
    taken_ += known->keys;
  } else {
    BlockEnd& end = std::get<BlockEnd>(job);
    end_block(*end.place, std::move(end.fault));
  }
  update_progress();
}

void BatchWriter::idle() {
  if (stopping()) return;
  committer_.poll();
  update_progress();
}

void BatchWriter::finish() {
  if (!stopping()) committer_.flush();
  committer_.finish();
  std::lock_guard lock(out_mu_);
  progress_.clear();
}

Counts BatchWriter::counts() const {
  // A key read is taken whole (skipped, dropped, held or handed to the
  // store) unless the run failed while taking it; what is held at the end,
  // and what the store never answered, was not stored.
  Counts counts = counts_;
  const uint64_t held = gate_.held().held();
  const uint64_t kept = counts.skipped + queued_ + held;
  counts.dropped = taken_ > kept ? taken_ - kept : 0;
  const uint64_t answered = counts.inserted + counts.merged + counts.unchanged + counts.rejected;
  const uint64_t accounted = counts.skipped + counts.dropped + answered;
  counts.not_stored = counts.read > accounted ? counts.read - accounted : 0;
  return counts;
}

std::string BatchWriter::summary(const Counts& c) {
  return std::string(kProgram) + ": " + std::to_string(c.read) +
         (c.read == 1 ? " key read: " : " keys read: ") + std::to_string(c.inserted) +
         " inserted, " + std::to_string(c.merged) + " merged, " + std::to_string(c.unchanged) +
         " unchanged, " + std::to_string(c.skipped) + " skipped, " + std::to_string(c.dropped) +
         " dropped, " + std::to_string(c.rejected) + " rejected, " + std::to_string(c.trimmed) +
         " trimmed" +
         (c.not_stored > 0 ? "; " + std::to_string(c.not_stored) + " not stored" : std::string());
}

void BatchWriter::raise(int status) {
  std::lock_guard lock(out_mu_);
  status_ = std::max(status_, status);
}

int BatchWriter::status() {
  std::lock_guard lock(out_mu_);
  return status_;
}

void BatchWriter::fail(std::string line) {
  report(std::move(line), storage::LogLevel::kError);
  raise(2);
  failed_.store(true, std::memory_order_relaxed);
}

void BatchWriter::out_of_memory() {
  {
    std::lock_guard lock(out_mu_);
    progress_.clear();
    if (storage::log_format() == storage::LogFormat::kPlain) {
      (void)storage::write_all(STDERR_FILENO, kOutOfMemory);
    } else {
      storage::report(kOutOfMemory, storage::LogLevel::kError);
    }
  }
  raise(2);
  failed_.store(true, std::memory_order_relaxed);
}

void BatchWriter::report(std::string line, storage::LogLevel level) {
  std::lock_guard lock(out_mu_);
  progress_.clear();
  storage::report(line, level);
}

void BatchWriter::update_progress() {
  std::lock_guard lock(out_mu_);
  progress_.update(counts_.read, done_);
}

bool BatchWriter::stopping() {
  if (failed()) return true;
  if (stop_signal.load(std::memory_order_relaxed) == 0) return false;
  if (!stopped_) {
    stopped_ = true;
    committer_.flush();
  }
  return true;
}

std::string BatchWriter::key_text(const Origin& origin) const {
  return place_text(*origin.place) + ", key " + std::to_string(origin.key);
}

void BatchWriter::take_key(StoreJob& job) {
  if (job.known) ++counts_.skipped;
  // A key that is not read again was read as a whole before, from the
  // same octets: the reader keeps it.
  gate_.take(job, job.prepared);
  if (job.ends_block) end_block(*job.place, std::move(job.trailing_fault));
}

void BatchWriter::end_block(const Place& place, std::optional<openpgp::Error> fault) {
  // HeldKeys holds everything in memory: its release does not fail.
  (void)gate_.end(place, std::move(fault));
}

void BatchWriter::report_failure(std::string line, size_t sent) {
  if (sent > 0) {
    line += "; " + std::to_string(sent) + " of its keys were stored before (a block of " +
            "more than " + std::to_string(kHoldLimit >> 20) + " MiB is stored as it is read)";
  }
  later(std::move(line), 1);
}

void BatchWriter::store_batch(Batch& batch) {
  if (failed()) return;
  try {
    store_keys(batch);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void BatchWriter::store_keys(Batch& batch) {
  std::vector<storage::PutResult> none;
  openpgp::Result<std::vector<storage::PutResult>> results = std::move(none);
  if (!batch.keys.empty()) {
    // The spent keys go back into the batch, to be freed with it away
    // from this thread (see Committer).
    results = store_.put(std::move(batch.keys), &batch.keys);
    if (!results) {
      fail("keystore: store: " + results.error().text);
      return;
    }
  }
  // The batch is committed: its counts are taken before anything else is
  // done with it, since reporting allocates and may run out of memory.
  for (const storage::PutResult& result : *results) {
    switch (result.change) {
      case storage::PutResult::Change::kInserted:
        ++counts_.inserted;
        break;
      case storage::PutResult::Change::kMerged:
        ++counts_.merged;
        break;
      case storage::PutResult::Change::kUnchanged:
        ++counts_.unchanged;
        break;
      case storage::PutResult::Change::kRejected:
        ++counts_.rejected;
        break;
    }
    if (result.dropped_certifications > 0) ++counts_.trimmed;
  }
  const std::vector<Origin>& origins = batch.origins;
  size_t line = 0;
  auto lines_before = [&](size_t key) {
    for (; line < batch.lines.size() && batch.lines[line].before <= key; ++line) {
      const int status = batch.lines[line].status;
      report(std::move(batch.lines[line].text), status >= 2   ? storage::LogLevel::kError
                                                : status == 1 ? storage::LogLevel::kWarning
                                                              : storage::LogLevel::kInfo);
      raise(status);
    }
  };
  std::string out;
  for (size_t i = 0; i < results->size(); ++i) {
    lines_before(i);
    storage::PutResult& result = (*results)[i];
    if (result.change == storage::PutResult::Change::kRejected) {
      report(key_text(origins[i]) + ": " + result.record.Fingerprint +
             (result.merge_failed
                  ? " not merged: " + result.reason + "; the stored key stays as it was"
                  : " not stored: " + result.reason));
      raise(1);
    }
    for (const storage::PutResult::RefusedSubkey& subkey : result.refused_subkeys) {
      report(key_text(origins[i]) + ": " + result.record.Fingerprint + ": subkey " +
             subkey.fingerprint + " refused: it is " + subkey.reason);
    }
    if (result.dropped_certifications > 0) {
      report(key_text(origins[i]) + ": " + result.record.Fingerprint + ": " +
             std::to_string(result.dropped_certifications) +
             " certifications by other keys dropped to fit the store's size limit");
    }
    if (add_ && (result.change == storage::PutResult::Change::kInserted ||
                 result.change == storage::PutResult::Change::kMerged)) {
      storage::append_json_key(out, result.record);
      out.push_back('\n');
    }
  }
  lines_before(results->size());
  batch.results = std::move(*results);
  if (!out.empty()) {
    if (int error = storage::write_all(STDOUT_FILENO, out); error != 0) {
      fail(std::string("keystore: standard output: ") + std::strerror(error) +
           "; the keys of the last batch are stored, their tokens not shown");
    }
  }
}

}  // namespace keystore
