// The key-ring reader: from an armored block (or a bare packet stream) to the
// list of keys it holds, with their user IDs, subkeys and signatures.
//
// This is where the rules of which signatures count live: self-signatures are
// verified, the newest certification of a user ID and the newest binding of a
// subkey are chosen, a key that breaks the rules is dropped and the reader
// resumes at the next primary key. Certifications by other keys are kept, not
// verified. The clock is never consulted: expired keys read like any other.
#ifndef OPENPGP_KEYRING_H_
#define OPENPGP_KEYRING_H_

#include <optional>
#include <string_view>
#include <vector>

#include "internal/openpgp/packet.h"

namespace openpgp {

// Identity is one user ID of a key with the signatures that followed it.
// They are written back in the order read, revocations among the
// certifications, so the self-made ones are named by their index in
// `signatures` rather than held a second time.
struct Identity {
  Bytes name;                              // the user ID, octet for octet
  std::vector<Signature> signatures;       // in the order read, by any issuer
  std::optional<size_t> self_signature;    // the newest self-certification, if any
  std::vector<size_t> revocation_indices;  // the self-made certification revocations
};

struct Subkey {
  PublicKey key;
  std::vector<Signature> revocations;  // in the order read
  Signature binding;                   // the newest binding signature
};

// Entity is one key: a primary key and what belongs to it.
struct Entity {
  PublicKey primary;
  std::vector<Signature> revocations;        // key revocations, verified
  std::vector<Signature> direct_signatures;  // version 6 keys only
  // identities holds one entry per distinct user-ID text, in the order the
  // texts were first read; a later packet with the same text and its own
  // self-signature replaces the entry in place.
  std::vector<Identity> identities;
  std::vector<Subkey> subkeys;  // in the order read
};

// starts_key tells whether the reader ends a key before a packet of this tag
// whose body parsed as `parsed` says: a primary key packet that parses, or
// one that this layer cannot represent (an unknown version or algorithm). A
// primary key packet that is malformed is a failure inside the current key.
bool starts_key(uint8_t tag, const Status& parsed);

// check_key_block_type tells whether an armored block of this type holds
// keys. Fails with "openpgp: invalid argument: expected public or private key
// block, got: " and the type.
Status check_key_block_type(std::string_view type);

// read_key_ring reads the first armored block of `text`, which must be a
// public or private key block. On failure the text is the one the user sees,
// e.g. "openpgp: invalid argument: no armored data found".
Result<std::vector<Entity>> read_key_ring(ByteSpan text);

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

// read_key_ring_packets reads a bare packet stream by the same rules, in the
// stages of key_runs.h. `fault` stands where `packets` ends, as for an armor
// body that went bad.
Result<std::vector<Entity>> read_key_ring_packets(ByteSpan packets,
                                                  std::optional<Error> fault = std::nullopt);

}  // namespace openpgp

#endif  // OPENPGP_KEYRING_H_
