// OrderedPool: items worked on by several threads and handed on, one at a
// time, in the order they were pushed.
//
// At most `window` items are in the pool at once, pushed and not yet handed
// on, and at most `window_cost` of their cost (an item's cost is what it
// holds, in octets), so a producer that runs ahead waits and memory stays
// bounded however long the input and however large its items. Workers start
// no item that would take the cost of the items being worked on past
// `work_cost`, so that a few large items are worked on one after another
// rather than all at once. A single item is always let in and worked on,
// whatever its cost. Items that need no work keep their place in the order.
//
// Threads that cannot be started leave the pool with fewer: with no worker
// the delivering thread does the work, and with no delivering thread push
// does everything itself.
//
// The threads wake one another for batches of items, not for each one: a
// wake-up costs a system call and a switch of threads, a good part of the
// work on a small item. A producer that waits for room goes on once half the
// window is free; the delivering thread is woken once the front item and a
// quarter of the window are done, or sooner when no work is left to start,
// so that output never waits for input that has not come. A producer wakes
// at most one worker for what it pushes at once; a worker that takes an
// item wakes the next while more wait, so that the waking is spread over
// the workers rather than left to the producer, which no one can help.
#ifndef INGEST_POOL_H_
#define INGEST_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ingest {

template <typename Item>
class OrderedPool {
 public:
  using Work = std::function<void(Item&)>;     // on a worker thread
  using Deliver = std::function<void(Item&)>;  // on the delivering thread, in order
  using Idle = std::function<void()>;          // on the delivering thread, before it waits
  // StartThread starts a thread that runs its argument; it throws
  // std::system_error (or std::bad_alloc) when it cannot.
  using StartThread = std::function<std::thread(std::function<void()>)>;

  struct Limits {
    size_t window = 1;                                        // items held at once
    size_t window_cost = std::numeric_limits<size_t>::max();  // their cost
    size_t work_cost = std::numeric_limits<size_t>::max();    // of the items being worked on
  };

  // The pool starts `workers` threads and one that delivers. `idle` runs
  // whenever the delivering thread has nothing to deliver, and every
  // `idle_interval` while that lasts.
  OrderedPool(unsigned workers, size_t window, Work work, Deliver deliver, Idle idle,
              std::chrono::milliseconds idle_interval)
      : OrderedPool(workers, Limits{window}, std::move(work), std::move(deliver), std::move(idle),
                    idle_interval) {}

  OrderedPool(unsigned workers, Limits limits, Work work, Deliver deliver, Idle idle,
              std::chrono::milliseconds idle_interval, StartThread start = start_std_thread)
      : window_(limits.window < 1 ? 1 : limits.window),
        window_cost_(limits.window_cost),
        work_cost_(limits.work_cost),
        refill_level_(window_ / 2),
        deliver_batch_(window_ / 4 < 1 ? 1 : window_ / 4),
        wake_batch_(std::max<size_t>(1, window_ / std::max(1u, workers))),
        work_(std::move(work)),
        deliver_(std::move(deliver)),
        idle_(std::move(idle)),
        idle_interval_(idle_interval) {
    // The delivering thread's batch never holds more than the window, and
    // has room for it from the start: no allocation on that thread can fail.
    delivered_.reserve(window_);
    try {
      deliverer_ = start([this] { deliver_loop(); });
    } catch (const std::exception& e) {
      start_failure_ = e.what();
      inline_ = true;
      return;
    }
    try {
      // Room first: a thread must never be dropped while it runs.
      workers_.reserve(workers < 1 ? 1 : workers);
      for (unsigned i = 0; i < (workers < 1 ? 1 : workers); ++i) {
        workers_.push_back(start([this] { work_loop(); }));
      }
    } catch (const std::exception& e) {
      start_failure_ = e.what();
    }
    std::lock_guard lock(mu_);
    no_workers_ = workers_.empty();
  }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;
  ~OrderedPool() { finish(); }

  // workers tells how many worker threads run, delivers_on_own_thread
  // whether a thread of its own delivers, and start_failure why a thread
  // could not be started (empty when all were).
  size_t workers() const { return workers_.size(); }
  bool delivers_on_own_thread() const { return !inline_; }
  const std::string& start_failure() const { return start_failure_; }

  // push adds an item after all earlier ones, with its cost. When the pool
  // is full it waits until half of it is free again, or until `cancel`, if
  // given, is set.
  void push(Item item, bool needs_work, size_t cost = 0, const std::atomic<int>* cancel = nullptr) {
    if (inline_) {
      if (needs_work) work_(item);
      deliver_(item);
      idle_();
      return;
    }
    std::unique_lock lock(mu_);
    Unwoken unwoken;
    add(lock, std::move(item), needs_work, cost, cancel, unwoken);
    wake(unwoken);
  }

