#include "internal/cmd/keyconv/split.h"

#include <algorithm>
#include <cstdint>

#include "internal/openpgp/packet.h"

namespace keyconv {
namespace {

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

// frame_at frames the packet that starts at data[pos] (pos < size) as the
// packet reader does. A packet that goes on past the data seen so far needs
// more data, unless the data is complete; then it is cut short, and the
// reader takes the rest of the stream with it.
Frame frame_at(ByteSpan data, size_t pos, bool at_end, openpgp::Bytes& joined) {
  openpgp::PacketFrame f;
  switch (openpgp::frame_packet(data.subspan(pos), &f, &joined)) {
    case openpgp::FrameStatus::kBadHeader:
      return {Frame::Kind::kBadHeader, pos + 1, 0, {}};
    case openpgp::FrameStatus::kShort:
      if (!at_end) return {Frame::Kind::kNeedMore, 0, 0, {}};
      return {Frame::Kind::kCutShort, data.size(), 0, {}};
    case openpgp::FrameStatus::kPacket:
      break;
  }
  if (f.to_end && !at_end) return {Frame::Kind::kNeedMore, 0, f.tag, {}};
  return {Frame::Kind::kPacket, pos + f.size, f.tag, is_primary_tag(f.tag) ? f.body : ByteSpan()};
}

// starts_key tells whether the reader ends a key before this packet: a
// primary key packet that parses, or one it cannot represent. One that is
// malformed is a failure inside the current key instead.
bool starts_key(const Frame& f) {
  if (!is_primary_tag(f.tag)) return false;
  openpgp::Status key = openpgp::check_public_key(f.body);
  return key.ok() || key.error().kind == openpgp::ErrorKind::kUnsupported;
}

}  // namespace

Cut KeySplitter::next(ByteSpan data, bool at_end) {
  for (;;) {
    if (pos_ >= data.size()) {
      if (!at_end) return {Cut::Kind::kNeedMore};
      return {Cut::Kind::kEnd, data.size()};
    }
    Frame f = frame_at(data, pos_, at_end, joined_);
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
