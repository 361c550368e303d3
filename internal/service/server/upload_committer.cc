/*
 * Gathers uploads from many threads into shared store writes made by one thread. A caller of put
 * queues its keys under mu_ and blocks on a future; run takes a batch off the queue, and commit
 * joins its keys into one store call, splits the results by position and fulfils each promise. The
 * lock covers the queue, the closing flag and the batch count, but not the store call, so uploads
 * queue up while a batch is being written.
 */
#include "internal/service/server/upload_committer.h"

#include <exception>
#include <future>
#include <iterator>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

namespace server {

using openpgp::Result;
using storage::PreparedKey;
using storage::PutResult;

// Upload is one put waiting for its batch. After the batch, `keys` holds
// what is left of them, for the upload's own thread to free: they were made
// there, and freeing them here would take that thread's allocator lock
// while it allocates.
struct UploadCommitter::Upload {
  std::vector<PreparedKey> keys;
  size_t count = 0;
  size_t cost = 0;
  std::promise<Result<std::vector<PutResult>>> answer;
};

Result<std::unique_ptr<UploadCommitter>> UploadCommitter::start(
    std::unique_ptr<storage::Store> store) {
  std::unique_ptr<UploadCommitter> committer(new UploadCommitter(std::move(store)));
  try {
    // The thread holds a plain pointer, which stays valid when the unique_ptr is moved to the
    // caller; the destructor joins before the members go.
    committer->thread_ = std::thread([c = committer.get()] { c->run(); });
  } catch (const std::system_error& e) {
    return openpgp::Error::io(std::string("cannot start the uploads' committing thread: ") +
                              e.what());
  }
  return committer;
}

UploadCommitter::UploadCommitter(std::unique_ptr<storage::Store> store)
    : store_(std::move(store)) {}

UploadCommitter::~UploadCommitter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  ready_.notify_all();
  // Not joinable when start failed to create the thread.
  if (thread_.joinable()) thread_.join();
}

size_t UploadCommitter::batches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return batches_;
}

Result<std::vector<PutResult>> UploadCommitter::put(std::vector<PreparedKey> keys) {
  if (keys.empty()) return std::vector<PutResult>{};
  auto upload = std::make_shared<Upload>();
  for (const PreparedKey& key : keys) upload->cost += key.row.packet.size();
  upload->count = keys.size();
  upload->keys = std::move(keys);
  std::future<Result<std::vector<PutResult>>> answer = upload->answer.get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once closing_ is set, run may already have found the queue empty and returned, so an upload
    // added now could wait forever.
    if (closing_) return openpgp::Error::io("the server is stopping");
    waiting_.push_back(upload);
  }
  ready_.notify_one();
  Result<std::vector<PutResult>> results = answer.get();
  // Freed here, on the thread that made them.
  upload->keys = {};
  return results;
}

void UploadCommitter::run() {
  std::vector<std::shared_ptr<Upload>> batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    // Empty here implies closing_; while uploads remain, closing does not end the loop.
    if (waiting_.empty()) return;
    size_t keys = 0, cost = 0;
    while (!waiting_.empty()) {
      const Upload& next = *waiting_.front();
      // Uploads of 600, 300 and 200 keys: the first two make 900, the third would make 1100, over
      // 1000, so it opens the next batch. Exactly 1000 still fits.
      if (!batch.empty() &&
          (keys + next.count > kBatchKeys || cost + next.cost > kBatchCost)) {
        break;
      }
      keys += next.count;
      cost += next.cost;
      batch.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    ++batches_;
    lock.unlock();
    commit(batch);
    // Must be empty before the next round, whose first upload is taken whatever its size only
    // while batch is empty.
    batch.clear();
    lock.lock();
  }
}

void UploadCommitter::commit(std::vector<std::shared_ptr<Upload>>& batch) {
  std::optional<Result<std::vector<PutResult>>> put;
  std::vector<PreparedKey> spent;
  try {
    std::vector<PreparedKey> keys;
    size_t count = 0;
    for (const auto& upload : batch) count += upload->count;
    keys.reserve(count);
    for (const auto& upload : batch) {
      std::move(upload->keys.begin(), upload->keys.end(), std::back_inserter(keys));
      upload->keys.clear();
    }
    put.emplace(store_->put(std::move(keys), &spent));
  } catch (const std::bad_alloc&) {
    put.emplace(openpgp::Error::io("out of memory"));
  } catch (const std::exception& e) {
    put.emplace(openpgp::Error::io(e.what()));
  }
  // A put that succeeded gives one result (and one spent key) per key, in
  // order: each upload takes its own run of them.
  const bool whole = *put && (*put)->size() == spent.size();
  // Start of the current upload's run: for uploads of 2 and 3 keys, results 0-1 go to the first
  // and 2-4 to the second.
  size_t at = 0;
  for (const auto& upload : batch) {
    if (!*put) {
      upload->answer.set_value(put->error());
      continue;
    }
    std::vector<PutResult> mine;
    mine.reserve(upload->count);
    for (size_t k = 0; k < upload->count && at + k < (*put)->size(); ++k) {
      mine.push_back(std::move((**put)[at + k]));
    }
    // The keys go back before set_value, since that wakes the thread in put, which then clears the
    // same vector without a lock.
    if (whole) {
      upload->keys.assign(std::make_move_iterator(spent.begin() + static_cast<std::ptrdiff_t>(at)),
                          std::make_move_iterator(spent.begin() +
                                                  static_cast<std::ptrdiff_t>(at + mine.size())));
    }
    at += upload->count;
    if (mine.size() != upload->count) {
      upload->answer.set_value(openpgp::Error::io("the store gave too few results"));
    } else {
      upload->answer.set_value(std::move(mine));
    }
  }
}

}  // namespace server
