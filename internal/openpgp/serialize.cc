#include "internal/openpgp/serialize.h"

#include <algorithm>
#include <cassert>

#include "internal/openpgp/packet.h"

namespace openpgp {

namespace {

// Packet and subpacket lengths share their forms (RFC 9580, sections 4.2.1
// and 5.2.3.7): one octet below 192, two octets from 192, five octets (0xFF
// and four) from the end of the two-octet range, which is shorter for
// packets, whose first octets 224 to 254 mark partial lengths.
constexpr size_t kPacketTwoOctetEnd = 8384;
constexpr size_t kSubpacketTwoOctetEnd = 16320;

size_t length_size(size_t length, size_t two_octet_end) {
  return length < 192 ? 1 : length < two_octet_end ? 2 : 5;
}

void append_length(ByteWriter& out, size_t length, size_t two_octet_end) {
  switch (length_size(length, two_octet_end)) {
    case 1:
      out.u8(static_cast<uint8_t>(length));
      break;
    case 2:
      out.u8(static_cast<uint8_t>(((length - 192) >> 8) + 192));
      out.u8(static_cast<uint8_t>((length - 192) & 0xFF));
      break;
    default:
      out.u8(0xFF);
      out.u32(static_cast<uint32_t>(length));
      break;
  }
}

}  // namespace

void append_packet_length(ByteWriter& out, size_t length) {
  append_length(out, length, kPacketTwoOctetEnd);
}

void append_subpacket_length(ByteWriter& out, size_t length) {
  append_length(out, length, kSubpacketTwoOctetEnd);
}

void append_packet(ByteWriter& out, uint8_t tag, ByteSpan body) {
  out.u8(static_cast<uint8_t>(0xC0 | tag));
  append_packet_length(out, body.size());
  out.bytes(body);
}

namespace {

// rebuilt_area_size gives the size of the unhashed area as it is written:
// every subpacket with the shortest form of its length.
Result<size_t> rebuilt_area_size(const Signature& sig) {
  size_t size = 0;
  SubpacketReader subpackets(sig.unhashed_area);
  for (;;) {
    SubpacketView sub;
    Result<bool> more = subpackets.next(&sub);
    if (!more) return std::move(more).error();
    if (!*more) return size;
    const size_t length = sub.contents.size() + 1;
    size += length_size(length, kSubpacketTwoOctetEnd) + length;
  }
}

// body_size gives the length of the signature body that write_body writes
// with an unhashed area of `area_size` octets.
size_t body_size(const Signature& sig, size_t area_size) {
  const size_t version_fields = sig.version == 6 ? 4 + 1 + sig.salt.size() : 2;
  return sig.hashed_part.size() + version_fields + area_size + sig.hash_tag.size() +
         sig.values.size();
}

// write_body appends the body of `sig`, whose rebuilt unhashed area has
// `area_size` octets; rebuilt_area_size has met its subpackets already.
void write_body(ByteWriter& out, const Signature& sig, size_t area_size) {
  out.bytes(sig.hashed_part);
  if (sig.version == 6) {
    out.u32(static_cast<uint32_t>(area_size));
  } else {
    out.u16(static_cast<uint16_t>(area_size));
  }
  SubpacketReader subpackets(sig.unhashed_area);
  for (;;) {
    SubpacketView sub;
    Result<bool> more = subpackets.next(&sub);
    if (!more || !*more) break;  // a fault was met by the first pass already
    append_subpacket_length(out, sub.contents.size() + 1);
    out.u8(static_cast<uint8_t>(sub.type | (sub.critical ? 0x80 : 0)));
    out.bytes(sub.contents);
  }
  out.bytes(sig.hash_tag);
  if (sig.version == 6) {
    out.u8(static_cast<uint8_t>(sig.salt.size()));
    out.bytes(sig.salt);
  }
  out.bytes(sig.values);
}

}  // namespace

Status append_signature_body(ByteWriter& out, const Signature& sig) {
  // The area's length goes before it, so the area is measured first; both
  // passes meet the same subpackets, and only the first can fail.
  Result<size_t> area_size = rebuilt_area_size(sig);
  if (!area_size) return std::move(area_size).error();
  write_body(out, sig, *area_size);
  return Status::success();
}

Status append_signature_packet(ByteWriter& out, const Signature& sig) {
  Result<size_t> area_size = rebuilt_area_size(sig);
  if (!area_size) return std::move(area_size).error();
  out.u8(static_cast<uint8_t>(0xC0 | kTagSignature));
  append_packet_length(out, body_size(sig, *area_size));
  const size_t body_start = out.size();
  write_body(out, sig, *area_size);
  assert(out.size() - body_start == body_size(sig, *area_size));
  (void)body_start;
  return Status::success();
}

Result<Bytes> signature_body(const Signature& sig) {
  ByteWriter body;
  if (Status s = append_signature_body(body, sig); !s) return std::move(s).error();
  return body.take();
}

namespace {

// The longest header: the tag octet and a five-octet length.
constexpr size_t kMaxHeader = 6;

// signature_size_bound bounds a signature packet, header included: the
// rebuilt unhashed area is never longer than the one read, which may have
// used longer length forms.
size_t signature_size_bound(const Signature& sig) {
  return kMaxHeader + body_size(sig, sig.unhashed_area.size());
}

// PacketSink gathers whole packets and writes them in few, large writes: an
// armor encoder spends about as much on starting and ending a write as on
// the characters of a small packet. A write goes out once the gathered
// packets pass kBatchSize, so a key of huge packets still holds about one
// packet at a time, and `flush` writes the rest. A thread's sinks reuse one
// buffer, one key after another, unless a huge packet grew it.
class PacketSink {
 public:
  explicit PacketSink(Writer& out) : out_(out), packets_(std::move(spare_packets)) {
    packets_.clear();
  }
  PacketSink(const PacketSink&) = delete;
  PacketSink& operator=(const PacketSink&) = delete;
  ~PacketSink() {
    if (packets_.capacity() <= 2 * kBatchSize) spare_packets = std::move(packets_);
  }

