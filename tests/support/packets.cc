/*
 * Frames packets one by one through frame_packet, keeping bodies as views of the caller's data.
 */
#include "tests/support/packets.h"

#include "internal/openpgp/packet_reader.h"

namespace test_support {

std::vector<RawPacket> split_packets(openpgp::ByteSpan data, openpgp::ByteSpan* rest) {
  std::vector<RawPacket> packets;
  openpgp::Bytes joined;
  while (!data.empty()) {
    openpgp::PacketFrame f;
    if (openpgp::frame_packet(data, &f, &joined) != openpgp::FrameStatus::kPacket) break;
    // The body would dangle once joined is destroyed.
    if (f.body.data() == joined.data()) break;  // partial lengths: not viewed in place
    // Neither header octet nor body, so length field: 203 - 200 - 1 = 2.
    packets.push_back({data[0], f.tag, f.size - f.body.size() - 1, f.body});
    data = data.subspan(f.size);
  }
  if (rest) *rest = data;
  return packets;
}

}  // namespace test_support
