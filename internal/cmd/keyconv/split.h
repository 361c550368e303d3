// Cutting a packet stream into keys, the way the key-ring reader groups it,
// as the octets arrive.
//
// The reader starts a key at every primary key packet it can parse (a key of
// an unknown version or algorithm included) and reads the packets up to the
// next one as that key. KeyCutter finds those places without reading the
// keys, so that each key's packets can be read on their own: a key is then
// the unit of work, of failure reports and of streaming. It frames packets
// with the packet reader's own header functions (RFC 9580, section 4.2: both
// header formats, partial lengths), malformed headers included, so that the
// packets of a cut run are the packets the reader meets there.
//
// It holds only the key at hand, and no more of it than the size limit: a
// key that grows past the limit, or whose next packet claims more room than
// is left, is given up at once and the rest of it is passed over as it
// arrives, never held. So memory stays bounded and each octet is looked at
// once, however long a packet claims or turns out to be.
#ifndef KEYCONV_SPLIT_H_
#define KEYCONV_SPLIT_H_

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "internal/openpgp/bytes.h"

namespace keyconv {

// KeyRun is one key's packets, and where they start in the stream.
struct KeyRun {
  uint64_t offset = 0;
  openpgp::Bytes packets;
  // unreadable_start: the run starts at a primary key packet the reader
  // cannot represent (an unknown version or algorithm). The reader fails
  // such a key at once, and after a dropped key it passes over it as part of
  // the dropped one.
  bool unreadable_start = false;
};

// OversizedKey is a key that grew past the limit, or for which no memory
// could be had; none of it is kept.
struct OversizedKey {
  uint64_t offset = 0;  // where the key starts in the stream
  bool out_of_memory = false;
};

using KeyPiece = std::variant<KeyRun, OversizedKey>;

// KeyCutter cuts one packet stream into its keys.
class KeyCutter {
 public:
  // max_key_size bounds the octets of one key, headers included.
  explicit KeyCutter(size_t max_key_size);

  // feed takes the next octets of the stream and appends every key they
  // complete to *out, in order.
  void feed(openpgp::ByteSpan data, std::vector<KeyPiece>* out);

  // finish ends the stream: the last key, if it holds a packet that the
  // reader does not pass over, goes to *out. A packet cut short stays in the
  // key it is in, as the reader takes it. The cutter is then ready for
  // another stream.
  void finish(std::vector<KeyPiece>* out);

 private:
  enum class Phase {
    kHeader,  // collecting a packet's tag octet and first length field
    kBody,    // in a body piece of remaining_ octets
    kLength,  // collecting the length field after a partial piece
    kToEnd,   // in a legacy body that runs to the end of the stream
  };

  void take_header_octet(uint8_t octet, std::vector<KeyPiece>* out);
  void take_length_octet(uint8_t octet, std::vector<KeyPiece>* out);
  void start_packet(uint8_t tag, std::vector<KeyPiece>* out);
  void start_piece(uint32_t octets, bool partial, std::vector<KeyPiece>* out);
  void take_body(openpgp::ByteSpan octets, std::vector<KeyPiece>* out);
  void end_packet(std::vector<KeyPiece>* out);
  // keep appends octets of the current packet to the key, or gives the key
  // up when they would take it past the limit.
  void keep(openpgp::ByteSpan octets, std::vector<KeyPiece>* out);
  void check_room(uint64_t more, std::vector<KeyPiece>* out);
  void give_up(std::vector<KeyPiece>* out, bool out_of_memory = false);
  void cut_before_packet(std::vector<KeyPiece>* out);

  const size_t max_;
  uint64_t position_ = 0;  // octets of the stream taken so far

  // The current key: its octets, unless it was given up (discarding_). While
  // discarding, the only octets kept are those of a primary key packet,
  // which may start the next key.
  openpgp::Bytes key_;
  uint64_t key_offset_ = 0;
  bool holds_packets_ = false;  // the key has a packet that the reader reads
  bool discarding_ = false;
  bool unreadable_start_ = false;  // the key starts at a primary key packet it cannot read
  bool packet_unreadable_ = false;  // the current primary key packet is one

  // The current packet.
  Phase phase_ = Phase::kHeader;
  uint8_t field_[8] = {};  // the header or length octets collected so far
  size_t field_size_ = 0;
  uint8_t tag_ = 0;
  bool keeping_packet_ = false;   // its octets go to key_
  bool primary_ = false;          // a primary key packet: it may start a key
  bool held_before_ = false;      // holds_packets_ when the packet began
  size_t packet_start_ = 0;       // its first octet in key_
  uint64_t packet_offset_ = 0;    // its first octet in the stream
  uint64_t remaining_ = 0;        // octets left in the body piece
  bool partial_ = false;          // another length field follows the piece
  openpgp::Bytes primary_body_;   // a primary key packet's body, pieces joined
};

// split_keys gives the runs (offset, size) of the keys of a whole packet
// stream, in order; none for a stream without a packet that counts.
std::vector<std::pair<size_t, size_t>> split_keys(openpgp::ByteSpan packets);

}  // namespace keyconv

#endif  // KEYCONV_SPLIT_H_
