#include "internal/service/ingest/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "internal/service/storage/io.h"

namespace ingest {
namespace {

constexpr std::chrono::milliseconds kProgressInterval{250};

}  // namespace

// The first line comes after one interval: a short run draws none.
Progress::Progress(std::string_view program, bool on)
    : program_(program), on_(on), start_(std::chrono::steady_clock::now()), last_(start_) {}

void Progress::update(uint64_t keys, uint64_t bytes) {
  if (!on_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_ < kProgressInterval) return;
  last_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  double rate = seconds > 0 ? static_cast<double>(keys) / seconds : 0;
  char line[160];
  int n =
      std::snprintf(line, sizeof line, "\r%.*s: %llu keys, %.0f keys/s, %.1f MB read\x1b[K",
                    static_cast<int>(std::min<size_t>(program_.size(), 32)), program_.data(),
                    static_cast<unsigned long long>(keys), rate, static_cast<double>(bytes) / 1e6);
  if (n > 0) {
    (void)storage::write_all(STDERR_FILENO,
                             std::string_view(line, std::min<size_t>(n, sizeof line - 1)));
  }
  shown_ = true;
}

void Progress::clear() {
  if (!on_ || !shown_) return;
  (void)storage::write_all(STDERR_FILENO, "\r\x1b[K");
  shown_ = false;
}

}  // namespace ingest
