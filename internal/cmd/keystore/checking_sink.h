// The checking side of a load: before a key goes to a worker, checking
// threads ask the store, a batch of keys at a time, whether a stored key was
// last stored from the very same octets; such a key is neither read nor
// verified again, and a block of such keys is only counted. It does not
// read, store or report keys: the workers and the writer do (see jobs.h,
// batch_writer.h).
#ifndef KEYSTORE_CHECKING_SINK_H_
#define KEYSTORE_CHECKING_SINK_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/cmd/keystore/batch_writer.h"
#include "internal/cmd/keystore/jobs.h"
#include "internal/cmd/keystore/options.h"
#include "internal/openpgp/error.h"
#include "internal/service/ingest/pool.h"
#include "internal/service/ingest/reader.h"
#include "internal/service/store/store.h"

namespace keystore {

// kCheckers is how many checking threads ask side by side at most, each on
// a connection of its own, when the store's answer takes a round trip.
inline constexpr unsigned kCheckers = 4;

// CheckingSink takes the reader's jobs in order and hands them, a batch at
// a time, to checking threads of their own: a thread asks the store which
// keys of its batch it holds already, each thread on a connection of its
// own, and gathers the whole blocks of such keys into one job; the batches
// are then pushed to the pool in order. So the thread that hands on the
// reader's jobs only gathers them, which is all a re-load of an unchanged
// dump has to wait for. A few batches at most are checked or wait at once.
// Without threads of its own, the batches are checked where they gather.
class CheckingSink final : public ingest::JobSink {
 public:
  CheckingSink(ingest::OrderedPool<Job>& pool, storage::Store& store, BatchWriter& writer,
               const Options& options, const storage::KeyPolicy& policy)
      : pool_(pool), writer_(writer), url_(options.store), policy_(policy), free_stores_{&store} {}
  CheckingSink(const CheckingSink&) = delete;
  CheckingSink& operator=(const CheckingSink&) = delete;
  ~CheckingSink() override { finish(); }

  // start starts up to `checkers` checking threads, and one that pushes
  // their batches; false, with the reason in `failure`, when the batches
  // are to be checked where they gather. The store given is asked first;
  // the others are opened when its answer takes a round trip (kRoundTrip),
  // which a thread of its own asks it meanwhile.
  bool start(unsigned checkers, std::string* failure);

  void key(ingest::KeyItem item) override;
  void block_end(BlockEnd end) override { add(std::move(end)); }
  void note(Note note) override { add(std::move(note)); }
  // Keys that came before the input paused are checked and stored now, not
  // when a batch's worth more has come.
  void input_waits() override { flush(); }
  bool failed() const override {
    return failed_.load(std::memory_order_relaxed) || writer_.failed();
  }
  // out_of_memory tells that checking ran out of memory, and the run stopped.
  bool out_of_memory() const { return out_of_memory_.load(std::memory_order_relaxed); }

  // flush hands every job held on to be checked.
  void flush();
  // finish returns once every job handed on is in the pool (or dropped,
  // for a stopped run or a failed store), and the checking threads have
  // ended.
  void finish();

 private:
  // Checked is a batch, and what checking it came to: the jobs to push, or
  // none, or the store's failure.
  struct Checked {
    std::vector<Job> jobs;
    std::vector<ingest::OrderedPool<Job>::Pushed> pushed;
    std::optional<std::string> failure;
  };

  void add(Job job);
  // open_store opens a store for the checking threads to ask, on a thread
  // of its own (opening a store on a server takes milliseconds, which the
  // batch would otherwise wait for); one that cannot be opened leaves the
  // asking to the others.
  void open_store();
  // take_store gives a free store for a checking thread to ask, for the
  // while: the store given is always among them, or soon given back.
  storage::Store* take_store();
  // probe asks the store given twice about a digest of no input, and when
  // the faster answer takes a round trip, opens the other stores, each on a
  // thread of its own. A failing store fails the batches, which report it.
  void probe();
  // give_back makes `store` free again; there is room for it, for it was
  // taken from the free ones.
  void give_back(storage::Store* store) noexcept;
  // check_or_give_up checks a batch; with no memory to do it, the run
  // stores nothing more, as when the store fails, and ends with exit status
  // 2. The jobs that need nothing but counting go here.
  void check_or_give_up(Checked& batch);
  // ask asks a free store about `digests`: a store is held only for the
  // question, so that one store serves every checking thread when it
  // answers fast.
  openpgp::Result<std::vector<bool>> ask(std::span<const storage::Digest> digests);
  void give_up_for_memory(Checked& batch);
  // check hashes the keys of the batch, asks the store about them, and
  // makes of them the jobs to push. A stopped run drops them, as it does
  // what the reader held.
  void check(Checked& batch);
  // whole_known marks the keys that need nothing but counting: known keys
  // of a binary stream, and the keys of armored blocks that lie whole in
  // `jobs` and are all known (their block then stands).
  static std::vector<bool> whole_known(const std::vector<Job>& jobs);
  // push_checked pushes what a batch was checked into, in input order.
  void push_checked(Checked& batch);

  ingest::OrderedPool<Job>& pool_;
  BatchWriter& writer_;
  const std::string url_;
  const storage::KeyPolicy policy_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> out_of_memory_{false};

  // The thread's that hands on the reader's jobs.
  std::vector<Job> pending_;
  size_t pending_cost_ = 0;

  std::mutex stores_mu_;
  std::condition_variable store_freed_;
  std::vector<storage::Store*> free_stores_;
  std::vector<std::unique_ptr<storage::Store>> own_stores_;
  std::vector<std::thread> openers_;
  unsigned may_open_ = 0;  // more stores that may be opened

  // Last: its threads end before the stores go.
  std::optional<ingest::OrderedPool<Checked>> batches_;
};

}  // namespace keystore

#endif  // KEYSTORE_CHECKING_SINK_H_
