// The units of keyconv's work, as the reader makes them and the output takes
// them, in input order.
#ifndef KEYCONV_JOBS_H_
#define KEYCONV_JOBS_H_

#include <atomic>
#include <string>
#include <variant>
#include <vector>

#include "internal/service/ingest/jobs.h"

namespace keyconv {

using ingest::BlockEnd;
using ingest::Note;
using ingest::Place;

// place_text is how reports begin for a place: "keyconv: FILE: block B".
std::string place_text(const Place& place);

// KeyJob is one key: its packets, read and converted on a worker.
struct KeyJob : ingest::KeyItem {
  // What the work gave, unless the key was dropped: the key's records.
  std::vector<std::string> records;
};

using Job = std::variant<KeyJob, BlockEnd, Note>;

// work reads and converts a key; nothing for the other jobs, or once `stop`
// is set. Running out of memory is the key's outcome, not the run's.
void work(Job& job, const std::atomic<int>& stop);

}  // namespace keyconv

#endif  // KEYCONV_JOBS_H_