  // Pushed is an item for push_all, with what push takes beside it.
  struct Pushed {
    Item item;
    bool needs_work = false;
    size_t cost = 0;
  };

  // push_all pushes `items` in order, as push would one by one, but under
  // one lock, and it wakes the delivering thread once for the items that
  // need no work and a worker once for those that need it, rather than for
  // each: a run of keys known already is mostly items of the first kind, a
  // MiB of text read at once a dozen of the second. `items` is left empty.
  void push_all(std::vector<Pushed>& items, const std::atomic<int>* cancel = nullptr) {
    if (inline_) {
      for (Pushed& p : items) push(std::move(p.item), p.needs_work, p.cost, cancel);
      items.clear();
      return;
    }
    std::unique_lock lock(mu_);
    Unwoken unwoken;
    for (Pushed& p : items) add(lock, std::move(p.item), p.needs_work, p.cost, cancel, unwoken);
    items.clear();
    wake(unwoken);
  }

  // finish waits until every item has been delivered and ends the threads.
  void finish() {
    if (inline_) return;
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
    size_t cost;
    bool taken = false;
  };

  static std::thread start_std_thread(std::function<void()> run) {
    return std::thread(std::move(run));
  }

  // held counts the items pushed and not yet handed on.
  size_t held() const { return slots_.size() + handing_on_; }

  // Unwoken tells what a producer added and woke no thread for yet: items
  // that need no work, for the delivering thread, and items that need it,
  // for a worker.
  struct Unwoken {
    bool done = false;
    bool work = false;
  };

  // wake, under the lock, wakes the threads that what was added calls for:
  // a worker when none is awake to take it or a few items wait unstarted,
  // and the delivering thread when it may deliver.
  void wake(Unwoken& unwoken) {
    if (unwoken.work && (idle_workers_ == workers_.size() || unstarted_ >= wake_batch_)) {
      has_work_.notify_one();
    }
    if (unwoken.done) wake_deliverer();
    unwoken = {};
  }

  // add adds an item under `lock`, first waiting for room as push says.
  // It notes in `unwoken` what it adds and wakes no thread for; before it
  // waits for room it wakes the threads whose work makes the room.
  void add(std::unique_lock<std::mutex>& lock, Item item, bool needs_work, size_t cost,
           const std::atomic<int>* cancel, Unwoken& unwoken) {
    if (held() >= window_ ||
        (held() > 0 && cost > window_cost_ - std::min(held_cost_, window_cost_))) {
      if (unwoken.done && deliverer_waiting_ && !slots_.empty() && slots_.front().done) {
        ready_.notify_one();
      }
      if (unwoken.work && idle_workers_ > 0) has_work_.notify_one();
      unwoken = {};
      ++pushers_waiting_;
      while (!(held() == 0 || (held() <= refill_level_ &&
                               cost <= window_cost_ - std::min(held_cost_, window_cost_)))) {
        if (cancel && cancel->load(std::memory_order_relaxed) != 0) break;
        room_.wait_for(lock, std::chrono::milliseconds(100));
      }
      --pushers_waiting_;
    }
    held_cost_ += cost;
    slots_.push_back(Slot{std::move(item), needs_work, !needs_work, cost});
    if (needs_work) {
      ++unstarted_;
      // A wake-up costs the producer a system call, and the producer is
      // the one thread that cannot be helped: wake() wakes one worker for
      // all it adds at once, and each worker that takes an item wakes the
      // next while work is left.
      unwoken.work = true;
      if (no_workers_) ready_.notify_one();
    } else {
      ++done_;
      unwoken.done = true;
    }
  }

  // wake_deliverer, under the lock, after an item is done: the delivering
  // thread is woken when it waits, the front item is done, and enough is
  // done to be worth it or nothing more will be done soon.
  void wake_deliverer() {
    if (!deliverer_waiting_ || slots_.empty() || !slots_.front().done) return;
    if (done_ >= deliver_batch_ || unstarted_ == 0 || closing_) ready_.notify_one();
  }

  // next_to_work finds the first item that needs work and is not taken,
  // under the lock; none when there is none or the cost of the work under
  // way leaves no room for it.
  Slot* next_to_work(bool* blocked_by_cost) {
    while (next_work_ < slots_.size() &&
           (!slots_[next_work_].needs_work || slots_[next_work_].taken)) {
      ++next_work_;
    }
    if (next_work_ >= slots_.size()) return nullptr;
    Slot& slot = slots_[next_work_];
    if (working_ > 0 && slot.cost > work_cost_ - std::min(working_cost_, work_cost_)) {
      *blocked_by_cost = true;
      return nullptr;
    }
    ++next_work_;
    return &slot;
  }

