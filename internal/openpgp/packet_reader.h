// The packet reader: framing (RFC 9580, section 4.2), both header formats
// and partial body lengths, and PacketReader, which cuts a packet stream into
// the packets of packet.h.
//
// The framing functions read a header and its length fields from a cursor,
// so that a reader that meets data as it arrives frames exactly as
// PacketReader does over a whole stream. Nothing here groups packets into
// keys (keyring.h) or writes them (serialize.h).
#ifndef OPENPGP_PACKET_READER_H_
#define OPENPGP_PACKET_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/packet.h"

namespace openpgp {

// PacketFrame is one packet as its header frames it, before its body is
// parsed.
struct PacketFrame {
  uint8_t tag = 0;
  ByteSpan body;        // views the input, or `joined` for partial lengths
  size_t size = 0;      // octets of the input the packet takes, header included
  bool to_end = false;  // a legacy packet of indeterminate length: the rest of the input
};

enum class FrameStatus {
  kPacket,     // *out holds the packet
  kBadHeader,  // the first octet lacks its high bit
  kShort,      // the packet goes on past the end of the input
};

// BodyLength is what one length field of a packet header says (RFC 9580,
// section 4.2): a body of `octets` octets, a partial piece of that many with
// another length field after it, or a legacy body that runs to the end of
// the input.
struct BodyLength {
  enum class Kind { kWhole, kPartial, kToEnd };
  Kind kind = Kind::kWhole;
  uint32_t octets = 0;
};

// read_packet_header reads a packet's tag octet and its first length field
// from `in`. kBadHeader when the tag octet lacks its high bit (`in` is then
// past that octet), kShort when the header runs past the input. Only a
// new-format header gives kPartial; the field after the piece is then read
// with read_new_length.
FrameStatus read_packet_header(ByteReader& in, uint8_t* tag, BodyLength* length);

// read_new_length reads a new-format length field: the one after a packet's
// tag octet, or the one after a partial piece. kShort when it runs past the
// input.
FrameStatus read_new_length(ByteReader& in, BodyLength* length);

// frame_packet frames the packet at the start of `data`, which must not be
// empty (RFC 9580, section 4.2): both header formats, and partial lengths,
// whose pieces are joined into *joined.
FrameStatus frame_packet(ByteSpan data, PacketFrame* out, Bytes* joined);

// PacketReader cuts a packet stream into packets. Marker, trust and
// non-critical unknown packets (tag 40 and above) are passed over.
class PacketReader {
 public:
  // The reader views `data`, which must outlive it. `fault`, when present, is
  // the error that stands where `data` ends (an armor body that went bad):
  // it is reported instead of the end of data or of "unexpected EOF".
  explicit PacketReader(ByteSpan data, std::optional<Error> fault = std::nullopt)
      : in_(data), fault_(std::move(fault)) {}

  // next returns the next packet, or nullopt at the end of the stream.
  // Fails with "unexpected EOF" for a packet cut short, "openpgp: unknown
  // critical packet type: N" for a reserved or unknown critical tag, and
  // the parse failure of a packet that is malformed.
  Result<std::optional<Packet>> next();

  // unread puts one packet back; the next call to next returns it.
  void unread(Packet packet) { unread_ = std::move(packet); }

 private:
  Result<std::optional<Packet>> read_one(bool* skipped);
  Error eof_error() const { return fault_ ? *fault_ : Error::unexpected_eof(); }

  ByteReader in_;
  std::optional<Error> fault_;
  std::optional<Packet> unread_;
  Bytes joined_;  // the body of a packet with partial lengths, joined
};

}  // namespace openpgp

#endif  // OPENPGP_PACKET_READER_H_
