/*
 * Formats one-line reports and fatal messages and writes them to standard error. A report reads
 * the process-wide format, is built into a single string and goes out through write_all; its JSON
 * form adds the time, the level and, where the line starts with one, the program. The fatal path
 * shares that format setting and the JSON builder, but its plain form carries a local-time stamp,
 * and it ends the process afterwards.
 */
#include "internal/service/storage/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "internal/service/storage/io.h"
#include "internal/service/storage/json.h"

namespace storage {
namespace {

// Relaxed access is enough because the value guards no other data; a reader needs only a whole
// value, not an ordering with other writes.
std::atomic<LogFormat> format_in_use{LogFormat::kPlain};

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new level is not handled.
  return "error";
}

// program_of is the program a report begins with ("keystore: ..."), or
// empty when the line does not begin with a plain word and ": ".
std::string_view program_of(std::string_view line) {
  const size_t colon = line.find(": ");
  // "keystore: FILE: x" has its first ": " at 8 and gives "keystore"; "Cannot open: x" is turned
  // down later for its capital and its space.
  if (colon == std::string_view::npos || colon == 0 || colon > 32) return {};
  for (const char c : line.substr(0, colon)) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!word) return {};
  }
  return line.substr(0, colon);
}

}  // namespace

std::optional<LogFormat> parse_log_format(std::string_view text) {
  // The match is exact and case-sensitive, so "JSON" gives nothing.
  if (text == "plain") return LogFormat::kPlain;
  if (text == "json") return LogFormat::kJson;
  return std::nullopt;
}

void set_log_format(LogFormat format) { format_in_use.store(format, std::memory_order_relaxed); }

LogFormat log_format() { return format_in_use.load(std::memory_order_relaxed); }

std::string rfc3339_time(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  // For 5007 ms after the epoch, seconds is 5 and the remainder 7, printed as "007".
  const long millis = static_cast<long>(
      std::chrono::floor<std::chrono::milliseconds>(since_epoch).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // "YYYY-MM-DDTHH:MM:SS.mmmZ" is 24 octets; the room beyond covers any int.
  char stamp[96];
  const int length = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                   utc.tm_min, utc.tm_sec, millis);
  return std::string(stamp, static_cast<size_t>(length));
}

std::string report_text(std::string_view line, LogLevel level, LogFormat format,
                        std::chrono::system_clock::time_point now) {
  while (line.ends_with('\n')) line.remove_suffix(1);
  std::string text;
  // The plain form uses neither the level nor the time.
  if (format == LogFormat::kPlain) {
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    return text;
  }
  const std::string stamp = rfc3339_time(now);
  const std::string_view program = program_of(line);
  // The 2 skips the colon and space: for "keystore: done" the message starts at offset 10.
  const std::string_view message = program.empty() ? line : line.substr(program.size() + 2);
  // The JSON syntax, stamp and level take about 80 bytes; escapes can add more, and the string
  // then grows by itself.
  text.reserve(line.size() + 96);
  text.append("{\"time\":\"").append(stamp).append("\",\"level\":\"");
  text.append(level_name(level)).push_back('"');
  if (!program.empty()) {
    text.append(",\"program\":");
    append_json_string(text, program);
  }
  text.append(",\"message\":");
  append_json_string(text, message);
  text.append("}\n");
  return text;
}

void report(std::string_view line, LogLevel level) {
  try {
    (void)write_all(STDERR_FILENO,
                    report_text(line, level, log_format(), std::chrono::system_clock::now()));
  } catch (const std::bad_alloc&) {
    (void)write_all(STDERR_FILENO, line);
    // The line feed gets its own write because joining it to the line would need memory, which has
    // just run out.
    if (!line.ends_with('\n')) (void)write_all(STDERR_FILENO, "\n");
  }
}

std::string log_line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // When local time cannot be worked out, the stamp falls back to UTC.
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
  // The empty test must come first, since back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void log_fatal(std::string_view message) {
  const std::string line =
      log_format() == LogFormat::kJson
          ? report_text(message, LogLevel::kError, LogFormat::kJson, std::chrono::system_clock::now())
          : log_line(message);
  // Held until the process ends, so a second fatal line cannot interleave
  // with this one.
  static std::mutex write_mutex;
  write_mutex.lock();
  // Nowhere is left to report a failed write to.
  (void)write_all(STDERR_FILENO, line);
  // _Exit runs no static destructors or atexit handlers, so threads still running do not have
  // shared objects destroyed under them.
  std::_Exit(1);
}

}  // namespace storage
