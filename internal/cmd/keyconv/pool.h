// OrderedPool: items worked on by several threads and handed on, one at a
// time, in the order they were pushed.
//
// At most `window` items are in the pool at once, pushed and not yet handed
// on, so a producer that runs ahead waits and memory stays bounded however
// long the input. Items that need no work keep their place in the order.
//
// The threads wake one another for batches of items, not for each one: a
// wake-up costs a system call and a switch of threads, a good part of the
// work on a small item. A producer that waits for room goes on once half the
// window is free; the delivering thread is woken once the front item and a
// quarter of the window are done, or sooner when no work is left to start,
// so that output never waits for input that has not come.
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
        refill_level_(window_ / 2),
        deliver_batch_(window_ / 4 < 1 ? 1 : window_ / 4),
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

  // push adds an item after all earlier ones. When the pool is full it waits
  // until half of it is free again.
  void push(Item item, bool needs_work) {
    std::unique_lock lock(mu_);
    if (held() >= window_) {
      ++pushers_waiting_;
      room_.wait(lock, [this] { return held() <= refill_level_; });
      --pushers_waiting_;
    }
    slots_.push_back(Slot{std::move(item), needs_work, !needs_work});
    if (needs_work) {
      ++unstarted_;
      has_work_.notify_one();
    } else {
      ++done_;
      wake_deliverer();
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

  // held counts the items pushed and not yet handed on.
  size_t held() const { return slots_.size() + handing_on_; }

  // wake_deliverer, under the lock, after an item is done: the delivering
  // thread is woken when it waits, the front item is done, and enough is
  // done to be worth it or nothing more will be done soon.
  void wake_deliverer() {
    if (!deliverer_waiting_ || slots_.empty() || !slots_.front().done) return;
    if (done_ >= deliver_batch_ || unstarted_ == 0 || closing_) ready_.notify_one();
  }

  void work_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (next_work_ < slots_.size() && !slots_[next_work_].needs_work) ++next_work_;
      if (next_work_ < slots_.size()) {
        // A deque keeps references to its other elements when one is added
        // at the back or taken from the front, and this one is not taken
        // before it is done.
        Slot& slot = slots_[next_work_++];
        --unstarted_;
        lock.unlock();
        work_(slot.item);
        lock.lock();
        slot.done = true;
        ++done_;
        wake_deliverer();
        continue;
      }
      if (closing_) return;
      has_work_.wait(lock);
    }
  }

  void deliver_loop() {
    std::vector<Item> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      // Every done item at the front goes in one batch; they stay counted
      // in the window until they are handed on.
      while (!slots_.empty() && slots_.front().done) {
        batch.push_back(std::move(slots_.front().item));
        slots_.pop_front();
        --done_;
        if (next_work_ > 0) --next_work_;
      }
      if (!batch.empty()) {
        handing_on_ = batch.size();
        lock.unlock();
        for (Item& item : batch) deliver_(item);
        batch.clear();
        lock.lock();
        handing_on_ = 0;
        if (pushers_waiting_ > 0 && held() <= refill_level_) room_.notify_all();
        continue;
      }
      if (closing_ && slots_.empty()) return;
      lock.unlock();
      idle_();
      lock.lock();
      deliverer_waiting_ = true;
      ready_.wait_for(lock, idle_interval_, [this] {
        return (!slots_.empty() && slots_.front().done) || (closing_ && slots_.empty());
      });
      deliverer_waiting_ = false;
    }
  }

  const size_t window_;
  const size_t refill_level_;   // a waiting producer goes on at this many items held
  const size_t deliver_batch_;  // done items that make it worth waking the deliverer
  Work work_;
  Deliver deliver_;
  Idle idle_;
  const std::chrono::milliseconds idle_interval_;

  std::mutex mu_;
  std::condition_variable room_, has_work_, ready_;
  std::deque<Slot> slots_;  // in push order; the front is delivered next
  size_t next_work_ = 0;    // slots before this one are taken or need no work
  size_t unstarted_ = 0;    // slots that need work and are not taken
  size_t done_ = 0;         // slots that are done
  size_t handing_on_ = 0;   // items taken from the slots and being delivered
  size_t pushers_waiting_ = 0;
  bool deliverer_waiting_ = false;
  bool closing_ = false;
  bool finished_ = false;
  std::vector<std::thread> workers_;
  std::thread deliverer_;
};

}  // namespace keyconv

#endif  // KEYCONV_POOL_H_
