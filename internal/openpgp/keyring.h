// The key-ring reader: from an armored block (or a bare packet stream) to the
// list of keys it holds. It is the key reader's rules (key_reader.h) applied
// in the stages of key_runs.h, behind the armor and the block type.
#ifndef OPENPGP_KEYRING_H_
#define OPENPGP_KEYRING_H_

#include <optional>
#include <string_view>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/entity.h"
#include "internal/openpgp/error.h"

namespace openpgp {

// check_key_block_type tells whether an armored block of this type holds
// keys. Fails with "openpgp: invalid argument: expected public or private key
// block, got: " and the type.
Status check_key_block_type(std::string_view type);

// read_key_ring reads the first armored block of `text`, which must be a
// public or private key block. On failure the text is the one the user sees,
// e.g. "openpgp: invalid argument: no armored data found".
Result<std::vector<Entity>> read_key_ring(ByteSpan text);

// read_key_ring_packets reads a bare packet stream by the same rules, in the
// stages of key_runs.h. `fault` stands where `packets` ends, as for an armor
// body that went bad.
Result<std::vector<Entity>> read_key_ring_packets(ByteSpan packets,
                                                  std::optional<Error> fault = std::nullopt);

}  // namespace openpgp

#endif  // OPENPGP_KEYRING_H_
