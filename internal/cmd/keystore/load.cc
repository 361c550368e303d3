#include "internal/cmd/keystore/load.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "internal/cmd/keystore/committer.h"
#include "internal/openpgp/key_runs.h"
#include "internal/service/ingest/jobs.h"
#include "internal/service/ingest/pool.h"
#include "internal/service/ingest/process.h"
#include "internal/service/ingest/progress.h"
#include "internal/service/ingest/reader.h"
#include "internal/service/storage/io.h"
#include "internal/service/storage/json.h"
#include "internal/service/storage/records.h"
#include "internal/service/store/stored_key.h"

namespace keystore {
namespace {

using ingest::BlockEnd;
using ingest::Note;
using ingest::OrderedPool;
using ingest::Place;
using ingest::stop_signal;

constexpr std::string_view kProgram = "keystore";

// The pool's bounds, as keyconv's: keys in flight per thread, the octets of
// the keys held and of those being read at once.
constexpr size_t kWindowPerJob = 64;
constexpr size_t kWindowCost = size_t{64} << 20;
constexpr size_t kWorkCost = size_t{64} << 20;
constexpr std::chrono::milliseconds kIdleInterval{50};

// A checking thread asks the store about this many keys at once (or fewer,
// once their octets reach kCheckCost): one query per batch keeps the round
// trips out of the way, and the batch is small next to the pool. Up to
// kCheckers threads ask side by side, each on a connection of its own: a
// PostgreSQL store answers a thousand digests in about 2 ms, which on one
// thread made most of a re-load's time.
constexpr size_t kCheckBatch = 1024;
constexpr size_t kCheckCost = size_t{4} << 20;
constexpr unsigned kCheckers = 4;
// A store whose answer takes a round trip (a server: PostgreSQL on a local
// socket answers a question of one digest in about 120 us, and a thousand
// digests in about 2 ms) is asked on a connection per checking thread. One
// that answers at once (a file: SQLite, in 2 or 3 us) keeps to the one
// connection, which answers a thousand in about 0.5 ms, and to its cache:
// SQLite's takes up to 64 MiB a connection, filled with the index a load
// looks up, and four connections took a load of a million keys from 250 MB
// to 333.
constexpr std::chrono::microseconds kRoundTrip{50};

// A transaction takes at least a thousand keys, or kPutCost octets of key
// text, or what a quarter second brought, once the committing thread is
// free: so it starts on the first keys, and when the workers stop, little
// is left to commit. What comes while a batch is committed waits for the
// next one, which may grow to kPutBatchMax keys or kPutCostMax octets
// before the writing thread waits for the store: the slower the commits
// (on a large store every commit rewrites most pages of its random
// indexes), the larger the batches, and the fewer the commits. Against a
// least batch of 5000 keys or 32 MiB, 20,000 keys on 15 jobs loaded in
// 0.433 s instead of 0.444 (SQLite) and 0.444 instead of 0.491
// (PostgreSQL), the Debian keyring in 0.185 s instead of 0.230 (SQLite)
// and 0.198 instead of 0.220, on one job in 0.453 s instead of 0.504 and
// 0.451 instead of 0.512; a dump of a million distinct keys loaded alike
// (44 s, SQLite; 30-33 s, PostgreSQL).
constexpr size_t kPutBatch = 1000;
constexpr std::chrono::milliseconds kPutInterval{250};
constexpr size_t kPutCost = size_t{4} << 20;
constexpr size_t kPutBatchMax = 10000;
constexpr size_t kPutCostMax = size_t{64} << 20;

// kHoldLimit bounds the key text of one armored block held until the
// block's end. A block beyond it (an export of a whole key ring as one
// block) is stored as it is read from then on: a failure of the block after
// that point leaves the keys already stored in the store, and says so.
constexpr std::string_view kOutOfMemory =
    "keystore: out of memory for the keys being stored; nothing more is stored\n";

constexpr size_t kHoldLimit = size_t{64} << 20;

std::string place_text(const Place& place) { return ingest::place_text(kProgram, place); }

// StoreJob is one key: its packets, read and prepared on a worker.
struct StoreJob : ingest::KeyItem {
  storage::Digest input{};  // of the packets
  bool known = false;       // stored from these very octets: not read again
  std::vector<storage::PreparedKey> prepared;
};

// KnownKeys stands for keys that need nothing but counting: whole armored
// blocks whose every key was stored from the same octets, and such keys of
// a binary stream. So a re-load of an unchanged dump hands on a job per
// batch rather than per key.
struct KnownKeys {
  uint64_t keys = 0;
};

using Job = std::variant<StoreJob, BlockEnd, Note, KnownKeys>;

void work(Job& job, const storage::KeyPolicy& policy) {
  auto* key = std::get_if<StoreJob>(&job);
  if (!key || key->given_up || key->known || stop_signal.load(std::memory_order_relaxed) != 0) {
    return;
  }
  try {
    if (storage::holds_secret_key_packets(key->packets)) {
      key->packets = {};
      key->error = openpgp::Error{openpgp::ErrorKind::kInvalidData,
                                  "holds secret key material; nothing of this key is stored"};
      return;
    }
    std::vector<openpgp::Entity> keys = ingest::read_item(*key);
    if (key->error) return;
    for (openpgp::Entity& entity : keys) {
      openpgp::Result<storage::PreparedKey> prepared =
          storage::prepare_key(std::move(entity), key->input, policy);
      if (!prepared) {
        key->prepared.clear();
        key->error = prepared.error();
        return;
      }
      // The parsed key is freed here, where it was made: freeing it on the
      // committing thread, against the arenas of every worker, cost more
      // than storing it. A merge reads the packet again.
      prepared->key = openpgp::Entity{};
      key->prepared.push_back(std::move(*prepared));
    }
  } catch (const std::bad_alloc&) {
    ingest::mark_out_of_memory(*key);
    key->prepared = {};
  }
}

struct Counts {
  uint64_t read = 0;
  uint64_t inserted = 0;
  uint64_t merged = 0;
  uint64_t unchanged = 0;
  uint64_t skipped = 0;
  uint64_t rejected = 0;
  uint64_t trimmed = 0;
};

// Writer receives the jobs in input order on one thread and gathers them
// into batches, which its Committer stores on another.
class Writer {
 public:
  Writer(const Options& options, storage::Store& store, const std::atomic<uint64_t>& bytes_read)
      : add_(options.command == Command::kAdd),
        store_(store),
        bytes_read_(bytes_read),
        progress_(kProgram, !options.quiet && isatty(STDERR_FILENO)),
        committer_(Committer::Limits{kPutBatch, kPutCost, kPutInterval, kPutBatchMax, kPutCostMax},
                   [this](Batch& batch) { store_batch(batch); }) {}

