#include "internal/cmd/keystore/options.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "internal/service/storage/io.h"
#include "internal/service/store/store.h"

namespace keystore {
namespace {

constexpr std::string_view kUsage =
    "usage: keystore [--store URL] load [--jobs N] [--trust] [--max-key-size SIZE] [FILE...]\n"
    "       keystore [--store URL] add [--jobs N] [--trust] [--max-key-size SIZE] [FILE...]\n"
    "       keystore [--store URL] get [--json] FINGERPRINT|KEYID\n"
    "       keystore [--store URL] find [--json] [--all] EMAIL\n"
    "       keystore [--store URL] verify TOKEN\n"
    "       keystore [--store URL] remove FINGERPRINT\n"
    "       keystore [--store URL] stats [--json]\n"
    "       keystore [--store URL] export [--armor|--binary] [--published|--with-state]\n"
    "                                     [-o FILE | --split N DIR]\n"
    "       keystore [--store URL] load --with-state [FILE...]\n"
    "       keystore [--store URL] backup FILE\n"
    "       keystore [--store URL] check\n";

constexpr std::string_view kHelp =
    "\n"
    "Keeps OpenPGP public keys in a store: sqlite:PATH (default sqlite:keystore.db)\n"
    "or a PostgreSQL connection URI (postgresql://...).\n"
    "\n"
    "  load FILE...   store the keys of each FILE (standard input for -, or when\n"
    "                 none is named): armored key blocks or a binary packet\n"
    "                 stream, read as keyconv reads them. A key stored before is\n"
    "                 merged with the stored one; a key whose input is unchanged\n"
    "                 since it was stored is not read again.\n"
    "  add FILE...    as load, and print one JSON line per key stored or merged,\n"
    "                 with its new user IDs and their verification tokens\n"
    "  get ID         print the key of a fingerprint (40 or 64 hex digits) or key\n"
    "                 ID (16), primary or subkey\n"
    "  find EMAIL     print the keys with a verified user ID of that address (its\n"
    "                 verified user IDs only); --all: every key with the address\n"
    "  verify TOKEN   mark the user ID of a token verified\n"
    "  remove FPR     remove the key of a primary fingerprint\n"
    "  stats          count the keys, user IDs and verified user IDs\n"
    "  export         write every key, armored one after another (--binary: the\n"
    "                 packets back to back; --published: verified user IDs only;\n"
    "                 --with-state: a JSON line a key with its verification states,\n"
    "                 for load --with-state), as one snapshot, to standard output,\n"
    "                 -o FILE, or --split N DIR (files of N keys, metadata.json)\n"
    "  backup FILE    copy an SQLite store in use into FILE (PostgreSQL: pg_dump)\n"
    "  check          report what is wrong with the store, one finding a line\n"
    "\n"
    "  --store URL          the store\n"
    "  --json               get, find, stats: JSON records, one per line\n"
    "  --jobs N             read and verify keys on N threads (default: online cores)\n"
    "  --trust              mark the user IDs loaded verified (from a trusted server)\n"
    "  --max-key-size SIZE  drop a key larger than SIZE octets (K, M, G: binary\n"
    "                       multiples; default 128M)\n"
    "  --quiet              no progress line, no summary line\n"
    "  --help               print this help and exit\n"
    "\n"
    "A key or block that cannot be stored is reported on standard error as\n"
    "FILE: block B, key K: reason (or FILE: block B: reason).\n"
    "Exit status: 0 on success; 1 when a key or block was not stored, when get or\n"
    "find match nothing, or a token is unknown or used; 2 for a usage, file or\n"
    "store error; 130 or 143 when stopped by SIGINT or SIGTERM.\n";

Parsed usage_error(const std::string& why) {
  return Parsed{std::nullopt, ingest::usage_error("keystore", kUsage, why)};
}

Parsed help() {
  std::string text(kUsage);
  text += kHelp;
  if (int error = storage::write_all(STDOUT_FILENO, text); error != 0) {
    (void)storage::write_all(
        STDERR_FILENO, std::string("keystore: standard output: ") + std::strerror(error) + "\n");
    return Parsed{std::nullopt, 2};
  }
  return Parsed{std::nullopt, 0};
}

struct CommandName {
  std::string_view name;
  Command command;
};
constexpr CommandName kCommands[] = {
    {"load", Command::kLoad},   {"add", Command::kAdd},       {"get", Command::kGet},
    {"find", Command::kFind},   {"verify", Command::kVerify}, {"remove", Command::kRemove},
    {"stats", Command::kStats},
    {"export", Command::kExport}, {"backup", Command::kBackup}, {"check", Command::kCheck},
};

bool ingests(Command c) { return c == Command::kLoad || c == Command::kAdd; }

}  // namespace

Parsed parse_options(int argc, char** argv) {
  Options options;
  options.store = std::string(storage::kDefaultStoreUrl);
  options.jobs = ingest::online_cores();
  std::optional<std::string_view> command;
  // Which options were given, to check them against the subcommand.
  bool json = false, all = false, trust = false;
  bool only_args = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (only_args || arg == "-" || !arg.starts_with("-")) {
      if (!command) {
        command = arg;
      } else {
        options.args.emplace_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      only_args = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") return help();
    if (arg == "--json") {
      json = options.json = true;
      continue;
    }
    if (arg == "--all") {
      all = options.all = true;
      continue;
    }
    if (arg == "--trust") {
      trust = options.trust = true;
      continue;
    }
    if (const ingest::OptionRead read = ingest::read_option(argc, argv, &i, &options); read.taken) {
      if (!read.error.empty()) return usage_error(read.error);
      continue;
    }
    if (const ingest::OptionRead read = read_export_option(argc, argv, &i, &options.exporting);
        read.taken) {
      if (!read.error.empty()) return usage_error(read.error);
      continue;
    }
    // keystore's own option that takes a value, as "--store URL" or
    // "--store=URL".
    std::string_view name = arg.substr(0, arg.find('='));
    if (name != "--store") return usage_error("unknown option " + std::string(arg));
    std::optional<std::string_view> value = ingest::option_value(argc, argv, &i, name);
    if (!value || value->empty()) return usage_error("--store needs a URL");
    options.store = std::string(*value);
  }
  if (!command) return usage_error("no command given");
  bool known = false;
  for (const CommandName& c : kCommands) {
    if (c.name == *command) {
      options.command = c.command;
      known = true;
    }
  }
  if (!known) return usage_error("unknown command " + std::string(*command));

  const Command c = options.command;
  const std::string who = std::string(*command);
  if (json && c != Command::kGet && c != Command::kFind && c != Command::kStats) {
    return usage_error("--json is for get, find and stats, not " + who);
  }
  if (all && c != Command::kFind) return usage_error("--all is for find, not " + who);
  if ((trust || options.jobs_given || options.max_key_size_given) && !ingests(c)) {
    return usage_error(std::string(trust                ? "--trust"
                                   : options.jobs_given ? "--jobs"
                                                        : "--max-key-size") +
                       " is for load and add, not " + who);
  }
  if (std::string misuse = export_misuse(options.exporting, who); !misuse.empty()) {
    return usage_error(misuse);
  }
  if (c == Command::kExport || c == Command::kCheck) {
    if (!options.args.empty()) return usage_error(who + " takes no argument");
    return Parsed{std::move(options), 0};
  }
  if (ingests(c)) {
    if (options.args.empty()) options.args.emplace_back("-");
  } else if (c == Command::kStats) {
    if (!options.args.empty()) return usage_error("stats takes no argument");
  } else if (options.args.size() != 1) {
    return usage_error(who + " takes one argument");
  }
  return Parsed{std::move(options), 0};
}

}  // namespace keystore
