#include "internal/cmd/keyconv/jobs.h"

#include <new>

#include "internal/cmd/keyconv/block.h"

namespace keyconv {

void work(Job& job, const std::atomic<int>& stop) {
  auto* key = std::get_if<KeyJob>(&job);
  if (!key || key->given_up || stop.load(std::memory_order_relaxed) != 0) return;
  try {
    KeyReading reading = read_key(key->packets, std::move(key->fault));
    key->packets = {};
    if (reading.error) {
      key->error = std::move(reading.error);
      key->ends_read = reading.ends_read;
    } else {
      key->records = key_records(reading.keys);
    }
  } catch (const std::bad_alloc&) {
    key->packets = {};
    key->records = {};
    key->error.reset();
    key->out_of_memory = true;
  }
}

}  // namespace keyconv
