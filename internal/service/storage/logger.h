// The reports of the commands on standard error, and the standard logger.
//
// Every report a command makes goes through `report`: by default the line
// as it is ("keystore: FILE: block 2: ..."), or with LogFormat::kJson one
// JSON object per line with the time (RFC 3339, UTC), the level, the
// program and the message, for an operator's log. The progress line a
// terminal shows is not a report (ingest/progress.h).
//
// The logger proper is the converter's only way out on failure: one
// timestamped line, then the end of the process.
#ifndef STORAGE_LOGGER_H_
#define STORAGE_LOGGER_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace storage {

enum class LogFormat { kPlain, kJson };

// LogLevel says what a report is: kError for what ends a run or an
// operation (exit status 2), kWarning for a key, block or lookup that
// fails while the run goes on (exit status 1), kInfo for the rest (a
// summary, a note on the threads).
enum class LogLevel { kInfo, kWarning, kError };

// parse_log_format reads "plain" or "json"; nothing for anything else.
std::optional<LogFormat> parse_log_format(std::string_view text);

// set_log_format sets the form of every report from then on (kPlain at
// start). Called once, before the threads that report start.
void set_log_format(LogFormat format);
LogFormat log_format();

// rfc3339_time is `now` as the JSON reports give it: RFC 3339, UTC, to
// the millisecond ("2024-05-01T12:00:00.123Z").
std::string rfc3339_time(std::chrono::system_clock::time_point now);

// report_text is `line` as report writes it in `format` at time `now`,
// with one line feed at the end. A JSON report's "program" is what comes
// before the first ": " when that is a plain word, and its "message" the
// rest, each escaped as the records' JSON strings are (json.h).
std::string report_text(std::string_view line, LogLevel level, LogFormat format,
                        std::chrono::system_clock::time_point now);

// report writes report_text(line, level, log_format(), now) to standard
// error in one write; a failed write is not reported, for nowhere is left
// to report it to. Running out of memory in JSON form writes the line
// plain rather than throw.
void report(std::string_view line, LogLevel level);

// log_line formats `message` as the logger writes it: the local time as
// "YYYY/MM/DD HH:MM:SS ", the message, and a line feed unless the message
// already ends with one.
std::string log_line(std::string_view message);

// log_fatal writes log_line(message) to standard error in one write (as a
// JSON report of level error under LogFormat::kJson) and ends the process
// with exit status 1.
[[noreturn]] void log_fatal(std::string_view message);

}  // namespace storage

#endif  // STORAGE_LOGGER_H_
