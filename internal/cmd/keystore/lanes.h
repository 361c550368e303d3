// Lanes stores a load's batch through several stores at once, where the
// store lets writers of different parts write side by side (a server:
// PostgreSQL). Each lane takes the batch's keys of its parts (write_part),
// in their order, and puts them through a connection of its own, on a
// thread of its own. On one connection the commits of a load on many cores
// were bound by the server's one process that worked on them, about 30 us
// a key; the other cores waited.
//
// A key's lane follows from its part, and each lane holds parts of its own,
// so the lanes' transactions never wait for one another, and every key of
// one fingerprint goes through the one lane, in input order.
#ifndef KEYSTORE_LANES_H_
#define KEYSTORE_LANES_H_

#include <cstddef>
#include <vector>

#include "internal/openpgp/error.h"
#include "internal/service/storage/store.h"
#include "internal/service/storage/stored_key.h"

namespace keystore {

class Lanes {
 public:
  // `stores`: one a lane; the first lane puts on the calling thread.
  explicit Lanes(std::vector<storage::Store*> stores) : stores_(std::move(stores)) {}

  size_t size() const { return stores_.size(); }
  storage::Store& first() const { return *stores_.front(); }

  // put stores `keys` as Store::put does: one result per key, in order, and
  // with `spent` what is left of the keys. The lanes commit one by one, so
  // a failure of one lane fails the put while what the others committed
  // stays stored, as a stopped load's batches do. Running out of memory on
  // any lane reaches the caller as std::bad_alloc, once all lanes are done.
  openpgp::Result<std::vector<storage::PutResult>> put(std::vector<storage::PreparedKey> keys,
                                                       std::vector<storage::PreparedKey>* spent);

 private:
  std::vector<storage::Store*> stores_;
};

// lane_of is the lane of `key` among `lanes`.
size_t lane_of(const storage::PreparedKey& key, size_t lanes);

}  // namespace keystore

#endif  // KEYSTORE_LANES_H_
