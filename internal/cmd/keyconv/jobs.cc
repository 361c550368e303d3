/*
 * Does the work of one key: work reads the packets of a KeyJob, then key_records turns the keys
 * found into JSON text kept in the same job. Jobs of other kinds pass through untouched.
 */
#include "internal/cmd/keyconv/jobs.h"

#include <new>

#include "internal/service/storage/converter.h"
#include "internal/service/storage/json.h"

namespace keyconv {
namespace {

// key_records converts `keys` and gives the JSON text of each record, one
// object each, without a line end.
std::vector<std::string> key_records(const std::vector<openpgp::Entity>& keys) {
  std::vector<std::string> records;
  storage::PGPkeyList converted = storage::ConverterPgpToService(keys);
  // A conversion that gives no list leaves the key with no records; that is not marked as an
  // error.
  if (!converted) return records;
  records.reserve(converted->size());
  for (const storage::PGPkey& key : *converted) {
    std::string& text = records.emplace_back();
    storage::append_json_key(text, key);
  }
  return records;
}

}  // namespace

std::string place_text(const Place& place) { return ingest::place_text("keyconv", place); }

void work(Job& job, const std::atomic<int>& stop) {
  auto* key = std::get_if<KeyJob>(&job);
  // A relaxed load is enough, since the flag only decides whether to skip work and guards no other
  // data.
  if (!key || key->given_up || stop.load(std::memory_order_relaxed) != 0) return;
  try {
    std::vector<openpgp::Entity> keys = ingest::read_item(*key);
    if (!key->error) key->records = key_records(keys);
  } catch (const std::bad_alloc&) {
    ingest::mark_out_of_memory(*key);
    key->records = {};
  }
}

}  // namespace keyconv
