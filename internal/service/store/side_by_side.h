// side_by_side: a few threads that share one list of work items, for the
// store's merges. Not a pool: the threads live for one call.
#ifndef STORE_SIDE_BY_SIDE_H_
#define STORE_SIDE_BY_SIDE_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <thread>
#include <vector>

namespace storage {

// side_by_side runs work(0) ... work(count - 1) on up to `threads` threads,
// this one among them, and returns once all are done. A thread that cannot
// be started leaves its share to the others. Running out of memory on any
// thread reaches the caller as std::bad_alloc, once all are done; the items
// not yet started then are not run.
template <typename Work>
void side_by_side(size_t count, unsigned threads, Work work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> out_of_memory{false};
  auto run = [&] {
    try {
      for (;;) {
        const size_t i = next.fetch_add(1);
        if (i >= count || out_of_memory.load()) return;
        work(i);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  };
  std::vector<std::thread> started;
  try {
    started.reserve(threads);
    for (unsigned t = 1; t < threads && t < count; ++t) started.emplace_back(run);
  } catch (const std::exception&) {
    // Fewer threads: the ones there take the rest.
  }
  run();
  for (std::thread& t : started) t.join();
  if (out_of_memory) throw std::bad_alloc();
}

}  // namespace storage

#endif  // STORE_SIDE_BY_SIDE_H_
