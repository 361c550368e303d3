/*
 * Turns the command line into a Parsed: either filled Options, or no Options and the exit status
 * to end with. The table kCommands drives command lookup, usage lines, help texts, and the checks
 * on flags and argument counts. parse_options sets defaults, then the environment's store, then
 * scans the arguments once, collecting options without judging whether they suit the command,
 * which may come after them. Those checks follow the scan, once the command's entry is known. Help
 * is answered before them, so a request for help does not fail on an option of another command.
 */
#include "internal/cmd/keystore/options.h"

#include <cstdlib>
#include <string_view>

#include "internal/service/store/store.h"

namespace keystore {
namespace {

// The options a subcommand takes besides --store, --log-format and --help.
enum Takes : unsigned {
  // Single bits, so that an entry can combine them and one test with & answers whether a command
  // takes an option: load has 4 + 8 + 16 = 28, add 4 + 8 = 12.
  kJson = 1u << 0,
  kAll = 1u << 1,
  kTrust = 1u << 2,
  kReading = 1u << 3,  // --jobs, --max-key-size
  kBulk = 1u << 4,
};

// What a subcommand's arguments are.
enum class Args { kFiles, kOne, kNone };

// Export's own options (--armor, --binary, --published, --with-state, -o,
// --split) are read by read_export_option and checked against the command
// by export_misuse (export.h).

// CommandEntry is a subcommand: its name, its usage after "keystore
// [--store URL] ", the options and arguments it takes, and its help. A new
// subcommand is one more entry in kCommands (and its case in main.cc).
struct CommandEntry {
  // Matched whole by entry_of, and quoted in the messages that allowed_for builds.
  std::string_view name;
  Command command;
  // Begins with the subcommand's own name, since usage_of puts only kPrefix before it.
  std::string_view usage;
  // Bits of Takes, tested after the scan. With 0, --json, --all, --trust, --bulk, --jobs and
  // --max-key-size are each refused; export and serve have 0 because their own options are checked
  // by export_misuse and serve_misuse.
  unsigned takes;
  // Decides the count check at the end of parse_options, and for kFiles the default argument "-".
  Args args;
  std::string_view help;
};

// The order here is the order of the usage lines and of the names in a refusal. The defaults and
// limits quoted in the help are plain text, not derived from the code that applies them, so a
// change to one needs a change to the other.
constexpr CommandEntry kCommands[] = {
    {"load", Command::kLoad,
     "load [--jobs N] [--trust] [--max-key-size SIZE] [--quiet] [--with-state]"
     " [--bulk auto|always|never] [FILE...]",
     kTrust | kReading | kBulk, Args::kFiles,
     "Stores the keys of each FILE (standard input for -, or when none is\n"
     "named): armored key blocks or a binary packet stream, read as keyconv\n"
     "reads them. A key stored before is merged with the stored one; a key\n"
     "whose input is unchanged since it was stored is not read again\n"
     "(skipped). Ends with a summary on standard error: keys read, inserted,\n"
     "merged, unchanged, skipped, dropped, rejected, trimmed.\n"
     "  --jobs N             read and verify keys on N threads (default: online cores)\n"
     "  --trust              mark the user IDs loaded verified (from a trusted server)\n"
     "  --max-key-size SIZE  drop a key larger than SIZE octets (K, M, G: binary\n"
     "                       multiples; default 128M)\n"
     "  --quiet              no progress line, no summary line\n"
     "  --with-state         each FILE is what export --with-state wrote: the keys\n"
     "                       are stored with their verification states\n"
     "  --bulk auto|always|never\n"
     "                       build the indexes by address, token and input once, at\n"
     "                       the end, while find and verify say the store is being\n"
     "                       loaded (auto: for 256 MiB of files or more into a store\n"
     "                       holding under one key per 8 KiB of them)\n"},
    {"add", Command::kAdd, "add [--jobs N] [--trust] [--max-key-size SIZE] [--quiet] [FILE...]",
     kTrust | kReading, Args::kFiles,
     "As load, and prints one JSON line per key inserted or merged, with its\n"
     "new user IDs and their verification tokens: the only place a token is\n"
     "ever shown.\n"},
    {"get", Command::kGet, "get [--json] FINGERPRINT|KEYID", kJson, Args::kOne,
     "Prints the key of a fingerprint (40 or 64 hex digits) or key ID (16),\n"
     "primary or subkey, also as gpg prints it (\"DF57 5D6B ...\", \"0x...\").\n"
     "  --json  the stored records, one per line, with empty tokens\n"},
    {"find", Command::kFind, "find [--json] [--all] EMAIL", kJson | kAll, Args::kOne,
     "Prints the keys with a verified user ID of that address, showing their\n"
     "verified user IDs only.\n"
     "  --all   every key with the address, whole\n"
     "  --json  the records, one per line\n"},
    {"verify", Command::kVerify, "verify TOKEN", 0, Args::kOne,
     "Marks the user ID of a token verified.\n"},
    {"remove", Command::kRemove, "remove FINGERPRINT|KEYID", 0, Args::kOne,
     "Removes the key that a fingerprint or key ID names as its primary key,\n"
     "and blocks its fingerprint: later loads and uploads of it are refused\n"
     "(\"blocked by the store's operator\") until unblock lets it in.\n"
     "A key ID of several keys, and a subkey, remove nothing.\n"},
    {"unpublish", Command::kUnpublish, "unpublish EMAIL", 0, Args::kOne,
     "Unpublishes an address on every key: its user IDs are verified no more,\n"
     "and no load --trust or upload verifies them again; only a verification\n"
     "by the address's owner does.\n"},
    {"unblock", Command::kUnblock, "unblock FINGERPRINT", 0, Args::kOne,
     "Lets a fingerprint that remove blocked be loaded and uploaded again.\n"},
    {"blocked", Command::kBlocked, "blocked", 0, Args::kNone,
     "Lists the blocked fingerprints, one a line: the fingerprint, when it was\n"
     "blocked (UTC) and why.\n"},
    {"stats", Command::kStats, "stats [--json]", kJson, Args::kNone,
     "Counts the keys, user IDs and verified user IDs.\n"
     "  --json  as one JSON object\n"},
    {"export", Command::kExport,
     "export [--armor|--binary] [--published|--with-state] [-o FILE | --split N DIR]", 0,
     Args::kNone,
     "Writes every stored key, as one snapshot of the store while loads go on,\n"
     "to standard output: armored blocks one after another, which load reads.\n"
     "  --binary      the keys' packets back to back, a dump's shape\n"
     "  --published   only keys with a verified user ID, with those alone\n"
     "  --with-state  a JSON line per key with its verification states, for\n"
     "                load --with-state (token digests, never tokens)\n"
     "  -o FILE       write FILE in place of standard output\n"
     "  --split N DIR files of N keys each in DIR, and DIR/metadata.json\n"},
    {"backup", Command::kBackup, "backup FILE", 0, Args::kOne,
     "Copies an SQLite store in use into FILE, as one committed state, checked\n"
     "before it takes FILE's name. For PostgreSQL, pg_dump is the tool.\n"},
    {"check", Command::kCheck, "check", 0, Args::kNone,
     "Reports what is wrong with the store, one finding a line (exit 1 when\n"
     "there is any): the database's integrity, its counts and rows, and every\n"
     "stored text read again.\n"},
    {"serve", Command::kServe,
     "serve [--listen ADDR:PORT]... [--threads N] [--upload-threads N] [--max-connections N] "
     "[--max-body SIZE] [--base-url URL] [--trusted-proxy ADDR]... [--upload-keys N] "
     "[--upload-bytes SIZE] [--outbox DIR | --mail-command CMD] [--mail-from MAILBOX] "
     "[--mail-interval SECONDS] [--mails-per-day N]",
     0, Args::kNone,
     "Serves the store over HTTP in the foreground: HKP (/pks/lookup, /pks/add),\n"
     "the JSON API (/vks/v1/...), the web pages where an address's owner asks\n"
     "for the message that publishes it or removes it, and the Web Key Directory;\n"
     "only verified user IDs are served. Logs a line per request on standard\n"
     "error (never a search term or token). Stops on SIGTERM or SIGINT once the\n"
     "requests in flight are answered (at most 5 s), with exit status 0.\n"
     "  --listen ADDR:PORT     accept on ADDR:PORT, [IPV6]:PORT for IPv6; may be\n"
     "                         repeated (default 127.0.0.1:11371; port 0: any free)\n"
     "  --threads N            answer on N threads, a store connection each\n"
     "                         (default: online cores)\n"
     "  --upload-threads N     read and check uploads on N threads of their own,\n"
     "                         their keys stored by one more (default: as many as\n"
     "                         --threads, at most 8)\n"
     "  --max-connections N    open connections at most; more wait to be accepted\n"
     "                         (default 4096; the open-file limit is raised to fit)\n"
     "  --max-body SIZE        refuse a request body larger than SIZE octets with\n"
     "                         413 (K, M, G; default 8M)\n"
     "  --base-url URL         the server's address as its clients reach it, in the\n"
     "                         messages' links (default: http:// and the first\n"
     "                         address listened on)\n"
     "  --trusted-proxy ADDR   a proxy (address or ADDR/BITS) whose X-Forwarded-For\n"
     "                         names the client; may be repeated (default: none, the\n"
     "                         header is ignored)\n"
     "  --upload-keys N        keys a client may upload a minute, 429 past it\n"
     "                         (default 1000; 0: no bound)\n"
     "  --upload-bytes SIZE    octets a client may upload a minute (default 64M;\n"
     "                         0: no bound)\n"
     "  --outbox DIR           write each message into the Maildir DIR (default:\n"
     "                         outbox beside an SQLite store's file; a store on\n"
     "                         PostgreSQL sends no mail without this or the next)\n"
     "  --mail-command CMD     send each message through /bin/sh -c CMD, on its\n"
     "                         standard input (\"sendmail -t -i\"), killed past 10 s\n"
     "  --mail-from MAILBOX    the messages' From (default: keyserver@ the base\n"
     "                         URL's host)\n"
     "  --mail-interval SECONDS  at least this long between two messages to one\n"
     "                         address (default 600)\n"
     "  --mails-per-day N      messages to one address a day at most (default 5)\n"
     "A client is an IPv4 address or an IPv6 /64; it may ask for 10 messages a\n"
     "minute. A request must arrive whole within 10 s, a kept-alive connection\n"
     "is closed after 5 s without one, and a header larger than 8 KiB gets 431.\n"},
};

// Shown by the general help alone. The exit statuses listed are produced by the commands' own
// code, so a command that returns a new status needs its line here changed too.
constexpr std::string_view kCommon =
    "\n"
    "Keeps OpenPGP public keys in a store: --store NAME, else $KEYSTORE_STORE,\n"
    "else sqlite:keystore.db. NAME is sqlite:PATH, a PostgreSQL connection URI\n"
    "(postgresql://..., which libpq's PGHOST, PGDATABASE, PGUSER, PGPASSFILE...\n"
    "complete), or the path of an SQLite file.\n"
    "\n"
    "  --store NAME             the store\n"
    "  --log-format plain|json  reports on standard error as they are, or one\n"
    "                           JSON line each (time, level, program, message)\n"
    "  --help                   print the help (of a command: keystore help COMMAND)\n"
    "  --version                print the version and exit\n"
    "\n"
    "A key or block that cannot be stored is reported on standard error as\n"
    "FILE: block B, key K: reason (or FILE: block B: reason).\n"
    "Exit status: 0 on success; 1 when a key or block was not stored, when get,\n"
    "find, remove, unpublish or unblock match nothing, or a token is unknown or\n"
    "used; 2 for a usage, file or store error; 130 or 143 when stopped by\n"
    "SIGINT or SIGTERM.\n";

constexpr std::string_view kPrefix = "keystore [--store NAME] ";

// Both labels are seven characters wide, so the commands line up under each other when several
// usage lines are printed; `first` picks the one that says "usage: ".
std::string usage_of(const CommandEntry& c, bool first) {
  return std::string(first ? "usage: " : "       ") + std::string(kPrefix) + std::string(c.usage) +
         "\n";
}

// text is empty only before the first entry is added, which gives that entry the label. help and
// --version have no entry in kCommands, so their lines are appended by hand.
std::string usage_lines() {
  std::string text;
  for (const CommandEntry& c : kCommands) text += usage_of(c, text.empty());
  text += "       keystore help [COMMAND]\n";
  text += "       keystore --version\n";
  return text;
}

// Leaves options empty, which makes main return the exit status without opening a store. The usage
// lines of all commands go along with the reason, not just those of the command at fault.
Parsed usage_error(const std::string& why) {
  return Parsed{std::nullopt, ingest::usage_error("keystore", usage_lines(), why)};
}

// Also leaves options empty: an answered request for help or the version ends the run just as an
// error does, with the status ingest::answer gives.
Parsed answered(std::string_view text) { return Parsed{std::nullopt, ingest::answer("keystore", text)}; }

// Null when no entry has exactly this name; abbreviations do not match, and neither does "help",
// which parse_options handles before it looks here. The pointer is into the constant table, so it
// stays valid for the whole run.
const CommandEntry* entry_of(std::string_view name) {
  for (const CommandEntry& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// help answers "help [COMMAND]": every usage line and what is common to
// all, or one command's usage and help alone.
Parsed help(const CommandEntry* command) {
  if (command) return answered(usage_of(*command, true) + "\n" + std::string(command->help));
  return answered(usage_lines() + std::string(kCommon));
}

// allowed_for names the subcommands that take `flag`: "get, find and stats".
std::string allowed_for(unsigned flag) {
  // Collected first because the separator depends on how many names there are.
  std::vector<std::string_view> names;
  for (const CommandEntry& c : kCommands) {
    if (c.takes & flag) names.push_back(c.name);
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with " and ", those between with a comma: kTrust gives "load and
    // add", while kBulk has one name and gives "load" with no separator.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

std::string store_url(std::string_view name) {
  if (name.starts_with("sqlite:")) return std::string(name);
  const size_t scheme_end = name.find("://");
  // A name that starts with "://" has no scheme and is a path; the test for > 0 also keeps front()
  // below from being called on an empty view.
  if (scheme_end != std::string_view::npos && scheme_end > 0) {
    const std::string_view scheme = name.substr(0, scheme_end);
    bool is_scheme = scheme.front() >= 'a' && scheme.front() <= 'z';
    for (const char c : scheme) {
      is_scheme = is_scheme && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                                c == '-' || c == '.');
    }
    if (is_scheme) return std::string(name);
  }
  return "sqlite:" + std::string(name);
}

// Returns at the first fault it meets, so one message is given per run. For the store, the
// built-in default gives way to the environment, and that to --store, simply because each is
// assigned later than the one before.
Parsed parse_options(int argc, char** argv) {
  Options options;
  options.store = std::string(storage::kDefaultStoreUrl);
  // A variable that is set but empty counts as unset and leaves the default in place.
  if (const char* named = std::getenv(std::string(kStoreVariable).c_str()); named && *named) {
    options.store = store_url(named);
  }
  // Only a default: --jobs may replace it during the scan, and main passes the result through
  // jobs_that_fit.
  options.jobs = ingest::online_cores();
  std::optional<std::string_view> command;
  // Which options were given, to check them against the subcommand.
  bool json = false, all = false, trust = false, asked_help = false, bulk = false;
  // Set by "--": what follows is taken as a command or argument even when it starts with a dash,
  // such as a file named "-x".
  bool only_args = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" is an argument, not an option, because load and add take it for standard input.
    // An empty string does not start with a dash either and counts as an argument.
    if (only_args || arg == "-" || !arg.starts_with("-")) {
      // The first word that is not an option is the command, wherever it stands, so "keystore
      // --json get ID" and "keystore get ID --json" mean the same.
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
    if (arg == "--help" || arg == "-h") {
      // Only noted here, because the command may still follow: "keystore --help load" prints the
      // help of load. A faulty option found in the rest of the scan is still reported first.
      asked_help = true;
      continue;
    }
    // Answered on the spot, so arguments after it are not looked at and no command is needed.
    if (arg == "--version") return answered(ingest::version_text("keystore"));
    if (arg == "--json") {
      // Set in two places: the local flag is for the check against the command after the scan, the
      // field is what main.cc reads when it prints. --all and --trust work the same way.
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
    // Three readers are asked in turn, and one that does not know the option leaves `taken` false
    // so that the next can try. They get the address of i so that they can step over a value given
    // as a separate argument. They accept their options under any command; whether the command
    // allows them is settled after the loop.
    if (const ingest::OptionRead read = ingest::read_option(argc, argv, &i, &options); read.taken) {
      if (!read.error.empty()) return usage_error(read.error);
      continue;
    }
    if (const ingest::OptionRead read = read_export_option(argc, argv, &i, &options.exporting);
        read.taken) {
      if (!read.error.empty()) return usage_error(read.error);
      continue;
    }
    if (const ingest::OptionRead read = read_serve_option(argc, argv, &i, &options.serving);
        read.taken) {
      if (!read.error.empty()) return usage_error(read.error);
      continue;
    }
    // keystore's own option that takes a value, as "--store NAME" or
    // "--store=NAME".
    std::string_view name = arg.substr(0, arg.find('='));
    // Without "=" find returns npos and substr keeps the whole argument, so "--bulk=auto" and
    // "--bulk auto" both give the name "--bulk".
    if (name == "--bulk") {
      std::optional<std::string_view> value = ingest::option_value(argc, argv, &i, name);
      // A missing value is an empty optional, which equals none of the three words and so ends in
      // the same usage error as a wrong one.
      if (value == "auto") {
        options.bulk = Bulk::kAuto;
      } else if (value == "always") {
        options.bulk = Bulk::kAlways;
      } else if (value == "never") {
        options.bulk = Bulk::kNever;
      } else {
        return usage_error("--bulk takes auto, always or never");
      }
      // options.bulk holds a mode whether or not the option was given, so its presence is recorded
      // apart for the checks below.
      bulk = true;
      continue;
    }
    // Everything but --store has been tried by now. The message quotes the argument whole,
    // including any "=value".
    if (name != "--store") return usage_error("unknown option " + std::string(arg));
    std::optional<std::string_view> value = ingest::option_value(argc, argv, &i, name);
    // An empty name is an error here, unlike an empty environment variable, since it was typed on
    // purpose and store_url would make a bare "sqlite:" of it.
    if (!value || value->empty()) return usage_error("--store needs a store");
    // When --store is repeated the last one counts.
    options.store = store_url(*value);
  }
  // Handled ahead of the table lookup, which would call it unknown. The word after it was
  // collected as an ordinary argument, so in "keystore help get" args holds "get".
  if (command == "help") {
    if (options.args.size() > 1) return usage_error("help takes at most one command");
    if (options.args.empty()) return help(nullptr);
    const CommandEntry* entry = entry_of(options.args.front());
    if (!entry) return usage_error("unknown command " + options.args.front());
    return help(entry);
  }
  // Null both when no command was given and when its name is unknown; the order of the next three
  // tests tells the cases apart.
  const CommandEntry* entry = command ? entry_of(*command) : nullptr;
  // Comes before both errors, so "keystore --help" needs no command, and with an unknown one it
  // prints the general help.
  if (asked_help) return help(entry);
  if (!command) return usage_error("no command given");
  if (!entry) return usage_error("unknown command " + std::string(*command));
  options.command = entry->command;

  const std::string who = std::string(*command);
  // Names the commands that do take the option: "keystore get --all ID" is answered with "--all is
  // for find, not get".
  auto refuse = [&](std::string_view flag, unsigned bit) {
    return usage_error(std::string(flag) + " is for " + allowed_for(bit) + ", not " + who);
  };
  if (json && !(entry->takes & kJson)) return refuse("--json", kJson);
  if (all && !(entry->takes & kAll)) return refuse("--all", kAll);
  if (trust && !(entry->takes & kTrust)) return refuse("--trust", kTrust);
  if (bulk && !(entry->takes & kBulk)) return refuse("--bulk", kBulk);
  // A load with --with-state is run by run_load_state, which is not handed the bulk mode, so the
  // option would have no effect there.
  if (bulk && options.exporting.with_state) return usage_error("--bulk is not for --with-state");
  // options.jobs already holds the number of cores by default, so only the separate flag shows
  // that --jobs was given.
  if (options.jobs_given && !(entry->takes & kReading)) return refuse("--jobs", kReading);
  if (options.max_key_size_given && !(entry->takes & kReading)) {
    return refuse("--max-key-size", kReading);
  }
  // An empty string means there is nothing to object to. The command's name is passed in because
  // these checks depend on it and not on the bits in takes.
  if (std::string misuse = export_misuse(options.exporting, who); !misuse.empty()) {
    return usage_error(misuse);
  }
  if (std::string misuse = serve_misuse(options.serving, who); !misuse.empty()) {
    return usage_error(misuse);
  }
  switch (entry->args) {
    case Args::kFiles:
      // With no file named, standard input is read; run_load and run_load_state thus find at least
      // one name in args.
      if (options.args.empty()) options.args.emplace_back("-");
      break;
    case Args::kNone:
      if (!options.args.empty()) return usage_error(who + " takes no argument");
      break;
    case Args::kOne:
      // main.cc takes the first argument and would put an empty string in place of a missing one,
      // so the count has to be enforced here, before the store is opened.
      if (options.args.size() != 1) return usage_error(who + " takes one argument");
      break;
  }
  // The status of 0 goes unused: main looks at it only when there are no options.
  return Parsed{std::move(options), 0};
}

}  // namespace keystore
