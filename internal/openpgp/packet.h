// OpenPGP packets (RFC 9580, section 5) as this layer holds them: the packet
// tags, and Packet, what a packet stream yields one at a time.
//
// A packet is a key (key.h), a user ID, a signature (signature.h), a packet
// that a key holds no part of (user attributes, padding, the packets of
// messages), or one this layer cannot represent. Cutting a stream into
// packets is the packet reader's (packet_reader.h); grouping them into keys
// is the key-ring reader's (keyring.h).
#ifndef OPENPGP_PACKET_H_
#define OPENPGP_PACKET_H_

#include <cstdint>
#include <variant>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/key.h"
#include "internal/openpgp/signature.h"

namespace openpgp {

// Packet tags (RFC 9580, section 5).
enum Tag : uint8_t {
  kTagSignature = 2,
  kTagSecretKey = 5,
  kTagPublicKey = 6,
  kTagSecretSubkey = 7,
  kTagMarker = 10,
  kTagTrust = 12,
  kTagUserId = 13,
  kTagPublicSubkey = 14,
  kTagUserAttribute = 17,
  kTagPadding = 21,
};

// is_primary_key_tag tells the tags of primary key packets, public or secret,
// and is_subkey_tag those of subkey packets.
inline bool is_primary_key_tag(uint8_t tag) { return tag == kTagPublicKey || tag == kTagSecretKey; }
inline bool is_subkey_tag(uint8_t tag) {
  return tag == kTagPublicSubkey || tag == kTagSecretSubkey;
}

// is_passed_over_tag tells the tags that the packet reader skips without a
// word: marker and trust packets, and the unknown tags that are not critical
// (40 and above).
inline bool is_passed_over_tag(uint8_t tag) {
  return tag == kTagMarker || tag == kTagTrust || tag >= 40;
}

// UserId is a user ID packet: its text, octet for octet.
struct UserId {
  Bytes id;
};

// KeyPacket is a key packet as it came: the key, and which tag framed it.
struct KeyPacket {
  PublicKey key;
  uint8_t tag = 0;
  bool is_primary() const { return is_primary_key_tag(tag); }
};

// OtherPacket is a packet that is read and then ignored in a key: user
// attributes, padding, and packets of messages.
struct OtherPacket {
  uint8_t tag = 0;
};

// UnsupportedPacket is a packet this layer cannot represent: a key of an
// unknown version or algorithm, a signature it cannot check.
struct UnsupportedPacket {
  uint8_t tag = 0;
  Error error;
};

using Packet = std::variant<KeyPacket, UserId, Signature, OtherPacket, UnsupportedPacket>;

}  // namespace openpgp

#endif  // OPENPGP_PACKET_H_
