/*
 * Carries out three operator commands, each as one store call whose result becomes an exit status.
 * A store error goes through failed, a call that changed nothing is a warning with status 1, and a
 * success is reported through print, so a failed write to standard output still ends in status 2.
 */
#include "internal/cmd/keystore/operator.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "internal/service/storage/hex.h"
#include "internal/service/storage/io.h"
#include "internal/service/storage/logger.h"

namespace keystore {
namespace {

using storage::LogLevel;
using storage::report;

int failed(const openpgp::Error& error) {
  report("keystore: " + error.text, LogLevel::kError);
  return 2;
}

// By the time a change is reported it has already been made, so a write error also says `done`:
// the status is 2 though the store did change.
int print(const std::string& text, std::string_view done) {
  if (int error = storage::write_all(STDOUT_FILENO, text); error != 0) {
    report(std::string("keystore: standard output: ") + std::strerror(error) + "; " +
               std::string(done),
           LogLevel::kError);
    return 2;
  }
  return 0;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// For example 1700000000 gives 2023-11-14T22:13:20Z; a time that gmtime_r or strftime cannot
// render is given as its plain number.
std::string utc(int64_t t) {
  const std::time_t at = static_cast<std::time_t>(t);
  std::tm tm{};
  char text[32];
  if (!gmtime_r(&at, &tm) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return std::to_string(t);
  }
  return text;
}

}  // namespace

int run_unpublish(storage::Store& store, const std::string& address) {
  openpgp::Result<size_t> withdrawn = store.withdraw_address(address, now());
  if (!withdrawn) return failed(withdrawn.error());
  if (*withdrawn == 0) {
    report("keystore: no key has " + address + " published; it stays unpublished",
           LogLevel::kWarning);
    return 1;
  }
  return print("unpublished " + address + " (" + std::to_string(*withdrawn) + " user IDs)\n",
               "the address was unpublished");
}

int run_unblock(storage::Store& store, const std::string& fingerprint) {
  std::optional<openpgp::Bytes> handle = storage::parse_key_handle(fingerprint);
  // Text that does not parse as a handle is passed on unchanged, so that the store reports the
  // fault.
  const std::string named = handle ? storage::fingerprint_text(*handle) : fingerprint;
  openpgp::Result<bool> unblocked = store.unblock(named);
  if (!unblocked) return failed(unblocked.error());
  if (!*unblocked) {
    report("keystore: " + named + " is not blocked", LogLevel::kWarning);
    return 1;
  }
  return print("unblocked " + named + "\n", "the fingerprint was unblocked");
}

int run_blocked(storage::Store& store) {
  openpgp::Result<std::vector<storage::BlockedFingerprint>> blocked = store.blocked();
  if (!blocked) return failed(blocked.error());
  // An empty list prints nothing and still gives status 0.
  std::string out;
  for (const storage::BlockedFingerprint& b : *blocked) {
    out += b.fingerprint + " " + utc(b.since) + " " + b.reason + "\n";
  }
  return print(out, "");
}

}  // namespace keystore
