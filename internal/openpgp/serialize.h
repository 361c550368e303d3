// The packet serialiser (RFC 9580, section 4.2): packets, signature bodies
// and a key's public part, written into a ByteWriter or a Writer (sink.h).
//
// Every packet is written with an OpenPGP-format header and the shortest
// length form; partial lengths and the legacy format are never written. Key
// bodies, hashed subpacket areas and signature values go out exactly as they
// were read; the unhashed area is rebuilt with the shortest subpacket
// lengths. No secret material is ever written: a key holds none. Reading
// packets is the packet reader's (packet_reader.h).
#ifndef OPENPGP_SERIALIZE_H_
#define OPENPGP_SERIALIZE_H_

#include "internal/openpgp/keyring.h"
#include "internal/openpgp/sink.h"

namespace openpgp {

// append_packet_length appends the shortest packet body length form of
// `length`: one, two or five octets.
void append_packet_length(ByteWriter& out, size_t length);

// append_subpacket_length appends the shortest subpacket length form of
// `length`, which counts the type octet: one, two or five octets.
void append_subpacket_length(ByteWriter& out, size_t length);

// append_packet appends a whole packet: the tag octet, the length, the body.
void append_packet(ByteWriter& out, uint8_t tag, ByteSpan body);

// append_signature_body appends the body of a signature packet as it is
// written. Fails with kInvalidData when the unhashed area does not hold
// well-formed subpackets, which a signature that was read always does; then
// nothing is appended.
Status append_signature_body(ByteWriter& out, const Signature& sig);

// append_signature_packet appends a whole signature packet, header and the
// body that append_signature_body writes; it fails as that does, and then
// appends nothing.
Status append_signature_packet(ByteWriter& out, const Signature& sig);

// signature_body gives the body of a signature packet as it is written.
// Fails with kInvalidData when the unhashed area does not hold well-formed
// subpackets, which a signature that was read always does.
Result<Bytes> signature_body(const Signature& sig);

// public_size_bound gives an upper bound of the octets serialize_public
// writes for `key`, near the exact count, for making room beforehand.
size_t public_size_bound(const Entity& key);

// serialize_public writes the public part of `key` into `out`: the primary
// key, key revocations, direct-key signatures, each user ID with its
// signatures, each subkey with its revocations and its binding. Whole packets
// are gathered and go to `out` in one write each time they pass 64 KiB, and
// the rest in one write at the end, so a key of common size is one write.
// Returns the first failure of `out`, after which nothing more is written.
Status serialize_public(const Entity& key, Writer& out);

}  // namespace openpgp

#endif  // OPENPGP_SERIALIZE_H_
