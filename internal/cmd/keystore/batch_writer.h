// The writing side of a load: one thread takes the jobs in input order,
// keeps a block's keys together by the block rule (ingest::BlockGate), and
// gathers the keys that stand into batches, which its Committer stores on
// another thread, a transaction each; it reports what the store made of
// them, and counts. It does not read or check keys: the workers and the
// checking threads do (see jobs.h, checking_sink.h).
#ifndef KEYSTORE_BATCH_WRITER_H_
#define KEYSTORE_BATCH_WRITER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/cmd/keystore/committer.h"
#include "internal/cmd/keystore/jobs.h"
#include "internal/cmd/keystore/options.h"
#include "internal/service/ingest/block_gate.h"
#include "internal/service/ingest/progress.h"
#include "internal/service/storage/logger.h"
#include "internal/service/store/store.h"

namespace keystore {

// Counts are a load's summary. `read` keys were read, each of which was
// skipped (stored before from the same octets), dropped (its reading, or
// its block's, failed), or handed to the store, which inserted, merged,
// left unchanged or rejected it once its batch was committed; `trimmed`
// counts the stored keys that lost certifications to the size limit, and
// `not_stored` the keys handed to the store whose batch was never committed
// (the run failed or was stopped first).
struct Counts {
  uint64_t read = 0;
  uint64_t inserted = 0;
  uint64_t merged = 0;
  uint64_t unchanged = 0;
  uint64_t skipped = 0;
  uint64_t dropped = 0;
  uint64_t rejected = 0;
  uint64_t trimmed = 0;
  uint64_t not_stored = 0;
};

class BatchWriter;

// HeldKeys holds an armored block's keys, and the reports of its dropped
// ones, until the block's end: the holding place of the block gate. A block
// whose key text passes kHoldLimit (an export of a whole key ring as one
// block) is stored as it is read from then on; its reports still wait for
// its end.
class HeldKeys {
 public:
  void hold(storage::PreparedKey key, const ingest::KeyItem& job, size_t number,
            BatchWriter& writer);
  void hold_report(std::string line) { reports_.push_back(std::move(line)); }
  // drop drops what is held; returns the number of the block's keys sent to
  // the store before.
  size_t drop();
  // release reports the dropped keys and sends the held ones to the store,
  // in order; returns 0, for it holds everything in memory.
  int release(BatchWriter& writer);
  // held is the number of keys held, neither sent nor dropped yet.
  size_t held() const { return keys_.size(); }

 private:
  void clear_keys();

  std::vector<std::pair<storage::PreparedKey, Origin>> keys_;
  size_t cost_ = 0;  // key text in keys_
  std::vector<std::string> reports_;
  bool in_parts_ = false;  // the block at hand is stored as it is read
  size_t sent_ = 0;        // keys of it sent to the store so far
};

// BatchWriter receives the jobs in input order on one thread and gathers
// them into batches, which its Committer stores on another.
class BatchWriter {
 public:
  BatchWriter(const Options& options, storage::Store& store);

  // start starts the committing thread; false, with the reason in
  // `failure`, when batches are to be stored on the delivering thread.
  bool start(std::string* failure) { return committer_.start(failure); }

  void deliver(Job& job);
  void idle();
  // finish stores what is left; a stopped run stored its batch in hand and
  // stores nothing after it.
  void finish();

  void raise(int status);
  int status();
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // counts, once finish has returned.
  Counts counts() const;
  // summary is the summary line of the counts: "keystore: 1 key read: 1
  // inserted, 0 merged, 0 unchanged, 0 skipped, 0 dropped, 0 rejected, 0
  // trimmed", and "; N not stored" when some were not.
  static std::string summary(const Counts& counts);

  // fail reports what ended the run: nothing more is stored, and it ends
  // with exit status 2.
  void fail(std::string line);
  // out_of_memory ends the run as fail does, for the writing or storing
  // ran out of memory: what it was doing is left half done (keys moved out
  // of a held block, say), and none of it may reach the store. Its plain
  // report allocates nothing.
  void out_of_memory();
  // report writes a line at once (storage::report); those that belong among
  // the keys' own go through later.
  void report(std::string line, storage::LogLevel level = storage::LogLevel::kWarning);

  // What the block gate and its holding place hand on: a key to store, the
  // report of a dropped key, and a block that fails (see ingest::BlockGate).
  void keep(storage::PreparedKey key, const ingest::KeyItem& job, size_t number) {
    queue(std::move(key), {job.place, number});
  }
  void queue(storage::PreparedKey key, Origin origin) {
    committer_.add_key(std::move(key), std::move(origin));
    ++queued_;
  }
  void report_dropped(std::string line) { later(std::move(line), 1); }
  void report_failure(std::string line, size_t sent);

 private:
  // later reports `line` in its place among the reports of the store,
  // which come when the keys before it are committed.
  void later(std::string line, int status) { committer_.add_line(std::move(line), status); }
  void update_progress();
  // stopping: the run was stopped, or the store failed. The first time a
  // stop is seen, the batch in hand is stored; nothing is after it.
  bool stopping();
  std::string key_text(const Origin& origin) const;
  void take_key(StoreJob& job);
  void end_block(const Place& place, std::optional<openpgp::Error> fault);
  // store_batch stores a batch, on the committing thread, and reports what
  // became of its keys among the batch's other reports.
  void store_batch(Batch& batch);
  void store_keys(Batch& batch);

  const bool add_;
  storage::Store& store_;
  std::mutex out_mu_;  // standard error, the progress line and the status
  ingest::Progress progress_;
  Counts counts_;  // read and skipped by the delivering thread, the rest by the committing one
  // By the delivering thread: keys taken whole, and handed to the committer.
  uint64_t taken_ = 0;
  uint64_t queued_ = 0;
  uint64_t done_ = 0;  // octets of the input behind the keys taken
  int status_ = 0;
  std::atomic<bool> failed_{false};
  bool stopped_ = false;

  ingest::BlockGate<HeldKeys, BatchWriter> gate_{kProgram, *this};

  // Last: its thread ends before the rest of the writer goes.
  Committer committer_;
};

}  // namespace keystore

#endif  // KEYSTORE_BATCH_WRITER_H_
