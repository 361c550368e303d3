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
    if (storage::holds_secret_key_packets(key->packets)) {
      key->packets = {};
      key->error = openpgp::Error{openpgp::ErrorKind::kInvalidData,
                                  "holds secret key material; nothing of this key is stored"};
      return;
    }
    // The store reads by its own rules (openpgp/store_reading.h).
    openpgp::KeyRunReading reading = openpgp::read_key_run_for_store(
        key->packets, std::move(key->fault), storage::reading_time(policy));
    key->packets = {};
    if (reading.error) {
      key->error = std::move(reading.error);
      key->ends_read = reading.ends_read;
      return;
    }
    std::vector<openpgp::Entity> keys = std::move(reading.keys);
    for (openpgp::Entity& entity : keys) {
      openpgp::Result<storage::PreparedKey> prepared =
          storage::prepare_key(std::move(entity), *key->digest, policy);
      if (!prepared) {
        key->prepared.clear();
        key->error = prepared.error();
        return;
      }
      // The parsed key is freed here, where it was made: freeing it on the
      // committing thread, against the arenas of every worker, cost more
      // than storing it. A merge reads the packet again.
      prepared->key = openpgp::Entity{};
      key->prepared.push_back(std::move(*prepared));
    }
  } catch (const std::bad_alloc&) {
    ingest::mark_out_of_memory(*key);
    key->prepared = {};
  }
}

}  // namespace keystore
