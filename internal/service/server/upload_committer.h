// The key server's one writer of uploaded keys: a thread with a store
// connection of its own that stores, in one Store::put, the keys of every
// upload waiting for it, and hands each upload its own results. The upload
// threads read and check their keys in parallel (prepare); only the put is
// serialised, so that uploads neither contend for the database's write lock
// (SQLite has one writer) nor pay a transaction each. It does not read
// keys, nor know of HTTP.
//
// A batch takes whole uploads, in the order they came, up to kBatchKeys keys
// or kBatchCost octets of key text (one upload at least, however large):
// what waits is bounded by the uploads in flight, each of which waits for
// its answer.
#ifndef SERVER_UPLOAD_COMMITTER_H_
#define SERVER_UPLOAD_COMMITTER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/openpgp/error.h"
#include "internal/service/store/store.h"
#include "internal/service/store/stored_key.h"

namespace server {

class UploadCommitter {
 public:
  static constexpr size_t kBatchKeys = 1000;
  static constexpr size_t kBatchCost = size_t{16} << 20;

  // start starts the committing thread over `store`, which it owns from
  // then on; an error when the thread cannot be started.
  static openpgp::Result<std::unique_ptr<UploadCommitter>> start(
      std::unique_ptr<storage::Store> store);

  // ~UploadCommitter commits what waits, then ends the thread.
  ~UploadCommitter();
  UploadCommitter(const UploadCommitter&) = delete;
  UploadCommitter& operator=(const UploadCommitter&) = delete;

  // put stores `keys` (made by prepare_key under the store's policy) in the
  // next batch, and waits for it: one result per key, in order, as
  // Store::put gives them. When the batch's put fails, every upload of the
  // batch gets its error, and nothing of any of them was stored.
  openpgp::Result<std::vector<storage::PutResult>> put(std::vector<storage::PreparedKey> keys);

  // batches is the count of puts made so far (for tests).
  size_t batches() const;

 private:
  struct Upload;
  explicit UploadCommitter(std::unique_ptr<storage::Store> store);
  void run();
  void commit(std::vector<std::shared_ptr<Upload>>& batch);

  std::unique_ptr<storage::Store> store_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Upload>> waiting_;
  size_t batches_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace server

#endif  // SERVER_UPLOAD_COMMITTER_H_
