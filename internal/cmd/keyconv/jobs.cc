#include "internal/cmd/keyconv/jobs.h"

#include <new>

#include "internal/openpgp/key_runs.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/json.h"

namespace keyconv {
namespace {

// key_records converts `keys` and gives the JSON text of each record, one
// object each, without a line end.
std::vector<std::string> key_records(const std::vector<openpgp::Entity>& keys) {
  std::vector<std::string> records;
  storage::PGPkeyList converted = storage::ConverterPgpToService(keys);
  if (!converted) return records;
  records.reserve(converted->size());
  for (const storage::PGPkey& key : *converted) {
    std::string& text = records.emplace_back();
    storage::append_json_key(text, key);
  }
  return records;
}

}  // namespace

std::string place_text(const Place& place) {
  return "keyconv: " + place.file + ": block " + std::to_string(place.block);
}

void work(Job& job, const std::atomic<int>& stop) {
  auto* key = std::get_if<KeyJob>(&job);
  if (!key || key->given_up || stop.load(std::memory_order_relaxed) != 0) return;
  try {
    openpgp::KeyRunReading reading = openpgp::read_key_run(key->packets, std::move(key->fault));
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
