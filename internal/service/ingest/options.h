// What the command lines of the commands over files of keys share: the
// values of --jobs and --max-key-size, and their bounds.
#ifndef INGEST_OPTIONS_H_
#define INGEST_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace ingest {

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

}  // namespace ingest

#endif  // INGEST_OPTIONS_H_
