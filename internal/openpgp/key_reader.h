// The reader of keys: from a packet stream to the keys it holds, with their
// user IDs, subkeys and signatures.
//
// This is where the rules of which signatures count live: self-signatures are
// verified, the newest certification of a user ID and the newest binding of a
// subkey are chosen, a key that breaks the rules is dropped and the reader
// resumes at the next primary key. Certifications by other keys are kept, not
// verified. The clock is never consulted: expired keys read like any other.
// It reads one stream in one pass; key_runs.h cuts a stream into the keys it
// holds, so that each is read on its own, and keyring.h is the whole reading
// of a block.
#ifndef OPENPGP_KEY_READER_H_
#define OPENPGP_KEY_READER_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/entity.h"
#include "internal/openpgp/error.h"

namespace openpgp {

// starts_key tells whether the reader ends a key before a packet of this tag
// whose body parsed as `parsed` says: a primary key packet that parses, or
// one that this layer cannot represent (an unknown version or algorithm). A
// primary key packet that is malformed is a failure inside the current key.
bool starts_key(uint8_t tag, const Status& parsed);

// KeyRingOutcome is the whole outcome of reading a packet stream: the keys
// read, the failure of the last key dropped, and the failure that ended the
// read, if one did (the keys are then not kept).
struct KeyRingOutcome {
  std::vector<Entity> keys;
  std::optional<Error> last_dropped;
  std::optional<Error> ended;
};

// read_key_ring_outcome reads a bare packet stream and tells all three, so
// that a reader of one key's packets at a time can compose the outcome of a
// whole stream: a failure that ends the read is told apart from a key's
// failure even where both are of a kind that drops a key. `fault` stands
// where `packets` ends, as for an armor body that went bad.
KeyRingOutcome read_key_ring_outcome(ByteSpan packets, std::optional<Error> fault = std::nullopt);

}  // namespace openpgp

#endif  // OPENPGP_KEY_READER_H_
