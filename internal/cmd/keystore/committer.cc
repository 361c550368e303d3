#include "internal/cmd/keystore/committer.h"

#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace keystore {
namespace {

using Clock = std::chrono::steady_clock;

// A report counts as its text and this much more against the batch's cost,
// so that a flood of reports cannot grow a batch without bound either.
constexpr size_t kLineCost = 64;

size_t line_cost(const std::string& text) { return text.size() + kLineCost; }

}  // namespace

Batch split_batch(Batch& batch, size_t cost) {
  size_t keys = 0, kept = 0;
  while (keys < batch.keys.size()) {
    const size_t size = batch.keys[keys].row.packet.size();
    if (keys > 0 && kept + size > cost) break;
    kept += size;
    ++keys;
  }
  size_t line = 0;
  while (line < batch.lines.size() && batch.lines[line].before <= keys) ++line;
  // Room first: past it nothing can fail, and a batch is never left half
  // moved.
  Batch rest;
  rest.keys.reserve(batch.keys.size() - keys);
  rest.origins.reserve(batch.origins.size() - keys);
  rest.lines.reserve(batch.lines.size() - line);
  rest.start = batch.start;
  for (size_t i = keys; i < batch.keys.size(); ++i) {
    rest.cost += batch.keys[i].row.packet.size();
    rest.keys.push_back(std::move(batch.keys[i]));
    rest.origins.push_back(std::move(batch.origins[i]));
  }
  for (size_t i = line; i < batch.lines.size(); ++i) {
    Batch::Line& moved = rest.lines.emplace_back(std::move(batch.lines[i]));
    moved.before -= keys;
    rest.cost += line_cost(moved.text);
  }
  batch.keys.erase(batch.keys.begin() + static_cast<std::ptrdiff_t>(keys), batch.keys.end());
  batch.origins.erase(batch.origins.begin() + static_cast<std::ptrdiff_t>(keys),
                      batch.origins.end());
  batch.lines.erase(batch.lines.begin() + static_cast<std::ptrdiff_t>(line), batch.lines.end());
  batch.cost -= rest.cost;
  return rest;
}

Committer::Committer(Limits limits, Commit commit) : limits_(limits), commit_(std::move(commit)) {}

bool Committer::start(std::string* failure) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    *failure = e.what();
    return false;
  }
  threaded_ = true;
  try {
    disposal_ = std::thread([this] { run_disposal(); });
    disposing_ = true;
  } catch (const std::exception&) {
    // Committed batches are freed on the committing thread.
  }
  return true;
}

void Committer::add_key(storage::PreparedKey key, Origin origin) {
  std::unique_lock lock(mu_);
  while (threaded_ && full()) room_.wait(lock);
  const bool first = waiting_.empty();
  if (first) waiting_.start = Clock::now();
  waiting_.cost += key.row.packet.size();
  waiting_.keys.push_back(std::move(key));
  waiting_.origins.push_back(std::move(origin));
  added(lock, first);
}

void Committer::add_line(std::string text, int status) {
  std::unique_lock lock(mu_);
  while (threaded_ && full()) room_.wait(lock);
  const bool first = waiting_.empty();
  if (first) waiting_.start = Clock::now();
  waiting_.cost += line_cost(text);
  waiting_.lines.push_back({waiting_.keys.size(), std::move(text), status});
  added(lock, first);
}

void Committer::added(std::unique_lock<std::mutex>& lock, bool first) {
  const bool enough =
      waiting_.keys.size() >= limits_.keys || waiting_.cost >= limits_.cost || full();
  if (!threaded_) {
    if (enough) commit_waiting(lock);
  } else if (idle_ && (enough || first)) {
    // The committing thread keeps the time limit by itself once it knows
    // that a batch has begun, which an idle thread learns here, as it
    // learns of the count and the cost: without this the first keys of a
    // batch would wait for more to come, however long the input stalls.
    ready_.notify_one();
  }
}

void Committer::flush() {
  std::unique_lock lock(mu_);
  if (waiting_.empty()) return;
  flush_ = true;
  if (threaded_) {
    ready_.notify_one();
  } else {
    commit_waiting(lock);
  }
}

void Committer::poll() {
  std::unique_lock lock(mu_);
  if (!threaded_ && due(Clock::now())) commit_waiting(lock);
}

void Committer::finish() {
  std::unique_lock lock(mu_);
  if (!threaded_) {
    closing_ = true;
    while (!waiting_.empty()) commit_waiting(lock);
    return;
  }
  if (closing_) return;
  closing_ = true;
  ready_.notify_one();
  lock.unlock();
  thread_.join();
  finish_disposal();
}

bool Committer::due(Clock::time_point now) const {
  if (waiting_.empty()) return false;
  // A full batch is due whatever the limits say, or its adder would wait
  // for good.
  return flush_ || waiting_.keys.size() >= limits_.keys || waiting_.cost >= limits_.cost ||
         full() || now - waiting_.start >= limits_.interval;
}

bool Committer::full() const {
  return !waiting_.empty() &&
         (waiting_.keys.size() >= limits_.max_keys || waiting_.cost >= limits_.max_cost);
}

void Committer::commit_waiting(std::unique_lock<std::mutex>& lock) {
  {
    Batch batch = std::move(waiting_);
    waiting_ = Batch{};
    // Once nothing more comes, what waits is committed in batches of the
    // least size: each commit then overlaps the store's own work on the one
    // before (SQLite copies its log into the file on a thread of its own),
    // and the close is left only the last to copy. The Debian keyring's
    // last batch of 11-26 MB, whole, made the close of a 15-job load take
    // 76-105 ms; in pieces the load took 0.25 s instead of 0.29 (medians
    // of 6 interleaved runs).
    if (closing_ && batch.cost > limits_.cost) {
      try {
        waiting_ = split_batch(batch, limits_.cost);
      } catch (const std::bad_alloc&) {
        // Committed whole, as before the input ended.
      }
    }
    flush_ = false;
    lock.unlock();
    room_.notify_all();
    commit_(batch);
    dispose(std::move(batch));
  }
  lock.lock();
}

void Committer::dispose(Batch batch) {
  if (disposing_) {
    std::lock_guard lock(spent_mu_);
    if (!spent_ && !freeing_) {
      spent_ = std::move(batch);
      spent_ready_.notify_one();
      return;
    }
  }
  // The freeing thread is behind, or not there: this one frees, so that
  // no more than one committed batch waits for memory to be given back.
}

void Committer::run_disposal() {
  std::unique_lock lock(spent_mu_);
  for (;;) {
    if (spent_) {
      Batch batch = std::move(*spent_);
      spent_.reset();
      freeing_ = true;
      lock.unlock();
      batch = Batch{};
      lock.lock();
      freeing_ = false;
      continue;
    }
    if (spent_closing_) return;
    spent_ready_.wait(lock);
  }
}

void Committer::finish_disposal() {
  if (!disposing_) return;
  {
    std::lock_guard lock(spent_mu_);
    spent_closing_ = true;
  }
  spent_ready_.notify_one();
  disposal_.join();
  disposing_ = false;
}

void Committer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!waiting_.empty() && (closing_ || due(Clock::now()))) {
      commit_waiting(lock);
      continue;
    }
    if (closing_) return;
    idle_ = true;
    if (waiting_.empty()) {
      ready_.wait(lock);
    } else {
      ready_.wait_until(lock, waiting_.start + limits_.interval);
    }
    idle_ = false;
  }
}

}  // namespace keystore
