#include "internal/cmd/keystore/checking_sink.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <utility>
#include <variant>

#include "internal/service/ingest/process.h"

namespace keystore {
namespace {

using ingest::OrderedPool;
using ingest::stop_signal;

// A checking thread asks the store about kCheckBatch keys at once, or fewer
// once their octets reach kCheckCost: one query per batch keeps the round
// trips out of the way, and the batch is small next to the pool.
constexpr size_t kCheckBatch = 1024;
constexpr size_t kCheckCost = size_t{4} << 20;
// kRoundTrip tells a store on a server, which is asked on a connection per
// checking thread, from one in a file, which answers at once and keeps to
// the one connection and its cache.
constexpr std::chrono::microseconds kRoundTrip{50};

}  // namespace

bool CheckingSink::start(unsigned checkers, std::string* failure) {
  may_open_ = checkers - 1;
  if (may_open_ > 0) {
    // The prober adds the openers it starts to openers_ as soon as it has
    // timed the store, which may be before the vector has taken it in.
    std::lock_guard lock(stores_mu_);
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

void CheckingSink::key(ingest::KeyItem item) {
  if (failed_.load(std::memory_order_relaxed)) return;
  Job& job = pending_.emplace_back(std::in_place_type<StoreJob>);
  static_cast<ingest::KeyItem&>(std::get<StoreJob>(job)) = std::move(item);
  pending_cost_ += std::get<StoreJob>(job).packets.size();
  if (pending_.size() >= kCheckBatch || pending_cost_ >= kCheckCost) flush();
}

void CheckingSink::flush() {
  if (pending_.empty()) return;
  Checked batch;
  batch.jobs = std::move(pending_);
  pending_.clear();
  pending_.reserve(kCheckBatch);
  pending_cost_ = 0;
  batches_->push(std::move(batch), true, 0, &stop_signal);
}

void CheckingSink::finish() {
  if (batches_) batches_->finish();
  std::vector<std::thread> openers;
  {
    std::lock_guard lock(stores_mu_);
    openers = std::move(openers_);
    may_open_ = 0;
  }
  for (std::thread& opener : openers) opener.join();
}

void CheckingSink::add(Job job) {
  if (failed_.load(std::memory_order_relaxed)) return;
  pending_.push_back(std::move(job));
  if (pending_.size() >= kCheckBatch) flush();
}

void CheckingSink::open_store() {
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

storage::Store* CheckingSink::take_store() {
  std::unique_lock lock(stores_mu_);
  store_freed_.wait(lock, [this] { return !free_stores_.empty(); });
  storage::Store* store = free_stores_.back();
  free_stores_.pop_back();
  return store;
}

void CheckingSink::probe() {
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

void CheckingSink::give_back(storage::Store* store) noexcept {
  {
    std::lock_guard lock(stores_mu_);
    free_stores_.push_back(store);
  }
  store_freed_.notify_one();
}

void CheckingSink::check_or_give_up(Checked& batch) {
  try {
    check(batch);
    batch.jobs = {};
  } catch (const std::bad_alloc&) {
    give_up_for_memory(batch);
  }
}

openpgp::Result<std::vector<bool>> CheckingSink::ask(std::span<const storage::Digest> digests) {
  storage::Store* store = take_store();
  struct GiveBack {
    CheckingSink* sink;
    storage::Store* store;
    ~GiveBack() { sink->give_back(store); }
  } give_back{this, store};
  return store->known_inputs(digests);
}

void CheckingSink::give_up_for_memory(Checked& batch) {
  failed_.store(true, std::memory_order_relaxed);
  out_of_memory_.store(true, std::memory_order_relaxed);
  batch.jobs.clear();
  batch.pushed.clear();
}

void CheckingSink::check(Checked& batch) {
  if (failed_.load(std::memory_order_relaxed) || stop_signal.load(std::memory_order_relaxed)) {
    return;
  }
  std::vector<Job>& jobs = batch.jobs;
  std::vector<size_t> asked;  // the jobs that `digests` ask about
  std::vector<storage::Digest> digests;
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto* key = std::get_if<StoreJob>(&jobs[i]);
    if (!key || key->given_up) continue;
    // A key that takes its block's armor fault is read, for the reading
    // meets the fault; the store knows none of a run it cannot read.
    if (!key->fault && !key->unreadable_start) {
      asked.push_back(i);
      digests.push_back(*key->digest);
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
      KnownKeys& known = std::get<KnownKeys>(batch.pushed.back().item);
      ++known.keys;
      if (auto* key = std::get_if<StoreJob>(&jobs[i])) known.read_to = key->read_to;
      continue;
    }
    auto* key = std::get_if<StoreJob>(&jobs[i]);
    const bool needs_work = key && !key->given_up && !key->known;
    const size_t cost = key ? key->packets.size() : 0;
    batch.pushed.push_back({std::move(jobs[i]), needs_work, cost});
  }
}

std::vector<bool> CheckingSink::whole_known(const std::vector<Job>& jobs) {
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

void CheckingSink::push_checked(Checked& batch) {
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

}  // namespace keystore
