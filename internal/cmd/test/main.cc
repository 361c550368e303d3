// The storage service's test command: reads the key block built into it,
// converts every key into the service's key record and writes the records as
// one JSON line on standard output.
//
// It reads no argument, environment variable, standard input or file. A block
// that cannot be read ends the run with "panic: " and the reader's failure
// text on standard error and exit status 2; the converter ends the run itself
// when a key cannot be armored or serialised.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/keyring.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/json.h"

namespace {

// Made with GnuPG; tests/data/builtin/ holds the commands and the fingerprint.
[[maybe_unused]] constexpr std::string_view testKeyBlock = R"(@BUILTIN@)";

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;  // nothing more can be said about a failing write
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// run_test_command is the whole run over `block`; it returns the exit status.
int run_test_command(std::string_view block) {
  // A private copy of the block, as a stream over mutable memory would need.
  std::vector<uint8_t> buf(block.begin(), block.end());

  auto keys = openpgp::read_key_ring(buf);
  if (!keys) {
    write_all(STDERR_FILENO, "panic: " + keys.error().text + "\n");
    return 2;
  }
  storage::PGPkeyList str_keys = storage::ConverterPgpToService(*keys);
  std::string j = storage::to_json(str_keys);
  j.push_back('\n');
  write_all(STDOUT_FILENO, j);
  return 0;
}

#ifndef TEST_COMMAND_EMBEDDED
int main() { return run_test_command(testKeyBlock); }
#endif
