// Progress draws a command's progress line on a terminal, a few times a
// second: keys done, keys per second, the input done (of its size, and how
// much of it, when the size is known), and the time since the start. The
// input done is where the last key done was cut, not how far the reading
// has gone: the reader runs ahead of the work by the keys in flight.
//
// It is not a report (storage/logger.h): it is drawn over itself with a
// carriage return and is taken away before each report.
#ifndef INGEST_PROGRESS_H_
#define INGEST_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ingest {

// input_size is the size in octets of the files a run reads ("-" being
// standard input), when every one is a regular file; nothing when one is
// not (a pipe, a terminal, a device) or cannot be looked at.
std::optional<uint64_t> input_size(const std::vector<std::string>& files);

// progress_text is the progress line without its carriage return and
// erasure: "PROGRAM: 1200 keys, 400 keys/s, 1.5 of 3.0 MB (50%), 0:03", or
// with no total "..., 1.5 MB read, 0:03".
std::string progress_text(std::string_view program, uint64_t keys, uint64_t done,
                          std::optional<uint64_t> total, std::chrono::duration<double> elapsed);

class Progress {
 public:
  // The line begins with `program`; when `on` is false nothing is drawn.
  // `total` is the input's size, when known.
  Progress(std::string_view program, bool on, std::optional<uint64_t> total = std::nullopt);
  // update draws the line for `keys` done and `done` octets of the input
  // behind them, unless it was drawn within the last quarter second.
  void update(uint64_t keys, uint64_t done);
  // clear takes the line away, before another line is written.
  void clear();

 private:
  std::string_view program_;
  bool on_;
  std::optional<uint64_t> total_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace ingest

#endif  // INGEST_PROGRESS_H_
