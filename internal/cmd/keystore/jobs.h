// The units of a load's work, as the checking threads make them of the
// reader's and the writing thread takes them, in input order: keys to read
// and prepare for the store, and runs of keys stored before from the same
// octets, which need nothing but counting.
#ifndef KEYSTORE_JOBS_H_
#define KEYSTORE_JOBS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/service/ingest/jobs.h"
#include "internal/service/store/stored_key.h"

namespace keystore {

using ingest::BlockEnd;
using ingest::Note;
using ingest::Place;

inline constexpr std::string_view kProgram = "keystore";

// kIdleInterval is how often a pool with nothing to hand on calls its idle
// step: the progress line, and a batch that is due.
inline constexpr std::chrono::milliseconds kIdleInterval{50};

// place_text is how reports begin for a place: "keystore: FILE: block B".
std::string place_text(const Place& place);

// StoreJob is one key: its packets, read and prepared on a worker.
struct StoreJob : ingest::KeyItem {
  // The packets' digest (KeyItem::digest, which the reader makes for
  // every key it keeps) is what the store knows the key's input by.
  bool known = false;  // stored from these very octets: not read again
  std::vector<storage::PreparedKey> prepared;
};

// KnownKeys stands for keys that need nothing but counting: whole armored
// blocks whose every key was stored from the same octets, and such keys of
// a binary stream. So a re-load of an unchanged dump hands on a job per
// batch rather than per key.
struct KnownKeys {
  uint64_t keys = 0;
  uint64_t read_to = 0;  // the last one's KeyItem::read_to
};

using Job = std::variant<StoreJob, BlockEnd, Note, KnownKeys>;

// work reads a key and prepares it for the store by `policy`; nothing for
// the other jobs, for a known key, or once the run is stopped. A key that
// holds secret key material is refused whole. Running out of memory is the
// key's outcome, not the run's.
void work(Job& job, const storage::KeyPolicy& policy);

}  // namespace keystore

#endif  // KEYSTORE_JOBS_H_
