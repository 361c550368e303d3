// Packet framing (RFC 9580, section 4.2): both header formats, partial body
// lengths joined as read, and the sorting of tags into what a key reader
// needs to see.
#include "internal/openpgp/packet_reader.h"

#include <algorithm>

namespace openpgp {
namespace {

// Cuts the input into packets and turns each into a value a key reader can use. A call to next
// loops over read_one, which frames one packet at the cursor, moves the cursor past it and hands
// the body to the parser its tag calls for. The framing functions keep no state of their own; the
// cursor and the buffer for joined pieces live in PacketReader. A body may be a view of that
// buffer, which the next packet with partial lengths overwrites, so it is parsed or copied before
// read_one returns.
enum class Framing { kSkip, kCritical, kSignature, kKey, kUserId, kOther };

Framing framing_of(uint8_t tag) {
  switch (tag) {
    case kTagSignature:
      return Framing::kSignature;
    case kTagSecretKey:
    case kTagPublicKey:
    case kTagSecretSubkey:
    case kTagPublicSubkey:
      return Framing::kKey;
    case kTagUserId:
      return Framing::kUserId;
    case 0:
    case 15:
    case 16:
    case 19:
      return Framing::kCritical;
    default:
      break;
  }
  // Must come before the range test below, which would also catch tags from 40 up: 60 is skipped,
  // 25 is critical, and 21 gets past both.
  if (is_passed_over_tag(tag)) return Framing::kSkip;
  if (tag >= 22) return Framing::kCritical;
  // User attributes, padding, and the packets of messages (1, 3, 4, 8, 9,
  // 11, 18, 20): read, then ignored inside a key.
  return Framing::kOther;
}

}  // namespace

Result<std::optional<Packet>> PacketReader::next() {
  if (unread_) {
    // Moving from an optional leaves it engaged, so without the reset the next call would return
    // the moved-from packet again.
    std::optional<Packet> p = std::move(unread_);
    unread_.reset();
    return p;
  }
  for (;;) {
    bool skipped = false;
    Result<std::optional<Packet>> r = read_one(&skipped);
    if (!r.ok() || !skipped) return r;
  }
}

// The first octet picks the form. 200 then 10 gives (200 - 192) * 256 + 10 + 192 = 2250; this form
// spans 192 to 8383. From 224 to 254 the low five bits are a power of two: 233 gives 1 << 9 = 512.
FrameStatus read_new_length(ByteReader& in, BodyLength* length) {
  uint8_t o1 = 0, o2 = 0;
  if (!in.u8(&o1)) return FrameStatus::kShort;
  if (o1 < 192) {
    *length = {BodyLength::Kind::kWhole, o1};
  } else if (o1 < 224) {
    if (!in.u8(&o2)) return FrameStatus::kShort;
    *length = {BodyLength::Kind::kWhole, (uint32_t{o1} - 192) * 256 + o2 + 192};
  } else if (o1 == 255) {
    uint32_t n = 0;
    if (!in.u32(&n)) return FrameStatus::kShort;
    *length = {BodyLength::Kind::kWhole, n};
  } else {
    *length = {BodyLength::Kind::kPartial, uint32_t{1} << (o1 & 0x1F)};
  }
  return FrameStatus::kPacket;
}

FrameStatus read_packet_header(ByteReader& in, uint8_t* tag, BodyLength* length) {
  uint8_t header = 0;
  if (!in.u8(&header)) return FrameStatus::kShort;
  if ((header & 0x80) == 0) return FrameStatus::kBadHeader;
  // 0xC2 is tag 2 in the new format; 0x88 is tag 2 in the legacy one, with length type 0 in its
  // low two bits.
  if (header & 0x40) {
    *tag = header & 0x3F;
    return read_new_length(in, length);
  }
  // Legacy format: the length's width is in the header octet.
  *tag = (header >> 2) & 0x0F;
  switch (header & 0x03) {
    case 0: {
      uint8_t v = 0;
      if (!in.u8(&v)) return FrameStatus::kShort;
      *length = {BodyLength::Kind::kWhole, v};
      break;
    }
    case 1: {
      uint16_t v = 0;
      if (!in.u16(&v)) return FrameStatus::kShort;
      *length = {BodyLength::Kind::kWhole, v};
      break;
    }
    case 2: {
      uint32_t v = 0;
      if (!in.u32(&v)) return FrameStatus::kShort;
      *length = {BodyLength::Kind::kWhole, v};
      break;
    }
    default:
      *length = {BodyLength::Kind::kToEnd, 0};
      break;
  }
  return FrameStatus::kPacket;
}

FrameStatus frame_packet(ByteSpan data, PacketFrame* out, Bytes* joined) {
  ByteReader in(data);
  PacketFrame f;
  BodyLength length;
  if (FrameStatus s = read_packet_header(in, &f.tag, &length); s != FrameStatus::kPacket) return s;
  if (length.kind == BodyLength::Kind::kToEnd) {
    f.to_end = true;
    length.octets = static_cast<uint32_t>(std::min<size_t>(in.remaining(), UINT32_MAX));
  }
  if (length.kind != BodyLength::Kind::kPartial) {
    if (!in.take(length.octets, &f.body)) return FrameStatus::kShort;
  } else {
    joined->clear();
    for (;;) {
      ByteSpan piece;
      if (!in.take(length.octets, &piece)) return FrameStatus::kShort;
      joined->insert(joined->end(), piece.begin(), piece.end());
      // The kind still describes the piece just appended, so the loop ends after the first piece
      // that is not partial, even an empty one.
      if (length.kind != BodyLength::Kind::kPartial) break;
      if (FrameStatus s = read_new_length(in, &length); s != FrameStatus::kPacket) return s;
    }
    f.body = *joined;
  }
  // Length octets between pieces count too: pieces of 512 and 100 join to 612 octets but take 1 +
  // 1 + 512 + 1 + 100 = 615.
  f.size = data.size() - in.remaining();
  *out = f;
  return FrameStatus::kPacket;
}

Result<std::optional<Packet>> PacketReader::read_one(bool* skipped) {
  if (in_.empty()) {
    if (fault_) return *fault_;
    return std::optional<Packet>();
  }
  PacketFrame frame;
  switch (frame_packet(in_.rest(), &frame, &joined_)) {
    // Stepping over the octet lets a further call to next make progress instead of meeting it
    // again.
    case FrameStatus::kBadHeader:
      (void)in_.skip(1);
      return Error::invalid_data("packet tag octet without its high bit");
    case FrameStatus::kShort:
      // A packet cut short ends the stream: what is left of it is not read
      // as further packets.
      in_ = ByteReader();
      return eof_error();
    case FrameStatus::kPacket:
      break;
  }
  if (frame.to_end && fault_) {
    // The packet runs to the end of the data, where the fault stands.
    in_ = ByteReader();
    return *fault_;
  }
  (void)in_.skip(frame.size);
  // The cursor is already past the packet, so a critical tag or a malformed body fails this call
  // only, and next can go on with the following packet.
  const uint8_t tag = frame.tag;
  const ByteSpan body = frame.body;

  switch (framing_of(tag)) {
    case Framing::kSkip:
      *skipped = true;
      return std::optional<Packet>();
    case Framing::kCritical:
      return Error::unknown_packet(tag);
    case Framing::kSignature: {
      Result<Signature> sig = parse_signature(body);
      if (sig.ok()) return std::optional<Packet>(std::move(sig).value());
      // An unsupported signature becomes a value, not a failure, so the caller can carry on and
      // still see the reason; other parse errors are returned as errors.
      if (sig.error().kind == ErrorKind::kUnsupported) {
        return std::optional<Packet>(UnsupportedPacket{tag, std::move(sig).error()});
      }
      return std::move(sig).error();
    }
    case Framing::kKey: {
      Result<PublicKey> key = parse_public_key(body);
      if (key.ok()) return std::optional<Packet>(KeyPacket{std::move(key).value(), tag});
      if (key.error().kind == ErrorKind::kUnsupported) {
        return std::optional<Packet>(UnsupportedPacket{tag, std::move(key).error()});
      }
      return std::move(key).error();
    }
    case Framing::kUserId:
      return std::optional<Packet>(UserId{Bytes(body.begin(), body.end())});
    case Framing::kOther:
      return std::optional<Packet>(OtherPacket{tag});
  }
  return Error::internal("unreachable packet framing");
}

}  // namespace openpgp