  // reserve makes room for `size` octets of packets, as far as one batch goes.
  void reserve(size_t size) { packets_.reserve(std::min(size, kBatchSize)); }

  Status packet(uint8_t tag, ByteSpan body) {
    append_packet(packets_, tag, body);
    return flush_when_full();
  }

  Status signature(const Signature& sig) {
    if (Status s = append_signature_packet(packets_, sig); !s) return s;
    return flush_when_full();
  }

  Status flush() {
    if (packets_.size() == 0) return Status::success();
    Status s = out_.write(packets_.data());
    packets_.clear();
    return s;
  }

 private:
  static constexpr size_t kBatchSize = size_t{1} << 16;
  static thread_local ByteWriter spare_packets;

  Status flush_when_full() { return packets_.size() >= kBatchSize ? flush() : Status::success(); }

  Writer& out_;
  ByteWriter packets_;
};

thread_local ByteWriter PacketSink::spare_packets;

}  // namespace

size_t public_size_bound(const Entity& key) {
  size_t size = kMaxHeader + key.primary.body.size();
  for (const Signature& sig : key.revocations) size += signature_size_bound(sig);
  for (const Signature& sig : key.revoker_revocations) size += signature_size_bound(sig);
  for (const Signature& sig : key.direct_signatures) size += signature_size_bound(sig);
  for (const Identity& id : key.identities) {
    size += kMaxHeader + id.name.size();
    for (const Signature& sig : id.signatures) size += signature_size_bound(sig);
  }
  for (const Subkey& sub : key.subkeys) {
    size += kMaxHeader + sub.key.body.size() + signature_size_bound(sub.binding);
    for (const Signature& sig : sub.revocations) size += signature_size_bound(sig);
  }
  return size;
}

Status serialize_public(const Entity& key, Writer& out) {
  PacketSink sink(out);
  sink.reserve(public_size_bound(key));
  if (Status s = sink.packet(kTagPublicKey, key.primary.body); !s) return s;
  for (const Signature& sig : key.revocations) {
    if (Status s = sink.signature(sig); !s) return s;
  }
  for (const Signature& sig : key.revoker_revocations) {
    if (Status s = sink.signature(sig); !s) return s;
  }
  for (const Signature& sig : key.direct_signatures) {
    if (Status s = sink.signature(sig); !s) return s;
  }
  for (const Identity& id : key.identities) {
    if (Status s = sink.packet(kTagUserId, id.name); !s) return s;
    for (const Signature& sig : id.signatures) {
      if (Status s = sink.signature(sig); !s) return s;
    }
  }
  for (const Subkey& sub : key.subkeys) {
    if (Status s = sink.packet(kTagPublicSubkey, sub.key.body); !s) return s;
    for (const Signature& sig : sub.revocations) {
      if (Status s = sink.signature(sig); !s) return s;
    }
    if (Status s = sink.signature(sub.binding); !s) return s;
  }
  return sink.flush();
}

}  // namespace openpgp
