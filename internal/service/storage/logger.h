// The standard logger: one timestamped line on standard error, then the end
// of the process. It is the converter's only way out on failure.
#ifndef STORAGE_LOGGER_H_
#define STORAGE_LOGGER_H_

#include <string>
#include <string_view>

namespace storage {

// log_line formats `message` as the logger writes it: the local time as
// "YYYY/MM/DD HH:MM:SS ", the message, and a line feed unless the message
// already ends with one.
std::string log_line(std::string_view message);

// log_fatal writes log_line(message) to standard error in one write and ends
// the process with exit status 1.
[[noreturn]] void log_fatal(std::string_view message);

}  // namespace storage

#endif  // STORAGE_LOGGER_H_
