#include "internal/service/storage/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/service/storage/io.h"

namespace storage {

std::string log_line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);

  // "YYYY/MM/DD HH:MM:SS " is 20 bytes; the room beyond covers any int.
  char stamp[96];
  const int length =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

  std::string line;
  line.reserve(static_cast<size_t>(length) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(length));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void log_fatal(std::string_view message) {
  const std::string line = log_line(message);
  // Held until the process ends, so a second fatal line cannot interleave
  // with this one.
  static std::mutex write_mutex;
  write_mutex.lock();
  // Nowhere is left to report a failed write to.
  (void)write_all(STDERR_FILENO, line);
  std::_Exit(1);
}

}  // namespace storage
