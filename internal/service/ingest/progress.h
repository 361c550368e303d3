// Progress draws a command's progress line on a terminal: keys done, keys
// per second and octets read, a few times a second.
#ifndef INGEST_PROGRESS_H_
#define INGEST_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string_view>

namespace ingest {

class Progress {
 public:
  // The line begins with `program`; when `on` is false nothing is drawn.
  Progress(std::string_view program, bool on);
  void update(uint64_t keys, uint64_t bytes);
  // clear takes the line away, before another line is written.
  void clear();

 private:
  std::string_view program_;
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace ingest

#endif  // INGEST_PROGRESS_H_
