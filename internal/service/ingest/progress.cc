/*
 * Formats a progress line and draws it over itself on standard error. update passes its counts to
 * progress_text at most once per interval, and clear erases what was drawn. The time of the last
 * drawing and whether a line stands are kept without a lock, so calls must not overlap.
 */
#include "internal/service/ingest/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "internal/service/storage/io.h"

namespace ingest {
namespace {

constexpr std::chrono::milliseconds kProgressInterval{250};

}  // namespace

std::optional<uint64_t> input_size(const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const std::string& file : files) {
    struct stat st {};
    const int r = file == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(file.c_str(), &st);
    // One input of unknown size leaves the whole total unknown: a sum over the others would
    // overstate the share done.
    if (r != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

std::string progress_text(std::string_view program, uint64_t keys, uint64_t done,
                          std::optional<uint64_t> total, std::chrono::duration<double> elapsed) {
  const double seconds = elapsed.count();
  const double rate = seconds > 0 ? static_cast<double>(keys) / seconds : 0;
  // Fractions are dropped and a negative time counts as 0: 3725.9 seconds become 3725, shown as
  // 1:02:05.
  const auto whole = static_cast<unsigned long long>(std::max(seconds, 0.0));
  char time[48];
  if (whole >= 3600) {
    std::snprintf(time, sizeof time, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(time, sizeof time, "%llu:%02llu", whole / 60, whole % 60);
  }
  char line[224];
  // A string_view need not end in a zero octet, so the format is given a length, as an int.
  const int program_length = static_cast<int>(std::min<size_t>(program.size(), 32));
  const double megabytes = static_cast<double>(done) / 1e6;
  int n;
  if (total) {
    // A file that grew while it was read may pass its size at the start.
    const uint64_t shown_total = std::max(*total, done);
    // Rounded down: 2 of 3 octets give 200 / 3, so 66. An empty input counts as done, which also
    // avoids dividing by zero.
    const unsigned percent =
        shown_total == 0 ? 100 : static_cast<unsigned>(done * 100 / shown_total);
    n = std::snprintf(line, sizeof line, "%.*s: %llu %s, %.0f keys/s, %.1f of %.1f MB (%u%%), %s",
                      program_length, program.data(), static_cast<unsigned long long>(keys),
                      keys == 1 ? "key" : "keys", rate, megabytes,
                      static_cast<double>(shown_total) / 1e6, percent, time);
  } else {
    n = std::snprintf(line, sizeof line, "%.*s: %llu %s, %.0f keys/s, %.1f MB read, %s",
                      program_length, program.data(), static_cast<unsigned long long>(keys),
                      keys == 1 ? "key" : "keys", rate, megabytes, time);
  }
  if (n <= 0) return {};
  // snprintf returns the length the full text needed, which may exceed what the buffer holds.
  return std::string(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

// The first line comes after one interval: a short run draws none.
Progress::Progress(std::string_view program, bool on, std::optional<uint64_t> total)
    : program_(program),
      on_(on),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void Progress::update(uint64_t keys, uint64_t done) {
  if (!on_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_ < kProgressInterval) return;
  last_ = now;
  // The erasure after the text removes the tail of a longer line drawn before.
  const std::string text = "\r" + progress_text(program_, keys, done, total_, now - start_) + "\x1b[K";
  (void)storage::write_all(STDERR_FILENO, text);
  shown_ = true;
}

void Progress::clear() {
  // With no line standing nothing is written, so repeated calls do no harm.
  if (!on_ || !shown_) return;
  (void)storage::write_all(STDERR_FILENO, "\r\x1b[K");
  shown_ = false;
}

}  // namespace ingest
