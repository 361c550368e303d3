// The ordered pool fed in runs (push_all), as keystore's checking thread
// feeds it: every item arrives, in push order, and what was pushed is
// delivered without waiting for finish (a missed wake-up shows as a stall,
// for the delivering thread waits up to ten seconds between looks).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "internal/service/ingest/pool.h"

namespace ingest {
namespace {

using namespace std::chrono_literals;

struct Item {
  int n = 0;
  int spin = 0;  // how long its work takes, in microseconds
  int done = -1;
};

TEST(KeystorePool, RunsArriveWholeAndInOrderWhileTheyStream) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const unsigned workers = 1 + rng() % 6;
    const size_t window = 1 + rng() % 9;
    const int count = static_cast<int>(rng() % 300);
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << workers << " workers, window "
                                    << window << ", " << count << " items");
    std::atomic<int> delivered{0};
    std::atomic<bool> in_order{true};
    OrderedPool<Item> pool(
        workers, window,
        [](Item& it) {
          if (it.spin % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(it.spin));
          it.done = it.n;
        },
        [&](Item& it) {
          if (it.n != delivered.load() || it.done != it.n) in_order = false;
          ++delivered;
        },
        [] {}, 10s);
    // Runs of up to twice the window, so that some wait for room in their
    // middle; most of their items need no work, as known keys do.
    std::vector<OrderedPool<Item>::Pushed> run;
    for (int i = 0; i < count; ++i) {
      const bool work = rng() % 3 == 0;
      run.push_back({Item{i, work ? static_cast<int>(rng() % 200) : 0, work ? -1 : i}, work, 0});
      if (run.size() < 1 + rng() % (2 * window + 2) && i + 1 < count) continue;
      pool.push_all(run);
      EXPECT_TRUE(run.empty());
      if (rng() % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (delivered.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(delivered.load(), count) << "pushed items were not delivered before finish";
    pool.finish();
    EXPECT_EQ(delivered.load(), count);
    EXPECT_TRUE(in_order.load());
  }
}

}  // namespace
}  // namespace ingest
