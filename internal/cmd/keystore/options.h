// keystore's command line: a subcommand, its arguments and the options that
// go with it.
#ifndef KEYSTORE_OPTIONS_H_
#define KEYSTORE_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/cmd/keystore/export.h"
#include "internal/service/ingest/options.h"

namespace keystore {

enum class Command { kLoad, kAdd, kGet, kFind, kVerify, kRemove, kStats, kExport, kBackup, kCheck };

// Options are keystore's, besides the reading's (--jobs and --max-key-size,
// which are for load and add, and --quiet).
struct Options : ingest::ReadOptions {
  Command command = Command::kStats;
  std::string store;
  bool json = false;   // get, find, stats
  bool all = false;    // find
  bool trust = false;  // load, add
  // args are the files of load and add ("-" when none is named), or the one
  // argument of get, find, verify and remove.
  std::vector<std::string> args;
  ExportOptions exporting;  // export, and load --with-state (export.h)
};

// Parsed is the command line read: options to run with, or the exit status
// of a run that ends here (--help, a usage error).
struct Parsed {
  std::optional<Options> options;
  int exit_status = 0;
};

// parse_options reads the command line; options may come before or after
// the subcommand. A usage error is said on standard error, with the usage
// lines, and gives exit status 2; --help is answered on standard output,
// and a failed write of it is said on standard error with exit status 2.
Parsed parse_options(int argc, char** argv);

}  // namespace keystore

#endif  // KEYSTORE_OPTIONS_H_
