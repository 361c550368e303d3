// keyconv's command line.
#ifndef KEYCONV_OPTIONS_H_
#define KEYCONV_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/service/ingest/options.h"

namespace keyconv {

// Options are keyconv's, besides the reading's (--jobs, --max-key-size,
// --quiet).
struct Options : ingest::ReadOptions {
  bool jsonl = false;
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

}  // namespace keyconv

#endif  // KEYCONV_OPTIONS_H_
