#include "internal/service/ingest/options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace ingest {

unsigned online_cores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  return static_cast<unsigned>(std::min<long>(n, kMaxJobs));
}

std::optional<unsigned> parse_jobs(std::string_view text) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxJobs) {
    return std::nullopt;
  }
  return n;
}

std::optional<size_t> parse_size(std::string_view text, size_t min, size_t max) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  unsigned shift = 0;
  if (unit == "K" || unit == "k") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  if (n > (max >> shift)) return std::nullopt;
  n <<= shift;
  if (n < min) return std::nullopt;
  return n;
}

}  // namespace ingest
