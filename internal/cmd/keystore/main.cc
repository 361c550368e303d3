// keystore: the storage service's key store on the command line.
//
// load and add store the keys of files (as keyconv reads them) in the store
// named by --store; get and find print stored keys, verify marks a user ID
// verified by its token, remove removes and blocks a key, stats counts what
// is stored; unpublish, unblock and blocked are the operator's side of
// address verification (operator.h).
// Reports go to standard error, each beginning with "keystore: ".
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/cmd/keystore/backup_check.h"
#include "internal/cmd/keystore/export.h"
#include "internal/cmd/keystore/load.h"
#include "internal/cmd/keystore/operator.h"
#include "internal/cmd/keystore/options.h"
#include "internal/cmd/keystore/serve.h"
#include "internal/service/ingest/process.h"
#include "internal/openpgp/key.h"
#include "internal/service/storage/hex.h"
#include "internal/service/storage/io.h"
#include "internal/service/storage/json.h"
#include "internal/service/storage/logger.h"
#include "internal/service/store/store.h"

namespace keystore {
namespace {

using storage::LogLevel;

using storage::report;

// print writes `text` to standard output; exit status 0, or 2 when the
// write fails. `done` says what the store did all the same, so that a
// failed report of a change is not taken for a failed change.
int print(const std::string& text, std::string_view done = {}) {
  if (int error = storage::write_all(STDOUT_FILENO, text); error != 0) {
    std::string line = std::string("keystore: standard output: ") + std::strerror(error);
    if (!done.empty()) line.append("; ").append(done);
    report(line, LogLevel::kError);
    return 2;
  }
  return 0;
}

// store_error reports a failed operation: a bad argument and a failing
// store alike end the run with exit status 2.
int store_error(const openpgp::Error& error) {
  report("keystore: " + error.text, LogLevel::kError);
  return 2;
}

// print_keys prints keys as their armored text, one after another, or with
// --json as their records, one line each; exit status 1 when there is none.
int print_keys(const std::vector<storage::PGPkey>& keys, bool json, const std::string& none) {
  if (keys.empty()) {
    report("keystore: " + none, LogLevel::kWarning);
    return 1;
  }
  std::string out;
  for (const storage::PGPkey& key : keys) {
    if (json) {
      storage::append_json_key(out, key);
    } else {
      out += key.Packet;
      if (!out.ends_with('\n')) out.push_back('\n');
    }
    if (json) out.push_back('\n');
  }
  return print(out);
}

// handle_text is `arg` as the store reads a fingerprint or key ID: the
// digits of one given in groups as gpg prints it, or `arg` itself, whose
// fault the store then names.
std::string handle_text(const std::string& arg) {
  std::optional<openpgp::Bytes> handle = storage::parse_key_handle(arg);
  return handle ? storage::fingerprint_text(*handle) : arg;
}

// remove_key removes the one key that `arg` names as get finds it: by its
// primary fingerprint, or by a key ID that is its primary key's. A key ID
// of several stored keys is refused as ambiguous, and so is the
// fingerprint or key ID of a subkey, which names the key it belongs to
// rather than removing it: a subkey can be bound to anyone's key. Exit
// status 1 when no key has it, 2 when refused.
int remove_key(storage::Store& store, const std::string& arg) {
  const std::string handle = handle_text(arg);
  openpgp::Result<std::vector<storage::PGPkey>> found = store.get(handle);
  if (!found) return store_error(found.error());
  if (found->empty()) {
    report("keystore: no key " + arg, LogLevel::kWarning);
    return 1;
  }
  std::vector<const storage::PGPkey*> primaries;
  std::string named;
  for (const storage::PGPkey& key : *found) {
    const std::optional<openpgp::Bytes> fingerprint = storage::parse_hex(key.Fingerprint);
    const bool primary =
        key.Fingerprint == handle ||
        (fingerprint &&
         storage::fingerprint_text(openpgp::key_id_of_fingerprint(*fingerprint)) == handle);
    if (primary) primaries.push_back(&key);
    named += (named.empty() ? "" : ", ") + key.Fingerprint;
  }
  if (primaries.size() > 1) {
    report("keystore: " + arg + " names " + std::to_string(primaries.size()) + " keys (" + named +
           "); nothing removed: name one by its fingerprint",
           LogLevel::kError);
    return 2;
  }
  if (primaries.empty()) {
    report("keystore: " + arg + " is a subkey of " + named +
           "; nothing removed: name the key by its primary fingerprint",
           LogLevel::kError);
    return 2;
  }
  const std::string fingerprint = primaries.front()->Fingerprint;
  // Removed and blocked in one transaction: the next load of the same dump
  // does not bring it back.
  openpgp::Result<bool> removed =
      store.block(fingerprint, "", static_cast<int64_t>(std::time(nullptr)));
  if (!removed) return store_error(removed.error());
  if (!*removed) {
    report("keystore: no key " + arg, LogLevel::kWarning);
    return 1;
  }
  return print("removed " + fingerprint + "\n", "the key was removed");
}

using Opened = openpgp::Result<std::unique_ptr<storage::Store>>;

// Twice is what open_twice gives: the store opened on this thread and on
// one of its own side by side, or one after the other when no thread can
// be started. A connection to a server takes about 10 ms to open, and a
// load needs two before it starts (its writer's, and the one that asks
// which keys are known), which made a sixth of a re-load's time on
// PostgreSQL. Running out of memory on either thread reaches the caller as
// std::bad_alloc, once both are done.
struct Twice {
  Opened first = openpgp::Error::internal("not opened");
  Opened second = openpgp::Error::internal("not opened");
};

Twice open_twice(const Options& options, const storage::KeyPolicy& policy) {
  Twice opened;
  bool out_of_memory = false;
  std::thread opener;
  try {
    opener = std::thread([&] {
      try {
        opened.second = storage::Store::open(options.store, policy);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
    });
  } catch (const std::system_error&) {
  }
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{opener};
  opened.first = storage::Store::open(options.store, policy);
  if (opener.joinable()) {
    opener.join();
  } else {
    opened.second = storage::Store::open(options.store, policy);
  }
  if (out_of_memory) throw std::bad_alloc();
  return opened;
}

int run(const Options& options) {
  storage::KeyPolicy policy;
  policy.trust = options.trust;
  // The server opens the store on each of its threads.
  if (options.command == Command::kServe) return run_serve(options.serving, options.store, policy);
  const bool loading = (options.command == Command::kLoad || options.command == Command::kAdd) &&
                       !options.exporting.with_state;
  Twice opened;
  if (loading) {
    opened = open_twice(options, policy);
  } else {
    // Lookups open the store read-only: they never create one, and never
    // write, nor wait for a writer.
    const bool reading = options.command == Command::kGet || options.command == Command::kFind ||
                         options.command == Command::kStats || options.command == Command::kBlocked;
    opened.first = storage::Store::open(
        options.store, policy, reading ? storage::Access::kReadOnly : storage::Access::kReadWrite);
  }
  Opened& store = opened.first;
  Opened& checker = opened.second;
  if (!store) return store_error(store.error());
  const std::string arg = options.args.empty() ? std::string() : options.args.front();

  switch (options.command) {
    case Command::kExport:
      return run_export(options.exporting, **store, options.quiet);
    case Command::kBackup:
      return run_backup(arg, **store, options.quiet);
    case Command::kCheck:
      return run_check(**store, options.quiet);
    case Command::kLoad:
    case Command::kAdd: {
      if (options.exporting.with_state) return run_load_state(options.args, **store, options.quiet);
      if (!checker) return store_error(checker.error());
      return run_load(options, **store, **checker);
    }
    case Command::kGet: {
      openpgp::Result<std::vector<storage::PGPkey>> keys = (*store)->get(handle_text(arg));
      if (!keys) return store_error(keys.error());
      return print_keys(*keys, options.json, "no key " + arg);
    }
    case Command::kFind: {
      openpgp::Result<std::vector<storage::PGPkey>> keys =
          (*store)->find(arg, options.all ? storage::Match::kAll : storage::Match::kVerified);
      if (!keys) return store_error(keys.error());
      return print_keys(
          *keys, options.json,
          options.all ? "no key for " + arg : "no key with a verified user ID for " + arg);
    }
    case Command::kVerify: {
      openpgp::Result<storage::VerifyResult> result = (*store)->verify(arg);
      if (!result) return store_error(result.error());
      switch (*result) {
        case storage::VerifyResult::kVerified:
          return print("verified\n", "the user ID is verified");
        case storage::VerifyResult::kAlreadyVerified:
          report("keystore: token already used; nothing changed", LogLevel::kWarning);
          return 1;
        case storage::VerifyResult::kUnknown:
          report("keystore: unknown token; nothing changed", LogLevel::kWarning);
          return 1;
      }
      return 2;
    }
    case Command::kRemove:
      return remove_key(**store, arg);
    case Command::kUnpublish:
      return run_unpublish(**store, arg);
    case Command::kUnblock:
      return run_unblock(**store, arg);
    case Command::kBlocked:
      return run_blocked(**store);
    case Command::kServe:
      return 2;  // run_serve above
    case Command::kStats: {
      openpgp::Result<storage::StoreStats> stats = (*store)->stats();
      if (!stats) return store_error(stats.error());
      const std::string keys = std::to_string(stats->keys);
      const std::string uids = std::to_string(stats->uids);
      const std::string verified = std::to_string(stats->verified_uids);
      if (options.json) {
        return print("{\"keys\":" + keys + ",\"uids\":" + uids + ",\"verified_uids\":" + verified +
                     "}\n");
      }
      return print(keys + " keys, " + uids + " user IDs, " + verified + " verified\n");
    }
  }
  return 2;
}

}  // namespace
}  // namespace keystore

int main(int argc, char** argv) {
  // A write past a file-size limit is then a failed write, reported as one.
  signal(SIGXFSZ, SIG_IGN);
  keystore::Parsed parsed = keystore::parse_options(argc, argv);
  if (!parsed.options) return parsed.exit_status;
  storage::set_log_format(parsed.options->log_format);
  ingest::catch_stop_signals();
  // Under an address-space cap a load runs on the threads that fit in it
  // beside the store's caches (SQLite's: up to 64 MiB on each of the two
  // connections a load opens).
  constexpr size_t kStoreCaches = size_t{128} << 20;
  parsed.options->jobs = ingest::jobs_that_fit(parsed.options->jobs, kStoreCaches);
  ingest::limit_arenas(parsed.options->jobs);
  try {
    return keystore::run(*parsed.options);
  } catch (const std::bad_alloc&) {
    storage::report("keystore: out of memory", storage::LogLevel::kError);
    return 2;
  }
}
