#include "internal/cmd/keystore/lanes.h"

#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace keystore {
namespace {

// A batch smaller than this goes whole through the first lane: split, its
// few keys would cost a transaction a lane for little to share.
constexpr size_t kLaneLeast = 64;

struct Lane {
  std::vector<size_t> at;  // where each of its keys stands in the batch
  std::vector<storage::PreparedKey> keys;
  std::vector<storage::PreparedKey> spent;
  openpgp::Result<std::vector<storage::PutResult>> results =
      openpgp::Error::internal("lane: not run");
  bool out_of_memory = false;

  void run(storage::Store& store) {
    try {
      results = store.put(std::move(keys), &spent);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
};

}  // namespace

size_t lane_of(const storage::PreparedKey& key, size_t lanes) {
  // A key without handles is refused by the store; any lane will do.
  if (key.row.handles.empty()) return 0;
  return storage::write_part(key.row.handles.front().fingerprint) % lanes;
}

openpgp::Result<std::vector<storage::PutResult>> Lanes::put(
    std::vector<storage::PreparedKey> keys, std::vector<storage::PreparedKey>* spent) {
  if (stores_.size() == 1 || keys.size() < kLaneLeast) {
    return stores_.front()->put(std::move(keys), spent);
  }
  const size_t count = keys.size();
  std::vector<Lane> lanes(stores_.size());
  for (size_t i = 0; i < count; ++i) {
    Lane& lane = lanes[lane_of(keys[i], lanes.size())];
    lane.at.push_back(i);
    lane.keys.push_back(std::move(keys[i]));
  }
  keys.clear();

  // Every lane thread is joined before this returns, whatever happens.
  struct Threads {
    std::vector<std::thread> started;
    ~Threads() {
      for (std::thread& t : started) t.join();
    }
  } threads;
  std::vector<size_t> inline_lanes;
  threads.started.reserve(lanes.size() - 1);
  for (size_t l = 1; l < lanes.size(); ++l) {
    if (lanes[l].keys.empty()) continue;
    try {
      threads.started.emplace_back([&lane = lanes[l], &store = *stores_[l]] { lane.run(store); });
    } catch (const std::system_error&) {
      inline_lanes.push_back(l);  // no thread: this one puts it, after its own
    }
  }
  lanes.front().run(*stores_.front());
  for (size_t l : inline_lanes) lanes[l].run(*stores_[l]);
  for (std::thread& t : threads.started) t.join();
  threads.started.clear();

  for (Lane& lane : lanes) {
    if (lane.out_of_memory) throw std::bad_alloc();
  }
  for (Lane& lane : lanes) {
    if (lane.at.empty()) continue;
    if (!lane.results) return lane.results.error();
    if (lane.results->size() != lane.at.size()) {
      return openpgp::Error::internal("lane: a put gave " + std::to_string(lane.results->size()) +
                                      " results for " + std::to_string(lane.at.size()) + " keys");
    }
  }
  std::vector<storage::PutResult> results(count);
  std::vector<storage::PreparedKey> left;
  if (spent) left.reserve(count);
  for (Lane& lane : lanes) {
    if (lane.at.empty()) continue;
    for (size_t j = 0; j < lane.at.size(); ++j) results[lane.at[j]] = std::move((*lane.results)[j]);
    if (spent) {
      for (storage::PreparedKey& key : lane.spent) left.push_back(std::move(key));
    }
  }
  if (spent) *spent = std::move(left);
  return results;
}

}  // namespace keystore
