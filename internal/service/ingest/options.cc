/*
 * Turns command-line text into checked ReadOptions and answers the cases that end a command early.
 * read_option matches one argument, fetches its value through option_value and converts it with a
 * parser that gives nothing for bad text; a field is set only once that has succeeded. The index
 * may come back one further on, at the value consumed, so a loop over argv still adds one to reach
 * the next argument.
 */
#include "internal/service/ingest/options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <cstring>

#include "internal/service/storage/io.h"
#include "storage_version.h"

namespace ingest {

const std::string_view kVersion = STORAGE_VERSION;

unsigned online_cores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell, which counts as one core.
  if (n < 1) return 1;
  return static_cast<unsigned>(std::min<long>(n, kMaxJobs));
}

std::optional<unsigned> parse_jobs(std::string_view text) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so "8x" parses as 8 but leaves end
  // short of the text.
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
  // Comparing before the shift keeps it from overflowing: with a max of 2 GiB, "3G" is refused
  // because 3 > 2^31 >> 30 = 2, while "2G" passes.
  if (n > (max >> shift)) return std::nullopt;
  n <<= shift;
  if (n < min) return std::nullopt;
  return n;
}

std::optional<std::string_view> option_value(int argc, char** argv, int* i, std::string_view name) {
  const std::string_view arg = argv[*i];
  // For "--jobs=8" the name has 6 characters, so the value starts at 7. "--jobs=" gives an empty
  // value and does not take the next argument.
  if (name.size() < arg.size()) return arg.substr(name.size() + 1);
  if (*i + 1 < argc) return std::string_view(argv[++*i]);
  return std::nullopt;
}

OptionRead read_option(int argc, char** argv, int* i, ReadOptions* options) {
  const std::string_view arg = argv[*i];
  if (arg == "--quiet" || arg == "-q") {
    options->quiet = true;
    return {true, ""};
  }
  // Without '=' the name is the whole argument, so "-j8" matches no option here.
  const std::string_view name = arg.substr(0, arg.find('='));
  if (name == "--log-format") {
    const std::optional<std::string_view> value = option_value(argc, argv, i, name);
    const std::optional<storage::LogFormat> format =
        value ? storage::parse_log_format(*value) : std::nullopt;
    if (!format) return {true, "--log-format takes plain or json"};
    options->log_format = *format;
    return {true, ""};
  }
  const bool jobs = name == "--jobs" || name == "-j";
  // Not taken: the index has not moved, so the caller can still parse the argument itself.
  if (!jobs && name != "--max-key-size") return {};
  const std::optional<std::string_view> value = option_value(argc, argv, i, name);
  if (!value) return {true, std::string(name) + (jobs ? " needs a number" : " needs a size")};
  if (jobs) {
    std::optional<unsigned> n = parse_jobs(*value);
    if (!n) {
      return {true, std::string(name) + " takes a number from 1 to " + std::to_string(kMaxJobs) +
                        ", not \"" + std::string(*value) + "\""};
    }
    options->jobs = *n;
    options->jobs_given = true;
  } else {
    std::optional<size_t> size = parse_size(*value, kMinKeySize, kMaxKeySize);
    if (!size) {
      return {true,
              "--max-key-size takes a size from 1K to 2G, not \"" + std::string(*value) + "\""};
    }
    options->max_key_size = *size;
    options->max_key_size_given = true;
  }
  return {true, ""};
}

int usage_error(std::string_view program, std::string_view usage, std::string_view why) {
  std::string line(program);
  line.append(": ").append(why);
  storage::report(line, storage::LogLevel::kError);
  (void)storage::write_all(STDERR_FILENO, usage);
  return 2;
}

int answer(std::string_view program, std::string_view text) {
  if (int error = storage::write_all(STDOUT_FILENO, text); error != 0) {
    storage::report(std::string(program) + ": standard output: " + std::strerror(error),
                    storage::LogLevel::kError);
    return 2;
  }
  return 0;
}

std::string version_text(std::string_view program) {
  std::string text(program);
  text.append(" ").append(kVersion).push_back('\n');
  return text;
}

}  // namespace ingest
