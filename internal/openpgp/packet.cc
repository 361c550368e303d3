// Packet framing (RFC 9580, section 4.2): both header formats, partial body
// lengths joined as read, and the sorting of tags into what a key reader
// needs to see.
#include "internal/openpgp/packet.h"

namespace openpgp {
namespace {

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
    case kTagMarker:
    case kTagTrust:
      return Framing::kSkip;
    case 0:
    case 15:
    case 16:
    case 19:
      return Framing::kCritical;
    default:
      break;
  }
  if (tag >= 40) return Framing::kSkip;  // unknown, and not critical
  if (tag >= 22) return Framing::kCritical;
  // User attributes, padding, and the packets of messages (1, 3, 4, 8, 9,
  // 11, 18, 20): read, then ignored inside a key.
  return Framing::kOther;
}

}  // namespace

Result<std::optional<Packet>> PacketReader::next() {
  if (unread_) {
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

Result<std::optional<Packet>> PacketReader::read_one(bool* skipped) {
  uint8_t header;
  if (!in_.u8(&header)) {
    if (fault_) return *fault_;
    return std::optional<Packet>();
  }
  if ((header & 0x80) == 0) return Error::invalid_data("packet tag octet without its high bit");

  // A packet cut short ends the stream: what is left of it is not read as
  // further packets.
  auto cut_short = [this]() -> Result<std::optional<Packet>> {
    in_ = ByteReader();
    return eof_error();
  };

  uint8_t tag;
  ByteSpan body;
  if (header & 0x40) {
    // OpenPGP format: one-, two- or five-octet lengths, or partial lengths.
    tag = header & 0x3F;
    bool first = true;
    for (;;) {
      uint8_t o1, o2;
      uint32_t length;
      bool partial = false;
      if (!in_.u8(&o1)) return cut_short();
      if (o1 < 192) {
        length = o1;
      } else if (o1 < 224) {
        if (!in_.u8(&o2)) return cut_short();
        length = (uint32_t{o1} - 192) * 256 + o2 + 192;
      } else if (o1 == 255) {
        if (!in_.u32(&length)) return cut_short();
      } else {
        length = uint32_t{1} << (o1 & 0x1F);
        partial = true;
      }
      ByteSpan chunk;
      if (!in_.take(length, &chunk)) return cut_short();
      if (first && !partial) {
        body = chunk;
        break;
      }
      if (first) joined_.clear();
      first = false;
      joined_.insert(joined_.end(), chunk.begin(), chunk.end());
      if (!partial) {
        body = joined_;
        break;
      }
    }
  } else {
    // Legacy format: the length width is in the header octet.
    tag = (header >> 2) & 0x0F;
    uint32_t length = 0;
    switch (header & 0x03) {
      case 0: {
        uint8_t v;
        if (!in_.u8(&v)) return cut_short();
        length = v;
        break;
      }
      case 1: {
        uint16_t v;
        if (!in_.u16(&v)) return cut_short();
        length = v;
        break;
      }
      case 2:
        if (!in_.u32(&length)) return cut_short();
        break;
      default:
        // Indeterminate: the packet runs to the end of the stream, where a
        // fault, if there is one, is met.
        if (fault_) return *fault_;
        length = static_cast<uint32_t>(std::min<size_t>(in_.remaining(), UINT32_MAX));
        break;
    }
    if (!in_.take(length, &body)) return cut_short();
  }

  switch (framing_of(tag)) {
    case Framing::kSkip:
      *skipped = true;
      return std::optional<Packet>();
    case Framing::kCritical:
      return Error::unknown_packet(tag);
    case Framing::kSignature: {
      Result<Signature> sig = parse_signature(body);
      if (sig.ok()) return std::optional<Packet>(std::move(sig).value());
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
