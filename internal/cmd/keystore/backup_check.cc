/*
 * Carries out two commands by handing the work to the store and turning its outcome into messages
 * and an exit status. Messages go to standard error, so standard output gets nothing here but a
 * check's findings. A backup goes through open, copy and commit in that order, and a failure at
 * any of them ends it with status 2.
 */
#include "internal/cmd/keystore/backup_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/service/storage/io.h"
#include "internal/service/storage/output_file.h"

namespace keystore {
namespace {

// A failed write is ignored: there is nowhere left to report it, and the exit status still tells
// the outcome.
void report(const std::string& line) { (void)storage::write_all(STDERR_FILENO, line + "\n"); }

}  // namespace

int run_backup(const std::string& path, storage::Store& store, bool quiet) {
  int error = 0;
  std::unique_ptr<storage::OutputFile> file =
      storage::OutputFile::open(path, storage::OutputFile::Accept::kFileOnly, &error);
  if (!file) {
    report("keystore: backup: " + path + ": " +
           (error == ENOTSUP ? std::string("not a regular file (a backup is a database file)")
                             : std::strerror(error)));
    return 2;
  }
  if (openpgp::Status s = store.backup(file->temporary(), file->target()); !s) {
    file->abandon();
    report("keystore: backup: " + s.error().text);
    return 2;
  }
  // The success line must wait for this step, since until then the copy exists only under the
  // temporary name.
  if (const int e = file->commit(); e != 0) {
    file->abandon();
    report("keystore: backup: " + path + ": " + std::strerror(e));
    return 2;
  }
  if (!quiet) report("keystore: backed up to " + path + " (integrity check: ok)");
  return 0;
}

// hardware_concurrency may return 0 when the count is unknown; std::max then still asks for one
// thread.
int run_check(storage::Store& store, bool quiet) {
  // Reading the texts (every signature verified again) is what a check
  // spends its time on: on every core.
  openpgp::Result<std::vector<std::string>> findings =
      store.check(std::max(1u, std::thread::hardware_concurrency()));
  if (!findings) {
    report("keystore: check: " + findings.error().text);
    return 2;
  }
  std::string out;
  for (const std::string& line : *findings) out += line + "\n";
  // A failed write returns 2 even when there are findings, so status 1 means the list was written
  // out.
  if (const int e = storage::write_all(STDOUT_FILENO, out); e != 0) {
    report(std::string("keystore: standard output: ") + std::strerror(e));
    return 2;
  }
  if (!quiet) {
    report(findings->empty() ? std::string("keystore: check: no finding")
                             : "keystore: check: " + std::to_string(findings->size()) +
                                   (findings->size() == 1 ? " finding" : " findings"));
  }
  // `quiet` drops only the summary: two findings still print two lines and return 1.
  return findings->empty() ? 0 : 1;
}

}  // namespace keystore
