// The ordered pool under random shapes of work, fed one item at a time or in
// runs: every item arrives, in push order, and what was pushed is delivered
// without waiting for finish (a missed wake-up shows as a stall, for the
// delivering thread waits up to ten seconds between looks).
#include "internal/service/ingest/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace ingest {
namespace {

using namespace std::chrono_literals;

struct Item {
  int n = 0;
  int spin = 0;  // how long its work takes; -1 for an item that needs none
  int done = -1;
};

// in_order_rounds runs 60 rounds of random shapes (1 to 6 workers, a window
// of 1 to 9 items, up to 300 items) and checks that every item arrives, in
// push order, without waiting for finish: `feed` pushes `count` items,
// numbered from 0, into a pool of `window` items, with those that need no
// work already done.
void in_order_rounds(
    unsigned seed,
    const std::function<void(OrderedPool<Item>&, size_t, int, std::mt19937&)>& feed) {
  std::mt19937 rng(seed);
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
    feed(pool, window, count, rng);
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

// Items pushed one at a time, as keyconv's reader pushes them.
TEST(OrderedPool, DeliversEveryItemInOrderWhileItStreams) {
  in_order_rounds(1, [](OrderedPool<Item>& pool, size_t, int count, std::mt19937& rng) {
    for (int i = 0; i < count; ++i) {
      const bool work = rng() % 5 != 0;
      Item it{i, work ? static_cast<int>(rng() % 20000) : -1, work ? -1 : i};
      pool.push(it, work);
      if (rng() % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
  });
}

// Items pushed in runs (push_all), as keystore's checking threads push
// them: runs of up to twice the window, so that some wait for room in their
// middle; most of their items need no work, as known keys do.
TEST(OrderedPool, RunsArriveWholeAndInOrderWhileTheyStream) {
  in_order_rounds(7, [](OrderedPool<Item>& pool, size_t window, int count, std::mt19937& rng) {
    std::vector<OrderedPool<Item>::Pushed> run;
    for (int i = 0; i < count; ++i) {
      const bool work = rng() % 3 == 0;
      run.push_back({Item{i, work ? static_cast<int>(rng() % 200) : 0, work ? -1 : i}, work, 0});
      if (run.size() < 1 + rng() % (2 * window + 2) && i + 1 < count) continue;
      pool.push_all(run);
      EXPECT_TRUE(run.empty());
      if (rng() % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
  });
}

// Threads that cannot be started leave the pool with fewer, down to none at
// all: every item is still worked on and delivered, in order.
TEST(OrderedPool, GoesOnWithTheThreadsItCouldStart) {
  for (int startable : {0, 1, 3}) {
    SCOPED_TRACE(startable);
    int started = 0;
    auto start = [&](std::function<void()> run) {
      if (started == startable) throw std::system_error(EAGAIN, std::generic_category());
      ++started;
      return std::thread(std::move(run));
    };
    std::vector<int> delivered;
    std::atomic<int> worked{0};
    {
      OrderedPool<Item> pool(
          4, OrderedPool<Item>::Limits{8}, [&](Item& it) { it.done = it.n, ++worked; },
          [&](Item& it) { delivered.push_back(it.done); }, [] {}, 10s, start);
      EXPECT_EQ(pool.delivers_on_own_thread(), startable > 0);
      EXPECT_EQ(pool.workers(), startable > 0 ? size_t(startable - 1) : 0u);
      EXPECT_NE(pool.start_failure(), "");
      for (int i = 0; i < 100; ++i) pool.push(Item{i, 0, -1}, true);
      pool.finish();
    }
    ASSERT_EQ(delivered.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(delivered[i], i);
    EXPECT_EQ(worked.load(), 100);
  }
}

// The cost limits hold: the items held never cost more than the window's
// cost, and those being worked on never more than the work's, except for a
// single item alone, which is always let through.
TEST(OrderedPool, HoldsAndWorksOnNoMoreThanItsCosts) {
  constexpr size_t kWindowCost = 100, kWorkCost = 40;
  std::mutex mu;
  int64_t held = 0, max_held = 0;
  size_t working = 0, max_working = 0;
  bool alone_over = false;
  {
    OrderedPool<Item> pool(
        6, OrderedPool<Item>::Limits{1000, kWindowCost, kWorkCost},
        [&](Item& it) {
          {
            std::lock_guard lock(mu);
            working += it.spin;
            max_working = std::max(max_working, working);
            if (it.spin > static_cast<int>(kWorkCost) && working != static_cast<size_t>(it.spin)) {
              alone_over = true;
            }
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          std::lock_guard lock(mu);
          working -= it.spin;
        },
        [&](Item& it) {
          std::lock_guard lock(mu);
          held -= it.spin;
        },
        [] {}, 10s);
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
      // Mostly small items, now and then one above either limit.
      const int cost = rng() % 20 == 0 ? 150 : 1 + static_cast<int>(rng() % 30);
      pool.push(Item{i, cost, -1}, true, cost);
      // What is held now is at most what the pool held when it let the item
      // in. An item over the window's cost is let into an empty pool only.
      std::lock_guard lock(mu);
      held += cost;
      if (cost <= static_cast<int>(kWindowCost)) max_held = std::max(max_held, held);
    }
    pool.finish();
  }
  EXPECT_LE(max_held, static_cast<int64_t>(kWindowCost));
  EXPECT_LE(max_working, std::max<size_t>(kWorkCost, 150));
  EXPECT_FALSE(alone_over) << "an item over the work's cost was worked on beside another";
}

}  // namespace
}  // namespace ingest
