/*
 * Turns a parsed key back into binary packets. serialize_public walks the key in packet order and
 * hands each packet to the sink; signature_body rebuilds the signatures, re-encoding only their
 * unhashed area. The first failure ends the walk, and packets already written stay in the sink.
 */
#include "internal/openpgp/write.h"

namespace openpgp {

void append_packet_length(ByteWriter& out, size_t length) {
  if (length < 192) {
    out.u8(static_cast<uint8_t>(length));
  } else if (length < 8384) {
    // Taking off 192 starts this form where one octet ends: 1000 leaves 808, or 0x328, written as
    // 195 and 40. The largest, 8383, gives 223 and 255.
    out.u8(static_cast<uint8_t>(((length - 192) >> 8) + 192));
    out.u8(static_cast<uint8_t>((length - 192) & 0xFF));
  } else {
    out.u8(0xFF);
    out.u32(static_cast<uint32_t>(length));
  }
}

void append_subpacket_length(ByteWriter& out, size_t length) {
  if (length < 192) {
    out.u8(static_cast<uint8_t>(length));
  } else if (length < 16320) {
    // Here the first octet may run up to 254, so two octets reach 16319; 255 is left to mark the
    // five-octet form.
    out.u8(static_cast<uint8_t>(((length - 192) >> 8) + 192));
    out.u8(static_cast<uint8_t>((length - 192) & 0xFF));
  } else {
    out.u8(0xFF);
    out.u32(static_cast<uint32_t>(length));
  }
}

void append_packet(ByteWriter& out, uint8_t tag, ByteSpan body) {
  out.u8(static_cast<uint8_t>(0xC0 | tag));
  append_packet_length(out, body.size());
  out.bytes(body);
}

Result<Bytes> signature_body(const Signature& sig) {
  // The area is built apart because its octet count, known only at the end, must precede it.
  ByteWriter area;
  SubpacketReader subpackets(sig.unhashed_area);
  for (;;) {
    SubpacketView sub;
    Result<bool> more = subpackets.next(&sub);
    if (!more) return std::move(more).error();
    if (!*more) break;
    // The length counts the type octet too, hence the extra one.
    append_subpacket_length(area, sub.contents.size() + 1);
    area.u8(static_cast<uint8_t>(sub.type | (sub.critical ? 0x80 : 0)));
    area.bytes(sub.contents);
  }
  ByteWriter body;
  body.bytes(sig.hashed_part);
  if (sig.version == 6) {
    body.u32(static_cast<uint32_t>(area.size()));
  } else {
    body.u16(static_cast<uint16_t>(area.size()));
  }
  body.bytes(area.data());
  body.bytes(sig.hash_tag);
  if (sig.version == 6) {
    body.u8(static_cast<uint8_t>(sig.salt.size()));
    body.bytes(sig.salt);
  }
  body.bytes(sig.values);
  return body.take();
}

namespace {

Status write_packet(Writer& out, uint8_t tag, ByteSpan body) {
  ByteWriter packet;
  append_packet(packet, tag, body);
  return out.write(packet.data());
}

Status write_signature(Writer& out, const Signature& sig) {
  Result<Bytes> body = signature_body(sig);
  if (!body) return std::move(body).error();
  return write_packet(out, kTagSignature, *body);
}

}  // namespace

Status serialize_public(const Entity& key, Writer& out) {
  // A signature belongs to the key or user ID it follows, so this order carries meaning.
  if (Status s = write_packet(out, kTagPublicKey, key.primary.body); !s) return s;
  for (const Signature& sig : key.revocations) {
    if (Status s = write_signature(out, sig); !s) return s;
  }
  for (const Signature& sig : key.direct_signatures) {
    if (Status s = write_signature(out, sig); !s) return s;
  }
  for (const Identity& id : key.identities) {
    if (Status s = write_packet(out, kTagUserId, id.name); !s) return s;
    for (const Signature& sig : id.signatures) {
      if (Status s = write_signature(out, sig); !s) return s;
    }
  }
  for (const Subkey& sub : key.subkeys) {
    if (Status s = write_packet(out, kTagPublicSubkey, sub.key.body); !s) return s;
    for (const Signature& sig : sub.revocations) {
      if (Status s = write_signature(out, sig); !s) return s;
    }
    if (Status s = write_signature(out, sub.binding); !s) return s;
  }
  return Status::success();
}

}  // namespace openpgp
