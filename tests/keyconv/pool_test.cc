// The ordered pool under random shapes of work: every item arrives, in push
// order, and what was pushed is delivered without waiting for finish (a
// missed wake-up shows as a stall).
#include "internal/cmd/keyconv/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace keyconv {
namespace {

using namespace std::chrono_literals;

struct Item {
  int n = 0;
  int spin = 0;  // how long its work takes; -1 for an item that needs none
  int done = -1;
};

TEST(KeyconvPool, DeliversEveryItemInOrderWhileItStreams) {
  std::mt19937 rng(1);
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
          // Items take uneven times, so that they finish out of order.
          if (it.spin % 3 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(it.spin % 200));
          } else {
            std::this_thread::yield();
          }
          it.done = it.n;
        },
        [&](Item& it) {
          if (it.n != delivered.load() || it.done != it.n) in_order = false;
          ++delivered;
        },
        [] {}, 10s);
    for (int i = 0; i < count; ++i) {
      const bool work = rng() % 5 != 0;
      Item it{i, work ? static_cast<int>(rng() % 20000) : -1, work ? -1 : i};
      pool.push(it, work);
      if (rng() % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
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
}  // namespace keyconv
