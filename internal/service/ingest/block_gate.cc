/*
 * Words the report line for a key that BlockGate drops, in binary streams and armored blocks
 * alike.
 */
#include "internal/service/ingest/block_gate.h"

namespace ingest {

std::string dropped_key_text(std::string_view program, const KeyItem& item, size_t key) {
  std::string line = place_text(program, *item.place) + ", key " + std::to_string(key) + ": ";
  // Tested first, so running out of memory hides any error the item also carries.
  if (item.out_of_memory) {
    line += "out of memory for this key; passed over";
  } else if (item.error) {
    line += item.error->text;
  }
  return line;
}

}  // namespace ingest
