// keystore load and add: files of keys read as keyconv reads them, each key
// read and prepared on a worker thread, and stored in input order by one
// writing thread, a batch of keys per transaction.
//
// Before a key goes to a worker, checking threads ask the store, a batch of
// up to 1024 keys at a time, whether a stored key was last stored from the
// very same octets: such a key is neither read nor verified again, so that a
// re-load of an unchanged dump costs little more than reading it. The keys
// of an armored block stand or fall together, as keyconv's records do.
//
// The parts: jobs.h (a key's work), checking_sink.h (the checking threads),
// batch_writer.h (the writing thread), committer.h (the committing one).
#ifndef KEYSTORE_LOAD_H_
#define KEYSTORE_LOAD_H_

#include "internal/cmd/keystore/options.h"
#include "internal/service/store/store.h"

namespace keystore {

// run_load runs load or add over `options.args`, writing through `writer`
// and asking `checker` which inputs are stored (two connections: the
// checking threads ask while the writing thread writes; for a store on a
// server, they open more of their own). Returns the exit status. What is
// committed stays when the run is stopped or fails.
int run_load(const Options& options, storage::Store& writer, storage::Store& checker);

}  // namespace keystore

#endif  // KEYSTORE_LOAD_H_
