/*
 * Turns the command line into Options in one pass from left to right, or into an exit status when
 * the run ends here. File names are taken first, then keyconv's flags, then the options that
 * ingest::read_option knows, and last --output; what none of them takes is a usage error. The loop
 * index goes to the ingest helpers by pointer, so that they can step over a value given as its own
 * argument.
 */
#include "internal/cmd/keyconv/options.h"

#include <string>
#include <string_view>

namespace keyconv {
namespace {

constexpr std::string_view kUsage =
    "usage: keyconv [--jsonl] [--jobs N] [--max-key-size SIZE] [-o FILE] [--quiet]\n"
    "               [--log-format plain|json] [FILE...]\n"
    "       keyconv --version\n";

// Printed right after kUsage, hence the leading newline, which leaves a blank line between them.
// The defaults named here are plain text and must be changed along with the code that sets them.
constexpr std::string_view kHelp =
    "\n"
    "Reads OpenPGP keys from each FILE (standard input when there is none, or\n"
    "for -): ASCII-armored key blocks, one after another, or a binary packet\n"
    "stream. Writes the key server's record of every key read as JSON on\n"
    "standard output: by default one line holding the list of all records.\n"
    "\n"
    "  --jsonl              one record per line, written as each key is converted\n"
    "  --jobs N             read and verify keys on N threads (default: online cores)\n"
    "  --max-key-size SIZE  drop a key larger than SIZE octets (K, M, G: binary\n"
    "                       multiples; default 128M)\n"
    "  -o, --output FILE    write FILE, whole or not at all, in place of standard output\n"
    "  --quiet              no progress line on standard error\n"
    "  --log-format plain|json  reports on standard error as they are, or one\n"
    "                       JSON line each (time, level, program, message)\n"
    "  --help               print this help and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "A key that is dropped, or a block that cannot be read, is reported on\n"
    "standard error as FILE: block B, key K: reason (or FILE: block B: reason).\n"
    "Exit status: 0 when everything was read, 1 when a key or block was\n"
    "dropped or data was passed over, 2 for a usage, file or output error,\n"
    "130 or 143 when stopped by SIGINT or SIGTERM.\n";

Parsed usage_error(const std::string& why) {
  return Parsed{std::nullopt, ingest::usage_error("keyconv", kUsage, why)};
}

Parsed answered(std::string_view text) { return Parsed{std::nullopt, ingest::answer("keyconv", text)}; }

}  // namespace

Parsed parse_options(int argc, char** argv) {
  Options options;
  // Set before the loop, so that a --jobs value read there replaces it.
  options.jobs = ingest::online_cores();
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // This test comes before those for options, so that after "--" even "--jsonl" is a file name.
    // A lone "-" is one too, although it starts like an option.
    if (only_files || arg == "-" || !arg.starts_with("-")) {
      options.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") return answered(std::string(kUsage) + std::string(kHelp));
    if (arg == "--version") return answered(ingest::version_text("keyconv"));
    if (arg == "--jsonl") {
      options.jsonl = true;
      continue;
    }
    if (const ingest::OptionRead read = ingest::read_option(argc, argv, &i, &options); read.taken) {
      if (!read.error.empty()) return usage_error(read.error);
      continue;
    }
    // keyconv's own option that takes a value, as "--output FILE" or
    // "--output=FILE".
    std::string_view name = arg.substr(0, arg.find('='));
    // With no '=' in the argument, find gives npos and the name is the whole argument;
    // "--output=a.json" gives "--output". So "-oa.json" is an unknown option, not -o with a value.
    if (name != "--output" && name != "-o") {
      return usage_error("unknown option " + std::string(arg));
    }
    std::optional<std::string_view> value = ingest::option_value(argc, argv, &i, name);
    if (!value || value->empty()) return usage_error(std::string(name) + " needs a file name");
    options.output = std::string(*value);
  }
  if (options.files.empty()) options.files.emplace_back("-");
  return Parsed{std::move(options), 0};
}

}  // namespace keyconv
