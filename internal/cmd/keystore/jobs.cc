#include "internal/cmd/keystore/jobs.h"

#include <new>

#include "internal/openpgp/store_reading.h"
#include "internal/service/ingest/process.h"

namespace keystore {

using ingest::stop_signal;

std::string place_text(const Place& place) { return ingest::place_text(kProgram, place); }

void work(Job& job, const storage::KeyPolicy& policy) {
  auto* key = std::get_if<StoreJob>(&job);
  if (!key || key->given_up || key->known || stop_signal.load(std::memory_order_relaxed) != 0) {
    return;
  }
  try {
    storage::PreparedPackets prepared =
        storage::prepare_packets(key->packets, std::move(key->fault), *key->digest, policy);
    key->packets = {};
    if (prepared.error) {
      key->error = std::move(prepared.error);
      key->ends_read = prepared.ends_read;
      return;
    }
    // The parsed keys are freed here, where they were made: freeing them on
    // the committing thread, against the arenas of every worker, cost more
    // than storing them. A merge reads the packet again.
    for (storage::PreparedKey& ready : prepared.keys) ready.key = openpgp::Entity{};
    key->prepared = std::move(prepared.keys);
  } catch (const std::bad_alloc&) {
    ingest::mark_out_of_memory(*key);
    key->prepared = {};
  }
}

}  // namespace keystore
