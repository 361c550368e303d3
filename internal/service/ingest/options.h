// What the command lines of the commands over files of keys share: the
// options of the reading (--jobs, --max-key-size, --quiet) and the form of
// the reports (--log-format), their bounds, the version, and how a usage
// error, --help and --version are answered. Each command parses the rest of
// its line itself.
#ifndef INGEST_OPTIONS_H_
#define INGEST_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/service/storage/logger.h"

namespace ingest {

// kVersion is the version of the commands, the build's (project VERSION in
// CMakeLists.txt).
extern const std::string_view kVersion;

// kDefaultMaxKeySize keeps every key met in practice: a flooded key of
// 150,000 certifications takes 17 MB with Ed25519 certifications and about
// 80 MB with RSA-4096 ones, and the largest key of the Debian keyring far
// less. A key beyond it is a key no one can use, made to exhaust the server.
inline constexpr size_t kDefaultMaxKeySize = size_t{128} << 20;
// The bounds of --max-key-size ("1K to 2G") and of --jobs.
inline constexpr size_t kMinKeySize = 1024;
inline constexpr size_t kMaxKeySize = size_t{2} << 30;
inline constexpr unsigned kMaxJobs = 1024;

// online_cores is the default of --jobs: the online cores, at most kMaxJobs.
unsigned online_cores();

// parse_jobs reads a number of threads from 1 to kMaxJobs; nothing for
// anything else.
std::optional<unsigned> parse_jobs(std::string_view text);

// parse_size reads a size in octets, with an optional K, M or G (binary
// multiples); nothing when the text is not one or is out of [min, max].
std::optional<size_t> parse_size(std::string_view text, size_t min, size_t max);

// ReadOptions are the options of the reading; a command's options hold
// them.
struct ReadOptions {
  unsigned jobs = 1;
  size_t max_key_size = kDefaultMaxKeySize;
  bool quiet = false;
  storage::LogFormat log_format = storage::LogFormat::kPlain;
  // Whether --jobs and --max-key-size were given, for a command that takes
  // them with some subcommands only.
  bool jobs_given = false;
  bool max_key_size_given = false;
};

// option_value gives the value of the option `name` at argv[*i]: what
// follows "name=", or the next argument, past which *i is moved. Nothing
// when there is no next argument.
std::optional<std::string_view> option_value(int argc, char** argv, int* i, std::string_view name);

// OptionRead is what read_option made of an argument: `taken` when it is
// one of the reading's options; `error`, when not empty, the usage error.
struct OptionRead {
  bool taken = false;
  std::string error;
};

// read_option reads argv[*i] into `options` when it is --jobs N (-j),
// --max-key-size SIZE, --log-format plain|json (each as "--name VALUE" or
// "--name=VALUE") or --quiet (-q), moving *i past a value in the next
// argument. A missing or bad value is a usage error, whose text it gives.
OptionRead read_option(int argc, char** argv, int* i, ReadOptions* options);

// usage_error says "PROGRAM: WHY" (a report of level error) and then
// `usage` on standard error, and gives the exit status of a usage error, 2.
int usage_error(std::string_view program, std::string_view usage, std::string_view why);

// answer writes `text` (the answer to --help or --version) to standard
// output and gives exit status 0; when the write fails, it says so on
// standard error as "PROGRAM: standard output: REASON" and gives 2.
int answer(std::string_view program, std::string_view text);

// version_text is the answer to --version: "PROGRAM VERSION\n".
std::string version_text(std::string_view program);

}  // namespace ingest

#endif  // INGEST_OPTIONS_H_
