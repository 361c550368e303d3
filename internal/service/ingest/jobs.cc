/*
 * Gives key jobs their shared steps: how a report names a key's place, how its packets are read,
 * and the outcome when memory runs out.
 */
#include "internal/service/ingest/jobs.h"

#include <utility>

#include "internal/openpgp/key_runs.h"

namespace ingest {

std::string place_text(std::string_view program, const Place& place) {
  std::string text(program);
  text += ": " + *place.file + ": block " + std::to_string(place.block);
  return text;
}

std::vector<openpgp::Entity> read_item(KeyItem& item) {
  openpgp::KeyRunReading reading = openpgp::read_key_run(item.packets, std::move(item.fault));
  item.packets = {};
  if (reading.error) {
    item.error = std::move(reading.error);
    item.ends_read = reading.ends_read;
  }
  return std::move(reading.keys);
}

void mark_out_of_memory(KeyItem& item) {
  item.packets = {};
  // A failure noted earlier is dropped, so lack of memory stays the only reason.
  item.error.reset();
  item.out_of_memory = true;
}

}  // namespace ingest