  // work_on works on `slot`, taken under `lock`, and marks it done.
  void work_on(Slot& slot, std::unique_lock<std::mutex>& lock) {
    slot.taken = true;
    --unstarted_;
    ++working_;
    working_cost_ += slot.cost;
    lock.unlock();
    work_(slot.item);
    lock.lock();
    --working_;
    working_cost_ -= slot.cost;
    slot.done = true;
    ++done_;
    // A worker that waited for the cost of the work under way may go on (a
    // wake-up only then: one per item would cost more than small items' work);
    // at the close, the last item's end lets every waiting worker go.
    if (closing_ && unstarted_ == 0) {
      has_work_.notify_all();
    } else if (cost_waiters_ > 0) {
      has_work_.notify_all();
    }
    wake_deliverer();
  }

  void work_loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // A deque keeps references to its other elements when one is added at
      // the back or taken from the front, and this one is not taken before
      // it is done.
      bool blocked_by_cost = false;
      if (Slot* slot = next_to_work(&blocked_by_cost)) {
        // More wait than this one: a sleeping worker takes the next.
        if (unstarted_ > 1 && idle_workers_ > 0) has_work_.notify_one();
        work_on(*slot, lock);
        continue;
      }
      if (closing_ && unstarted_ == 0) return;
      cost_waiters_ += blocked_by_cost;
      ++idle_workers_;
      has_work_.wait(lock);
      --idle_workers_;
      cost_waiters_ -= blocked_by_cost;
    }
  }

  void deliver_loop() {
    std::vector<Item> batch = std::move(delivered_);
    std::unique_lock lock(mu_);
    for (;;) {
      // Every done item at the front goes in one batch; they stay counted
      // in the window until they are handed on.
      size_t batch_cost = 0;
      while (!slots_.empty() && slots_.front().done) {
        batch.push_back(std::move(slots_.front().item));
        batch_cost += slots_.front().cost;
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
        held_cost_ -= batch_cost;
        if (pushers_waiting_ > 0 && held() <= refill_level_) room_.notify_all();
        continue;
      }
      if (closing_ && slots_.empty()) return;
      // Without workers, the items are worked on here, in order.
      if (no_workers_ && !slots_.empty()) {
        bool blocked_by_cost = false;  // cannot be: nothing else is worked on
        if (Slot* slot = next_to_work(&blocked_by_cost)) {
          work_on(*slot, lock);
          continue;
        }
      }
      lock.unlock();
      idle_();
      lock.lock();
      deliverer_waiting_ = true;
      ready_.wait_for(lock, idle_interval_, [this] {
        return (!slots_.empty() && slots_.front().done) || (closing_ && slots_.empty()) ||
               (no_workers_ && unstarted_ > 0);
      });
      deliverer_waiting_ = false;
    }
  }

  const size_t window_;
  const size_t window_cost_;
  const size_t work_cost_;
  const size_t refill_level_;   // a waiting producer goes on at this many items held
  const size_t deliver_batch_;  // done items that make it worth waking the deliverer
  const size_t wake_batch_;     // unstarted items that make it worth waking a worker
  Work work_;
  Deliver deliver_;
  Idle idle_;
  const std::chrono::milliseconds idle_interval_;

  std::mutex mu_;
  std::condition_variable room_, has_work_, ready_;
  std::deque<Slot> slots_;       // in push order; the front is delivered next
  std::vector<Item> delivered_;  // room for the delivering thread's batch
  size_t next_work_ = 0;         // slots before this one are taken or need no work
  size_t unstarted_ = 0;         // slots that need work and are not taken
  size_t done_ = 0;              // slots that are done
  size_t handing_on_ = 0;        // items taken from the slots and being delivered
  size_t held_cost_ = 0;         // of the items held
  size_t working_ = 0;           // items being worked on
  size_t working_cost_ = 0;
  size_t cost_waiters_ = 0;  // workers waiting for the cost of the work under way
  size_t idle_workers_ = 0;  // workers waiting for work

  size_t pushers_waiting_ = 0;
  bool deliverer_waiting_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool inline_ = false;      // no delivering thread: push does everything
  bool no_workers_ = false;  // the delivering thread does the work
  std::string start_failure_;
  std::vector<std::thread> workers_;
  std::thread deliverer_;
};

}  // namespace ingest

#endif  // INGEST_POOL_H_