  // start starts the committing thread; false, with the reason in
  // `failure`, when batches are to be stored on the delivering thread.
  bool start(std::string* failure) { return committer_.start(failure); }

  void deliver(Job& job) {
    if (stopping()) return;
    if (auto* note = std::get_if<Note>(&job)) {
      later(std::move(note->text), note->status);
    } else if (auto* key = std::get_if<StoreJob>(&job)) {
      ++counts_.read;
      take_key(*key);
    } else if (auto* known = std::get_if<KnownKeys>(&job)) {
      counts_.read += known->keys;
      counts_.skipped += known->keys;
    } else {
      BlockEnd& end = std::get<BlockEnd>(job);
      end_block(*end.place, std::move(end.fault));
    }
    update_progress();
  }

  void idle() {
    if (stopping()) return;
    committer_.poll();
    update_progress();
  }

  // finish stores what is left; a stopped run stored its batch in hand and
  // stores nothing after it.
  void finish() {
    if (!stopping()) committer_.flush();
    committer_.finish();
    std::lock_guard lock(out_mu_);
    progress_.clear();
  }

  void raise(int status) {
    std::lock_guard lock(out_mu_);
    status_ = std::max(status_, status);
  }
  int status() {
    std::lock_guard lock(out_mu_);
    return status_;
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // counts, once finish has returned.
  const Counts& counts() const { return counts_; }

  // fail reports what ended the run: nothing more is stored, and it ends
  // with exit status 2.
  void fail(std::string line) {
    report(std::move(line));
    raise(2);
    failed_.store(true, std::memory_order_relaxed);
  }

  // out_of_memory ends the run as fail does, for the writing or storing
  // ran out of memory: what it was doing is left half done (keys moved out
  // of a held block, say), and none of it may reach the store. It allocates
  // nothing.
  void out_of_memory() {
    {
      std::lock_guard lock(out_mu_);
      progress_.clear();
      (void)storage::write_all(STDERR_FILENO, kOutOfMemory);
    }
    raise(2);
    failed_.store(true, std::memory_order_relaxed);
  }

  // report writes a line at once; those that belong among the keys' own
  // go through later.
  void report(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(out_mu_);
    progress_.clear();
    (void)storage::write_all(STDERR_FILENO, line);
  }

 private:
  // later reports `line` in its place among the reports of the store,
  // which come when the keys before it are committed.
  void later(std::string line, int status) { committer_.add_line(std::move(line), status); }

  void update_progress() {
    std::lock_guard lock(out_mu_);
    progress_.update(counts_.read, bytes_read_.load(std::memory_order_relaxed));
  }

  // stopping: the run was stopped, or the store failed. The first time a
  // stop is seen, the batch in hand is stored; nothing is after it.
  bool stopping() {
    if (failed()) return true;
    if (stop_signal.load(std::memory_order_relaxed) == 0) return false;
    if (!stopped_) {
      stopped_ = true;
      committer_.flush();
    }
    return true;
  }

  std::string key_text(const Origin& origin) const {
    return place_text(*origin.place) + ", key " + std::to_string(origin.key);
  }

  std::string dropped_line(const StoreJob& job, size_t key) const {
    std::string line = key_text({job.place, key}) + ": ";
    if (job.out_of_memory) {
      line += "out of memory for this key; passed over";
    } else if (job.error) {
      line += job.error->text;
    }
    return line;
  }

  void take_key(StoreJob& job) {
    if (job.known) ++counts_.skipped;
    if (job.place->binary) {
      // In a binary stream every key stands on its own.
      if (job.error || job.out_of_memory) later(dropped_line(job, job.key), 1);
      for (storage::PreparedKey& key : job.prepared) queue(std::move(key), {job.place, job.key});
      return;
    }
    // A key that is not read again was read as a whole before, from the
    // same octets: the reader keeps it.
    const openpgp::KeyRingJudge::Verdict verdict =
        job.out_of_memory || job.given_up
            ? judge_.take_dropped()
            : judge_.take(job.error, job.ends_read, job.unreadable_start);
    switch (verdict) {
      case openpgp::KeyRingJudge::Verdict::kKeep:
        for (storage::PreparedKey& key : job.prepared) {
          hold(std::move(key), {job.place, judge_.key_number()});
        }
        break;
      case openpgp::KeyRingJudge::Verdict::kDrop:
        held_reports_.push_back(dropped_line(job, judge_.key_number()));
        break;
      case openpgp::KeyRingJudge::Verdict::kFailure:
        clear_held();
        break;
      case openpgp::KeyRingJudge::Verdict::kPassed:
      case openpgp::KeyRingJudge::Verdict::kIgnore:
        break;
    }
    if (job.ends_block) end_block(*job.place, std::move(job.trailing_fault));
  }

  void hold(storage::PreparedKey key, Origin origin) {
    if (in_parts_) {
      ++stored_in_parts_;
      queue(std::move(key), std::move(origin));
      return;
    }
    held_cost_ += key.row.packet.size();
    held_.emplace_back(std::move(key), std::move(origin));
    if (held_cost_ > kHoldLimit) {
      in_parts_ = true;
      stored_in_parts_ += held_.size();
      release_held();
    }
  }

  void release_held() {
    for (auto& [key, origin] : held_) queue(std::move(key), std::move(origin));
    clear_held();
  }

  void clear_held() {
    held_.clear();
    held_.shrink_to_fit();
    held_cost_ = 0;
  }

  void end_block(const Place& place, std::optional<openpgp::Error> fault) {
    std::optional<openpgp::Error> failure = judge_.finish(std::move(fault));
    std::vector<std::string> reports = std::move(held_reports_);
    held_reports_.clear();
    const size_t in_parts = stored_in_parts_;
    in_parts_ = false;
    stored_in_parts_ = 0;
    if (failure) {
      clear_held();
      std::string line = place_text(place) + ": " + failure->text;
      if (in_parts > 0) {
        line += "; " + std::to_string(in_parts) + " of its keys were stored before (a block of " +
                "more than " + std::to_string(kHoldLimit >> 20) + " MiB is stored as it is read)";
      }
      later(std::move(line), 1);
      return;
    }
    for (std::string& line : reports) later(std::move(line), 1);
    release_held();
  }

  void queue(storage::PreparedKey key, Origin origin) {
    committer_.add_key(std::move(key), std::move(origin));
  }

  // store_batch stores a batch, on the committing thread, and reports what
  // became of its keys among the batch's other reports.
  void store_batch(Batch& batch) {
    if (failed()) return;
    try {
      store_keys(batch);
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
  }

  void store_keys(Batch& batch) {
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
    const std::vector<Origin>& origins = batch.origins;
    size_t line = 0;
    auto lines_before = [&](size_t key) {
      for (; line < batch.lines.size() && batch.lines[line].before <= key; ++line) {
        report(std::move(batch.lines[line].text));
        raise(batch.lines[line].status);
      }
    };
    std::string out;
    for (size_t i = 0; i < results->size(); ++i) {
      lines_before(i);
      storage::PutResult& result = (*results)[i];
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
          report(key_text(origins[i]) + ": " + result.record.Fingerprint +
                 " not merged: " + result.reason + "; the stored key stays as it was");
          raise(1);
          break;
      }
      if (result.dropped_certifications > 0) {
        ++counts_.trimmed;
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

  const bool add_;
  storage::Store& store_;
  const std::atomic<uint64_t>& bytes_read_;
  std::mutex out_mu_;  // standard error, the progress line and the status
  ingest::Progress progress_;
  Counts counts_;  // read and skipped by the delivering thread, the rest by the committing one
  int status_ = 0;
  std::atomic<bool> failed_{false};
  bool stopped_ = false;

  openpgp::KeyRingJudge judge_;
  std::vector<std::pair<storage::PreparedKey, Origin>> held_;
  size_t held_cost_ = 0;
  std::vector<std::string> held_reports_;
  bool in_parts_ = false;       // the block at hand is stored as it is read
  size_t stored_in_parts_ = 0;  // keys of it sent to the store so far

  // Last: its thread ends before the rest of the writer goes.
  Committer committer_;
};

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
  CheckingSink(OrderedPool<Job>& pool, storage::Store& store, Writer& writer,
               const Options& options, const storage::KeyPolicy& policy)
      : pool_(pool), writer_(writer), url_(options.store), policy_(policy), free_stores_{&store} {}
  CheckingSink(const CheckingSink&) = delete;
  CheckingSink& operator=(const CheckingSink&) = delete;
  ~CheckingSink() { finish(); }

  // start starts up to `checkers` checking threads, and one that pushes
  // their batches; false, with the reason in `failure`, when the batches
  // are to be checked where they gather. The store given is asked first;
  // the others are opened when its answer takes a round trip (kRoundTrip),
  // which a thread of its own asks it meanwhile.
  bool start(unsigned checkers, std::string* failure) {
    may_open_ = checkers - 1;
    if (may_open_ > 0) {
      try {
        openers_.emplace_back([this] { probe(); });
      } catch (const std::exception&) {
        // The one store is asked.
      }
    }
    batches_.emplace(
        checkers, OrderedPool<Checked>::Limits{checkers + 1},
        [this](Checked& batch) { check_or_give_up(batch); },
        [this](Checked& batch) { push_checked(batch); }, [] {}, kIdleInterval);
    if (batches_->delivers_on_own_thread()) return true;
    *failure = batches_->start_failure();
    return false;
  }

  void key(ingest::KeyItem item) override {
    if (failed_.load(std::memory_order_relaxed)) return;
    Job& job = pending_.emplace_back(std::in_place_type<StoreJob>);
    static_cast<ingest::KeyItem&>(std::get<StoreJob>(job)) = std::move(item);
    pending_cost_ += std::get<StoreJob>(job).packets.size();
    if (pending_.size() >= kCheckBatch || pending_cost_ >= kCheckCost) flush();
  }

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
  void flush() {
    if (pending_.empty()) return;
    Checked batch;
    batch.jobs = std::move(pending_);
    pending_.clear();
    pending_.reserve(kCheckBatch);
    pending_cost_ = 0;
    batches_->push(std::move(batch), true, 0, &stop_signal);
  }

  // finish returns once every job handed on is in the pool (or dropped,
  // for a stopped run or a failed store), and the checking threads have
  // ended.
  void finish() {
    if (batches_) batches_->finish();
    std::vector<std::thread> openers;
    {
      std::lock_guard lock(stores_mu_);
      openers = std::move(openers_);
      may_open_ = 0;
    }
    for (std::thread& opener : openers) opener.join();
  }

 private:
  // Checked is a batch, and what checking it came to: the jobs to push, or
  // none, or the store's failure.
  struct Checked {
    std::vector<Job> jobs;
    std::vector<OrderedPool<Job>::Pushed> pushed;
    std::optional<std::string> failure;
  };

  void add(Job job) {
    if (failed_.load(std::memory_order_relaxed)) return;
    pending_.push_back(std::move(job));
    if (pending_.size() >= kCheckBatch) flush();
  }

  // open_store opens a store for the checking threads to ask, on a thread
  // of its own (a PostgreSQL store takes about 5 ms to open, which the
  // batch would otherwise wait for); one that cannot be opened leaves the
  // asking to the others.
  void open_store() {
    std::unique_ptr<storage::Store> store;
    try {
      openpgp::Result<std::unique_ptr<storage::Store>> opened = storage::Store::open(url_, policy_);
      if (!opened) return;
      store = std::move(opened).value();
      std::lock_guard lock(stores_mu_);
      own_stores_.reserve(own_stores_.size() + 1);
      free_stores_.reserve(free_stores_.size() + 1);
      free_stores_.push_back(own_stores_.emplace_back(std::move(store)).get());
    } catch (const std::bad_alloc&) {
      return;
    }
    store_freed_.notify_one();
  }

  // take_store gives a free store for a checking thread to ask, for the
  // while: the store given is always among them, or soon given back.
  storage::Store* take_store() {
    std::unique_lock lock(stores_mu_);
    store_freed_.wait(lock, [this] { return !free_stores_.empty(); });
    storage::Store* store = free_stores_.back();
    free_stores_.pop_back();
    return store;
  }

  // probe asks the store given twice about a digest of no input, and when
  // the faster answer takes a round trip, opens the other stores, each on a
  // thread of its own (opening a PostgreSQL store takes about 5 ms). A
  // failing store fails the batches, which report it.
  void probe() {
    const storage::Digest nothing{};
    auto fastest = std::chrono::steady_clock::duration::max();
    try {
      for (int i = 0; i < 2; ++i) {
        const auto asked_at = std::chrono::steady_clock::now();
        if (!ask(std::span<const storage::Digest>(&nothing, 1))) return;
        fastest = std::min(fastest, std::chrono::steady_clock::now() - asked_at);
      }
    } catch (const std::bad_alloc&) {
      return;
    }
    if (fastest <= kRoundTrip) return;
    std::lock_guard lock(stores_mu_);
    try {
      for (; may_open_ > 0; --may_open_) openers_.emplace_back([this] { open_store(); });
    } catch (const std::exception&) {
      may_open_ = 0;  // the stores open are asked
    }
  }

  // give_back makes `store` free again; there is room for it, for it was
  // taken from the free ones.
  void give_back(storage::Store* store) noexcept {
    {
      std::lock_guard lock(stores_mu_);
      free_stores_.push_back(store);
    }
    store_freed_.notify_one();
  }

  // check_or_give_up checks a batch; with no memory to do it, the run
  // stores nothing more, as when the store fails, and ends with exit status
  // 2. The jobs that need nothing but counting go here.
  void check_or_give_up(Checked& batch) {
    try {
      check(batch);
      batch.jobs = {};
    } catch (const std::bad_alloc&) {
      give_up_for_memory(batch);
    }
  }

  // ask asks a free store about `digests`: a store is held only for the
  // question, so that one store serves every checking thread when it
  // answers fast.
  openpgp::Result<std::vector<bool>> ask(std::span<const storage::Digest> digests) {
    storage::Store* store = take_store();
    struct GiveBack {
      CheckingSink* sink;
      storage::Store* store;
      ~GiveBack() { sink->give_back(store); }
    } give_back{this, store};
    return store->known_inputs(digests);
  }

  void give_up_for_memory(Checked& batch) {
    failed_.store(true, std::memory_order_relaxed);
    out_of_memory_.store(true, std::memory_order_relaxed);
    batch.jobs.clear();
    batch.pushed.clear();
  }

  // check hashes the keys of the batch, asks the store about them, and
  // makes of them the jobs to push. A stopped run drops them, as it does
  // what the reader held.
  void check(Checked& batch) {
    if (failed_.load(std::memory_order_relaxed) || stop_signal.load(std::memory_order_relaxed)) {
      return;
    }
    std::vector<Job>& jobs = batch.jobs;
    std::vector<size_t> asked;  // the jobs that `digests` ask about
    std::vector<storage::Digest> digests;
    for (size_t i = 0; i < jobs.size(); ++i) {
      auto* key = std::get_if<StoreJob>(&jobs[i]);
      if (!key || key->given_up) continue;
      key->input = *key->digest;
      // A key that takes its block's armor fault is read, for the reading
      // meets the fault; the store knows none of a run it cannot read.
      if (!key->fault && !key->unreadable_start) {
        asked.push_back(i);
        digests.push_back(key->input);
      }
    }
    if (!digests.empty()) {
      openpgp::Result<std::vector<bool>> known = ask(digests);
      if (!known) {
        batch.failure = "keystore: store: " + known.error().text;
        return;
      }
      for (size_t i = 0; i < asked.size(); ++i) {
        if (!(*known)[i]) continue;
        StoreJob& job = std::get<StoreJob>(jobs[asked[i]]);
        job.known = true;
        job.packets = {};
      }
    }
    const std::vector<bool> whole = whole_known(jobs);
    batch.pushed.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (whole[i]) {
        if (batch.pushed.empty() || !std::holds_alternative<KnownKeys>(batch.pushed.back().item)) {
          batch.pushed.push_back({KnownKeys{}, false, 0});
        }
        ++std::get<KnownKeys>(batch.pushed.back().item).keys;
        continue;
      }
      auto* key = std::get_if<StoreJob>(&jobs[i]);
      const bool needs_work = key && !key->given_up && !key->known;
      const size_t cost = key ? key->packets.size() : 0;
      batch.pushed.push_back({std::move(jobs[i]), needs_work, cost});
    }
  }

  // whole_known marks the keys that need nothing but counting: known keys
  // of a binary stream, and the keys of armored blocks that lie whole in
  // `jobs` and are all known (their block then stands).
  static std::vector<bool> whole_known(const std::vector<Job>& jobs) {
    std::vector<bool> whole(jobs.size(), false);
    for (size_t i = 0; i < jobs.size();) {
      const auto* first = std::get_if<StoreJob>(&jobs[i]);
      if (!first || (!first->place->binary && first->key != 1)) {
        ++i;
        continue;
      }
      if (first->place->binary) {
        whole[i] = first->known;
        ++i;
        continue;
      }
      size_t end = i;  // the block's jobs are [i, end)
      bool all_known = true;
      for (;;) {
        const auto* key = end < jobs.size() ? std::get_if<StoreJob>(&jobs[end]) : nullptr;
        if (!key || key->place != first->place) {
          all_known = false;  // the block goes on past the batch
          break;
        }
        all_known = all_known && key->known;
        ++end;
        if (key->ends_block) break;
      }
      if (all_known) std::fill(whole.begin() + i, whole.begin() + end, true);
      i = std::max(end, i + 1);
    }
    return whole;
  }

  // push_checked pushes what a batch was checked into, in input order.
  void push_checked(Checked& batch) {
    try {
      if (failed_.load(std::memory_order_relaxed) || stop_signal.load(std::memory_order_relaxed)) {
        batch.pushed.clear();
        return;
      }
      if (batch.failure) {
        // The store cannot answer: nothing more is stored.
        failed_.store(true, std::memory_order_relaxed);
        pool_.push(Note{std::move(*batch.failure), 2}, false, 0, &stop_signal);
        return;
      }
      pool_.push_all(batch.pushed, &stop_signal);
    } catch (const std::bad_alloc&) {
      give_up_for_memory(batch);
    }
  }

  OrderedPool<Job>& pool_;
  Writer& writer_;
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
  std::optional<OrderedPool<Checked>> batches_;
};

}  // namespace

int run_load(const Options& options, storage::Store& writer_store, storage::Store& checker) {
  std::atomic<uint64_t> bytes_read{0};
  // A batch's merges may take every core while the workers wait for room.
  writer_store.set_merge_threads(options.jobs);
  Writer writer(options, writer_store, bytes_read);
  const storage::KeyPolicy policy = writer_store.policy();

  // The threads of the pool leave the stop signals to this one, whose reads
  // they interrupt.
  ingest::block_stop_signals(true);
  std::string committer_failure;
  const bool committer_started = writer.start(&committer_failure);
  {
    OrderedPool<Job> pool(
        options.jobs,
        OrderedPool<Job>::Limits{kWindowPerJob * options.jobs, kWindowCost, kWorkCost},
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
                    checker_failure + "); the reading thread checks");
    }
    if (!committer_started) {
      writer.report("keystore: no thread of its own for the store (" + committer_failure +
                    "); batches are stored as they fill");
    }
    if (!pool.delivers_on_own_thread() || pool.workers() < options.jobs) {
      writer.report("keystore: started " + std::to_string(pool.workers()) + " of " +
                    std::to_string(options.jobs) + " worker threads (" + pool.start_failure() +
                    "); going on with " +
                    (pool.workers() > 0 ? std::to_string(pool.workers()) : std::string("one")));
    }
    ingest::Reader reader({kProgram, options.max_key_size, true, storage::sha256, options.jobs},
                          sink, bytes_read, stop_signal);
    reader.read_files(options.args);
    sink.flush();
    sink.finish();
    pool.finish();
    if (sink.out_of_memory()) {
      writer.report("keystore: out of memory for checking what is stored; nothing more is stored");
      writer.raise(2);
    }
  }
  writer.finish();

  const Counts& c = writer.counts();
  const int signal = stop_signal.load();
  if (!options.quiet || signal != 0) {
    std::string line =
        "keystore: " + std::to_string(c.read) + " keys read: " + std::to_string(c.inserted) +
        " inserted, " + std::to_string(c.merged) + " merged, " + std::to_string(c.unchanged) +
        " unchanged, " + std::to_string(c.skipped) + " skipped (input unchanged), " +
        std::to_string(c.rejected) + " rejected, " + std::to_string(c.trimmed) + " trimmed";
    if (signal != 0) {
      line = "keystore: stopped by " + ingest::signal_text(signal) + " after reading " +
             std::to_string(bytes_read.load()) + " octets; what is stored stays; " +
             line.substr(10);
    }
    writer.report(std::move(line));
  }
  if (signal != 0) return 128 + signal;
  return writer.status();
}

}  // namespace keystore
