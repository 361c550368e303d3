// OrderedPool: items worked on by several threads and handed on, one at a
// time, in the order they were pushed.
//
// At most `window` items are in the pool at once, pushed and not yet handed
// on, so a producer that runs ahead waits and memory stays bounded however
// long the input. Items that need no work keep their place in the order.
#ifndef KEYCONV_POOL_H_
#define KEYCONV_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace keyconv {

template <typename Item>
class OrderedPool {
 public:
  using Work = std::function<void(Item&)>;     // on a worker thread
  using Deliver = std::function<void(Item&)>;  // on the delivering thread, in order
  using Idle = std::function<void()>;          // on the delivering thread, before it waits

  // The pool starts `workers` threads and one that delivers. `idle` runs
  // whenever the delivering thread has nothing to deliver, and every
  // `idle_interval` while that lasts.
  OrderedPool(unsigned workers, size_t window, Work work, Deliver deliver, Idle idle,
              std::chrono::milliseconds idle_interval)
      : window_(window < 1 ? 1 : window),
        work_(std::move(work)),
        deliver_(std::move(deliver)),
        idle_(std::move(idle)),
        idle_interval_(idle_interval) {
    for (unsigned i = 0; i < (workers < 1 ? 1 : workers); ++i) {
      workers_.emplace_back([this] { work_loop(); });
    }
    deliverer_ = std::thread([this] { deliver_loop(); });
  }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;
  ~OrderedPool() { finish(); }

  // push adds an item after all earlier ones; it waits while the pool is full.
  void push(Item item, bool needs_work) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return slots_.size() < window_; });
    slots_.push_back(Slot{std::move(item), needs_work, !needs_work});
    if (needs_work) {
      has_work_.notify_one();
    } else {
      ready_.notify_one();
    }
  }

  // finish waits until every item has been delivered and ends the threads.
  void finish() {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      closing_ = true;
    }
    has_work_.notify_all();
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    deliverer_.join();
  }

 private:
  struct Slot {
    Item item;
    bool needs_work;
    bool done;
  };

  void work_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (next_work_ < slots_.size() && !slots_[next_work_].needs_work) ++next_work_;
      if (next_work_ < slots_.size()) {
        // A deque keeps references to its other elements when one is added
        // at the back or taken from the front, and this one is not taken
        // before it is done.
        Slot& slot = slots_[next_work_++];
        lock.unlock();
        work_(slot.item);
        lock.lock();
        slot.done = true;
        ready_.notify_one();
        continue;
      }
      if (closing_) return;
      has_work_.wait(lock);
    }
  }

  void deliver_loop() {
    std::unique_lock lock(mu_);
    auto can_go_on = [this] {
      return (!slots_.empty() && slots_.front().done) || (closing_ && slots_.empty());
    };
    for (;;) {
      if (!slots_.empty() && slots_.front().done) {
        Item item = std::move(slots_.front().item);
        slots_.pop_front();
        if (next_work_ > 0) --next_work_;
        room_.notify_one();
        lock.unlock();
        deliver_(item);
        lock.lock();
        continue;
      }
      if (closing_ && slots_.empty()) return;
      lock.unlock();
      idle_();
      lock.lock();
      ready_.wait_for(lock, idle_interval_, can_go_on);
    }
  }

  const size_t window_;
  Work work_;
  Deliver deliver_;
  Idle idle_;
  const std::chrono::milliseconds idle_interval_;

  std::mutex mu_;
  std::condition_variable room_, has_work_, ready_;
  std::deque<Slot> slots_;  // in push order; the front is delivered next
  size_t next_work_ = 0;    // slots before this one are taken or need no work
  bool closing_ = false;
  bool finished_ = false;
  std::vector<std::thread> workers_;
  std::thread deliverer_;
};

}  // namespace keyconv

#endif  // KEYCONV_POOL_H_
