// keystore's command line: a subcommand, its arguments and the options that
// go with it, where the store is, and the help of each subcommand.
#ifndef KEYSTORE_OPTIONS_H_
#define KEYSTORE_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cmd/keystore/export.h"
#include "internal/cmd/keystore/serve.h"
#include "internal/service/ingest/options.h"

namespace keystore {

enum class Command { kLoad, kAdd, kGet, kFind, kVerify, kRemove, kStats, kExport, kBackup, kCheck,
                     kServe, kUnpublish, kUnblock, kBlocked };

// Options are keystore's, besides the reading's (--jobs and --max-key-size,
// which are for load and add, --quiet and --log-format).
struct Options : ingest::ReadOptions {
  Command command = Command::kStats;
  // store is the store's URL, as Store::open takes it (see store_url).
  std::string store;
  bool json = false;   // get, find, stats
  bool all = false;    // find
  bool trust = false;  // load, add
  // args are the files of load and add ("-" when none is named), or the one
  // argument of get, find, verify, remove, unpublish and unblock.
  std::vector<std::string> args;
  ExportOptions exporting;  // export, and load --with-state (export.h)
  ServeOptions serving;     // serve (serve.h)
};

// Parsed is the command line read: options to run with, or the exit status
// of a run that ends here (help, --help, --version, a usage error).
struct Parsed {
  std::optional<Options> options;
  int exit_status = 0;
};

// kStoreVariable names the store when --store does not.
inline constexpr std::string_view kStoreVariable = "KEYSTORE_STORE";

// store_url is the URL of the store that `name` names: a name that begins
// with "sqlite:" or with a scheme and "://" ("postgresql://...") is a URL
// as it is; anything else is the path of an SQLite file, colons and all
// ("keys.db", "/srv/keys:2024.db"). So a file whose name begins with
// "sqlite:" is named "sqlite:sqlite:..." or "./sqlite:...".
std::string store_url(std::string_view name);

// parse_options reads the command line; options may come before or after
// the subcommand. The store is --store's, else that of the environment
// variable KEYSTORE_STORE when it is set and not empty, else
// storage::kDefaultStoreUrl. A usage error is said on standard error, with
// the usage lines, and gives exit status 2. "help [COMMAND]", --help and
// --version are answered on standard output (COMMAND --help as help
// COMMAND: that command's usage and help alone), and a failed write of them
// is said on standard error with exit status 2.
Parsed parse_options(int argc, char** argv);

}  // namespace keystore

#endif  // KEYSTORE_OPTIONS_H_
