#include "internal/cmd/keyconv/split.h"

#include <algorithm>
#include <cstdint>

#include "internal/openpgp/packet.h"

namespace keyconv {
namespace {

using openpgp::ByteReader;
using openpgp::ByteSpan;

struct Frame {
  enum class Kind {
    kPacket,     // a whole packet, from its header to `end`
    kBadHeader,  // an octet without its high bit: the reader fails and goes on after it
    kCutShort,   // the packet runs past the end: the reader takes the rest
    kNeedMore,
  };
  Kind kind;
  size_t end = 0;
  uint8_t tag = 0;
  ByteSpan body;  // set for key packets only
};

bool is_primary_tag(uint8_t tag) {
  return tag == openpgp::kTagPublicKey || tag == openpgp::kTagSecretKey;
}

// passed_over tells the tags that the packet reader skips without a word.
bool passed_over(uint8_t tag) {
  return tag == openpgp::kTagMarker || tag == openpgp::kTagTrust || tag >= 40;
}

// frame_packet frames the packet that starts at data[pos] (pos < size).
// The body of a primary key packet is given, joined into `joined` when it
// came in partial lengths.
Frame frame_packet(ByteSpan data, size_t pos, bool at_end, openpgp::Bytes& joined) {
  ByteReader in(data.subspan(pos));
  uint8_t header = 0;
  (void)in.u8(&header);
  if ((header & 0x80) == 0) return {Frame::Kind::kBadHeader, pos + 1, 0, {}};

  uint8_t tag = 0;
  auto short_of_data = [&]() -> Frame {
    if (!at_end) return {Frame::Kind::kNeedMore, 0, tag, {}};
    return {Frame::Kind::kCutShort, data.size(), tag, {}};
  };

  ByteSpan body;
  if (header & 0x40) {
    tag = header & 0x3F;
    const bool keep = is_primary_tag(tag);
    bool first = true;
    for (;;) {
      uint8_t o1 = 0, o2 = 0;
      uint32_t length = 0;
      bool partial = false;
      if (!in.u8(&o1)) return short_of_data();
      if (o1 < 192) {
        length = o1;
      } else if (o1 < 224) {
        if (!in.u8(&o2)) return short_of_data();
        length = (uint32_t{o1} - 192) * 256 + o2 + 192;
      } else if (o1 == 255) {
        if (!in.u32(&length)) return short_of_data();
      } else {
        length = uint32_t{1} << (o1 & 0x1F);
        partial = true;
      }
      ByteSpan chunk;
      if (!in.take(length, &chunk)) return short_of_data();
      if (first && !partial) {
        body = chunk;
        break;
      }
      if (first && keep) joined.clear();
      first = false;
      if (keep) joined.insert(joined.end(), chunk.begin(), chunk.end());
      if (!partial) {
        body = joined;
        break;
      }
    }
  } else {
    tag = (header >> 2) & 0x0F;
    uint32_t length = 0;
    switch (header & 0x03) {
      case 0: {
        uint8_t v = 0;
        if (!in.u8(&v)) return short_of_data();
        length = v;
        break;
      }
      case 1: {
        uint16_t v = 0;
        if (!in.u16(&v)) return short_of_data();
        length = v;
        break;
      }
      case 2:
        if (!in.u32(&length)) return short_of_data();
        break;
      default:
        // Indeterminate: the packet runs to the end of the stream.
        if (!at_end) return {Frame::Kind::kNeedMore, 0, tag, {}};
        length = static_cast<uint32_t>(std::min<size_t>(in.remaining(), UINT32_MAX));
        break;
    }
    if (!in.take(length, &body)) return short_of_data();
  }
  return {Frame::Kind::kPacket, data.size() - in.remaining(), tag,
          is_primary_tag(tag) ? body : ByteSpan()};
}

// starts_key tells whether the reader ends a key before this packet: a
// primary key packet that parses, or one it cannot represent. One that is
// malformed is a failure inside the current key instead.
bool starts_key(const Frame& f) {
  if (!is_primary_tag(f.tag)) return false;
  openpgp::Result<openpgp::PublicKey> key = openpgp::parse_public_key(f.body);
  return key.ok() || key.error().kind == openpgp::ErrorKind::kUnsupported;
}

}  // namespace

Cut KeySplitter::next(ByteSpan data, bool at_end) {
  for (;;) {
    if (pos_ >= data.size()) {
      if (!at_end) return {Cut::Kind::kNeedMore};
      return {Cut::Kind::kEnd, data.size()};
    }
    Frame f = frame_packet(data, pos_, at_end, joined_);
    switch (f.kind) {
      case Frame::Kind::kNeedMore:
        return {Cut::Kind::kNeedMore};
      case Frame::Kind::kBadHeader:
      case Frame::Kind::kCutShort:
        holds_packets_ = true;
        pos_ = f.end;
        continue;
      case Frame::Kind::kPacket:
        break;
    }
    if (holds_packets_ && starts_key(f)) {
      const size_t cut = pos_;
      pos_ = f.end - cut;  // the new key's first packet is framed already
      return {Cut::Kind::kKey, cut};
    }
    if (!passed_over(f.tag)) holds_packets_ = true;
    pos_ = f.end;
  }
}

}  // namespace keyconv
