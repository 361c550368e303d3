// keystore export, and load --with-state: moving keys out of a store and
// into another. An export is one committed state of the store (one read
// transaction throughout, while loads and uploads go on), read a page of
// keys at a time and written as it is read, so that it takes bounded memory
// whatever the store holds:
// - armored (the default): one armored block per key, one after another,
//   as keyconv and keystore load read them;
// - binary (--binary): the keys' packets back to back, a dump's shape;
// - --published: only keys with a verified user ID, each with only its
//   verified user IDs, as find shows them;
// - --with-state: a line per key with its verification states (state.h),
//   which load --with-state restores;
// - -o FILE (storage::OutputFile's rule), or --split N DIR: files of N keys
//   each (keys-0000.asc, .pgp or .jsonl, ...) and metadata.json, which
//   gives the format, the count of keys and each file's count and SHA-256.
#ifndef KEYSTORE_EXPORT_H_
#define KEYSTORE_EXPORT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/ingest/options.h"
#include "internal/service/store/store.h"

namespace keystore {

// ExportOptions are export's options, and load's --with-state.
struct ExportOptions {
  bool binary = false;
  bool armor = false;
  bool published = false;
  bool with_state = false;
  std::optional<std::string> output;  // -o FILE
  size_t split = 0;                   // --split N DIR: N, 0 when not given
  std::string split_dir;
  std::string first_given;  // the first of these options on the command line
};

// read_export_option reads argv[*i] into `options` when it is one of
// export's options, moving *i past its values. A missing or bad value is a
// usage error, whose text it gives.
ingest::OptionRead read_export_option(int argc, char** argv, int* i, ExportOptions* options);

// export_misuse gives the usage error of export's options given to
// `command` (empty when they fit it): --with-state is for export and load,
// the rest for export, and some exclude each other.
std::string export_misuse(const ExportOptions& options, std::string_view command);

// run_export writes every key of `store` as `options` say; a line on
// standard error says how many unless `quiet`. Returns the exit status: 0,
// or 2 when the store or the output fails (a file is then left as it was;
// files of --split already complete stay, and the report says so).
int run_export(const ExportOptions& options, storage::Store& store, bool quiet);

// run_load_state stores the keys of the state files `files` ("-": standard
// input) with their verification states: each line's text is read again
// by the reading rules, and its user IDs take the line's states and token
// digests. A key the store holds already is merged, and its stored user
// IDs keep their own states. A key holding revocations by designated
// revokers is stored after all the others (it waits in a temporary file),
// for its revocations are kept only once its revokers' keys are stored.
// Returns the exit status: 0, 1 when a line or key was not stored (each
// reported), 2 for a file, the temporary file or the store that fails.
int run_load_state(const std::vector<std::string>& files, storage::Store& store, bool quiet);

}  // namespace keystore

#endif  // KEYSTORE_EXPORT_H_
