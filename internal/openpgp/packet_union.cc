/*
 * Splits packet streams into views of their packets, then merges streams of one primary key into a
 * single stream without repeats. frame_stream runs first, and its result goes to add once per
 * stream; packets then writes out what was gathered. Components, signatures and lookup keys are
 * all views, so the streams and their FramedStreams must stay alive until packets has run.
 */
#include "internal/openpgp/packet_union.h"

#include <string>
#include <utility>

#include "internal/openpgp/packet.h"
#include "internal/openpgp/packet_reader.h"
#include "internal/openpgp/serialize.h"

namespace openpgp {
namespace {

bool same_octets(ByteSpan a, ByteSpan b) { return as_chars(a) == as_chars(b); }

}  // namespace

Result<FramedStream> frame_stream(ByteSpan stream, std::string_view what) {
  FramedStream framed;
  size_t offset = 0;
  Bytes joined;
  while (offset < stream.size()) {
    PacketFrame frame;
    const ByteSpan rest = stream.subspan(offset);
    switch (frame_packet(rest, &frame, &joined)) {
      case FrameStatus::kBadHeader:
        return Error::invalid_data(std::string(what) + ": packet tag octet without its high bit " +
                                   "at offset " + std::to_string(offset));
      case FrameStatus::kShort:
        return Error::invalid_data(std::string(what) + ": packet cut short at offset " +
                                   std::to_string(offset));
      case FrameStatus::kPacket:
        break;
    }
    FramedPacket& packet = framed.packets.emplace_back();
    packet.tag = frame.tag;
    packet.octets = rest.first(frame.size);
    packet.body = frame.body;
    // The body must view the list's element, not `joined`, which the next packet reuses; list
    // elements keep their address as more are added.
    if (!joined.empty()) {
      // Only partial lengths join pieces, and each piece holds an octet.
      packet.body = framed.joined.emplace_back(std::move(joined));
      // A moved-from value need not be empty, and the test above relies on emptiness for the next
      // packet.
      joined = Bytes();
    }
    offset += frame.size;
  }
  return framed;
}

Status PacketUnion::add(const FramedStream& stream, std::string_view what, Others others) {
  const std::vector<FramedPacket>& packets = stream.packets;
  if (packets.empty() || packets.front().tag != kTagPublicKey) {
    return Error::invalid_data(std::string(what) + " does not start with a public key");
  }
  // Only bodies are compared, so the same key framed with another header format still matches.
  if (!primary_.has_value()) {
    primary_.emplace().head = packets.front();
  } else if (!same_octets(primary_->head.body, packets.front().body)) {
    return Error::invalid_data(std::string(what) + " is of another primary key");
  }
  // Signatures go to the component opened last, at first the primary key.
  Component* current = &*primary_;
  for (size_t i = 1; i < packets.size(); ++i) {
    const FramedPacket& packet = packets[i];
    switch (packet.tag) {
      case kTagSignature:
        // Duplicates are judged per component: the same signature under two user IDs is kept under
        // both.
        if (current->seen.insert(as_chars(packet.body)).second) {
          current->signatures.push_back(packet.body);
        }
        break;
      case kTagUserId:
        current = &component(uids_, packet);
        break;
      case kTagPublicSubkey:
        current = &component(subkeys_, packet);
        break;
      default:
        if (others == Others::kRefuse || packet.tag == kTagPublicKey) {
          return Error::invalid_data(std::string(what) + " holds a packet of tag " +
                                     std::to_string(packet.tag) + " at position " +
                                     std::to_string(i));
        }
        // Other passed-over tags leave `current` alone, so a signature after a trust packet still
        // joins the user ID before it.
        if (packet.tag == kTagUserAttribute) current = &component(attributes_, packet);
        break;
    }
  }
  return Status::success();
}

Bytes PacketUnion::packets() const {
  ByteWriter out;
  auto write = [&out](const Component& c) {
    append_packet(out, c.head.tag, c.head.body);
    for (ByteSpan sig : c.signatures) append_packet(out, kTagSignature, sig);
  };
  if (!primary_) return out.take();
  write(*primary_);
  for (const Component& c : uids_.components) write(c);
  for (const Component& c : attributes_.components) write(c);
  for (const Component& c : subkeys_.components) write(c);
  return out.take();
}

// component finds the component whose head packet has `packet`'s body, or
// makes one after the others.
PacketUnion::Component& PacketUnion::component(List& list, const FramedPacket& packet) {
  // With two components held, a new body gets index 2, the place emplace_back then fills; a known
  // body keeps its index and first head.
  auto [it, inserted] = list.index.try_emplace(as_chars(packet.body), list.components.size());
  if (inserted) list.components.emplace_back().head = packet;
  return list.components[it->second];
}

}  // namespace openpgp
