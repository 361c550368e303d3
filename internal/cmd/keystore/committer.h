// Committer stores the batches of a load on a thread of its own, so that
// keys go on being delivered and gathered while a batch is committed: the
// writing thread hands each key over as it comes, and the committing thread
// takes everything gathered as soon as it is free and the batch is worth a
// transaction. At most one batch waits beside the one being committed, and
// it is bounded, so the writing thread waits when the store is slower than
// the workers and memory stays flat.
//
// A committed batch is freed on a thread of its own as well: its keys were
// made on the workers, and freeing memory of another thread's takes that
// thread's allocator lock, which the committing thread then waited for while
// the workers allocated.
//
// When no thread can be started, the batches are committed on the calling
// thread, as they fill, and freed where they were committed.
#ifndef KEYSTORE_COMMITTER_H_
#define KEYSTORE_COMMITTER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/ingest/jobs.h"
#include "internal/service/store/store.h"
#include "internal/service/store/stored_key.h"

namespace keystore {

// Origin names a key in reports: its place and number.
struct Origin {
  std::shared_ptr<const ingest::Place> place;
  size_t key = 0;
};

// Batch is what one transaction stores: keys in input order, and the
// reports that came among them, each before the key it was met before, so
// that reports keep the input's order with those of the store.
struct Batch {
  struct Line {
    size_t before = 0;  // the number of the batch's keys that come before it
    std::string text;
    int status = 0;  // the exit status it calls for
  };
  // keys are what is stored; once committed, what is left of them, with
  // `results`, what the store made of them, waits to be freed.
  std::vector<storage::PreparedKey> keys;
  std::vector<storage::PutResult> results;
  std::vector<Origin> origins;
  std::vector<Line> lines;
  size_t cost = 0;  // key text and report octets
  std::chrono::steady_clock::time_point start;

  bool empty() const { return keys.empty() && lines.empty(); }
};

// split_batch leaves in `batch` its first keys, as many as fit in `cost`
// octets of key text (one at least), with the reports that come before the
// next key, and returns the rest, reports and all, in their order.
Batch split_batch(Batch& batch, size_t cost);

class Committer {
 public:
  struct Limits {
    // A batch is committed once it holds `keys` keys or `cost` octets, or
    // `interval` after its first entry, or when flushed: few commits, and
    // little delay for keys that trickle in.
    size_t keys = 1;
    size_t cost = 1;
    std::chrono::milliseconds interval{0};
    // The waiting batch holds at most `max_keys` keys or `max_cost` octets
    // (one entry is always let in): a commit that takes long makes the next
    // batch larger, and cheaper per key, up to these.
    size_t max_keys = 1;
    size_t max_cost = 1;
  };
  // Commit stores a batch; it runs on one thread at a time, in order.
  using Commit = std::function<void(Batch&)>;

  Committer(Limits limits, Commit commit);
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;
  ~Committer() { finish(); }

  // start starts the committing thread, and the one that frees committed
  // batches; false, with the reason in `failure`, when the committing one
  // cannot start, and then batches are committed by the calling thread.
  bool start(std::string* failure);

  // add_key and add_line add to the waiting batch, after everything added
  // before; they wait while it is full.
  void add_key(storage::PreparedKey key, Origin origin);
  void add_line(std::string text, int status);

  // flush has the waiting batch committed now, however small.
  void flush();
  // poll commits a batch that is due, when there is no committing thread.
  void poll();
  // finish commits what waits and ends the committing thread.
  void finish();

 private:
  bool due(std::chrono::steady_clock::time_point now) const;
  bool full() const;
  // added tells the committing thread of what was just added; `first`: it
  // began a batch.
  void added(std::unique_lock<std::mutex>& lock, bool first);
  void commit_waiting(std::unique_lock<std::mutex>& lock);
  void run();
  // dispose has `batch` freed on the freeing thread, or here when that
  // thread is busy or not there.
  void dispose(Batch batch);
  void run_disposal();
  void finish_disposal();

  const Limits limits_;
  Commit commit_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  Batch waiting_;
  bool flush_ = false;
  bool closing_ = false;
  bool idle_ = false;      // the committing thread waits for a batch
  bool threaded_ = false;  // a thread of its own commits
  std::thread thread_;

  std::mutex spent_mu_;
  std::condition_variable spent_ready_;
  std::optional<Batch> spent_;  // committed, waiting to be freed
  bool freeing_ = false;        // the freeing thread has one in hand
  bool spent_closing_ = false;
  bool disposing_ = false;  // a thread of its own frees
  std::thread disposal_;
};

}  // namespace keystore

#endif  // KEYSTORE_COMMITTER_H_
