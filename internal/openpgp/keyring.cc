/*
 * Decodes armor, checks the block type, then passes the body on with its fault, so damage there
 * does not by itself end the read here.
 */
#include "internal/openpgp/keyring.h"

#include <string>
#include <utility>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/key_runs.h"

namespace openpgp {

Result<std::vector<Entity>> read_key_ring_packets(ByteSpan data, std::optional<Error> fault) {
  KeyRingReading reading = read_key_ring_runs(data, std::move(fault));
  if (reading.failure) return std::move(*reading.failure);
  // Dropped keys matter only when none was kept: the last one's error is returned. With neither,
  // the result is an empty list.
  if (reading.keys.empty() && !reading.dropped.empty()) {
    return std::move(reading.dropped.back().error);
  }
  return std::move(reading.keys);
}

Status check_key_block_type(std::string_view type) {
  if (type == "PGP PUBLIC KEY BLOCK" || type == "PGP PRIVATE KEY BLOCK") return Status::success();
  std::string detail = "expected public or private key block, got: ";
  detail += type;
  return Error::invalid_argument(detail);
}

Result<std::vector<Entity>> read_key_ring(ByteSpan text) {
  Result<ArmorBlock> block = decode_armor(text);
  if (!block) return std::move(block).error();
  // Checked before the body's fault is looked at, so a wrong type is the error reported.
  if (Status s = check_key_block_type(block->type); !s) return std::move(s).error();
  return read_key_ring_packets(block->body, std::move(block->body_fault));
}

}  // namespace openpgp
