// keystore backup and keystore check: a copy of a store that is in use,
// and what is wrong with a store.
#ifndef KEYSTORE_BACKUP_CHECK_H_
#define KEYSTORE_BACKUP_CHECK_H_

#include <string>

#include "internal/service/store/store.h"

namespace keystore {

// run_backup copies `store` into `path`, by storage::OutputFile's rule for
// a file made whole: a temporary file beside the target takes the copy,
// which must pass SQLite's integrity check, and is then renamed over it.
// Refused: standard output, a device, FIFO or socket, a directory, the
// store's own file, a database with its log beside it; and a store on
// PostgreSQL, with a text that names pg_dump. Returns the exit status: 0,
// or 2 with the reason reported (the target is then as it was).
int run_backup(const std::string& path, storage::Store& store, bool quiet);

// run_check prints each finding of Store::check, which reads the stored
// texts on as many threads as there are online cores, on standard output,
// one a line. Returns the exit status: 0 for none, 1 for any, 2 when the store
// cannot be asked.
int run_check(storage::Store& store, bool quiet);

}  // namespace keystore

#endif  // KEYSTORE_BACKUP_CHECK_H_
