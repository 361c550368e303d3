// A key as the key-ring reader delivers it: the primary key with its user
// IDs, subkeys and signatures, holding only what the reading rules kept.
// The types are plain values; the rules that fill them are the reader's
// (key_reader.h), and what is written from them the serialiser's.
#ifndef OPENPGP_ENTITY_H_
#define OPENPGP_ENTITY_H_

#include <cstddef>
#include <optional>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/key.h"
#include "internal/openpgp/signature.h"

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
  // revoker_revocations are key revocations by other keys, unchecked: the
  // reader holds neither the revoker's key nor, perhaps, the designation
  // (the stored copy of the key may hold it). Only the store's reading
  // fills it (store_reading.h), and the store checks them.
  std::vector<Signature> revoker_revocations;
  // direct_signatures: a version 6 key's, and a version 4 key's verified
  // ones where the reading keeps them (key_reader.h, ReadingRules).
  std::vector<Signature> direct_signatures;
  // identities holds one entry per distinct user-ID text, in the order the
  // texts were first read; a later packet with the same text and its own
  // self-signature replaces the entry in place.
  std::vector<Identity> identities;
  std::vector<Subkey> subkeys;  // in the order read
};

}  // namespace openpgp

#endif  // OPENPGP_ENTITY_H_
