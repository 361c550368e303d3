// keyconv's command line.
#ifndef KEYCONV_OPTIONS_H_
#define KEYCONV_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace keyconv {

// kDefaultMaxKeySize keeps every key met in practice: a flooded key of
// 150,000 certifications takes 17 MB with Ed25519 certifications and about
// 80 MB with RSA-4096 ones, and the largest key of the Debian keyring far
// less. A key beyond it is a key no one can use, made to exhaust the server.
inline constexpr size_t kDefaultMaxKeySize = size_t{128} << 20;

struct Options {
  bool jsonl = false;
  bool quiet = false;
  unsigned jobs = 1;
  size_t max_key_size = kDefaultMaxKeySize;
  std::optional<std::string> output;  // a file to write, in place of standard output
  std::vector<std::string> files;
};

// Parsed is the command line read: options to run with, or the exit status
// of a run that ends here (--help, --version, a usage error).
struct Parsed {
  std::optional<Options> options;
  int exit_status = 0;
};

// parse_options reads the command line. A usage error is said on standard
// error, with the usage line, and gives exit status 2; --help and --version
// are answered on standard output, and a failed write of them is said on
// standard error and gives exit status 2 too.
Parsed parse_options(int argc, char** argv);

// parse_size reads a size in octets, with an optional K, M or G (binary
// multiples); nothing when the text is not one or is out of [min, max].
std::optional<size_t> parse_size(std::string_view text, size_t min, size_t max);

}  // namespace keyconv

#endif  // KEYCONV_OPTIONS_H_
