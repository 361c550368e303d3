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

// ReadingRules are the few rules in which another reading may differ from
// the reader's own, which are the defaults. Only the store's reading
// (store_reading.h) sets them; that header says why each differs.
struct ReadingRules {
  // keep_v4_direct_signatures keeps a version 4 key's direct-key
  // self-signatures that verify (version 6 keys keep theirs anyway); one that
  // does not verify is passed over.
  bool keep_v4_direct_signatures = false;
  // revocations_by_packet passes over a key revocation that does not verify
  // rather than dropping the key; one that names another issuer than the
  // key goes to Entity::revoker_revocations, unchecked, for its designation
  // may be in another copy of the key (store_reading.h checks it).
  bool revocations_by_packet = false;
  // revocation_only_keys reads a version 4 key without user IDs when it
  // holds a key revocation (its own or another key's) or a direct-key
  // self-signature: a revocation certificate, or a designation, to merge.
  bool revocation_only_keys = false;
  // not_after passes over every signature created after it, as if absent; a
  // subkey then left without a binding is left out, not the key's fault.
  std::optional<uint32_t> not_after;
};

// read_key_ring_outcome reads a bare packet stream and tells all three, so
// that a reader of one key's packets at a time can compose the outcome of a
// whole stream: a failure that ends the read is told apart from a key's
// failure even where both are of a kind that drops a key. `fault` stands
// where `packets` ends, as for an armor body that went bad.
KeyRingOutcome read_key_ring_outcome(ByteSpan packets, std::optional<Error> fault = std::nullopt,
                                     const ReadingRules& rules = {});

}  // namespace openpgp

#endif  // OPENPGP_KEY_READER_H_
