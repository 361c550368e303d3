// Cutting a packet stream into keys, the way the key-ring reader groups it.
//
// The reader starts a key at every primary key packet it can parse (a key of
// an unknown version or algorithm included) and reads the packets up to the
// next one as that key. KeySplitter finds those places without reading the
// keys, so that each key's packets can be read on their own: a key is then
// the unit of work, of failure reports and of streaming. It frames packets
// exactly as openpgp::PacketReader does (RFC 9580, section 4.2: both header
// formats, partial lengths), including its handling of malformed headers, so
// that the packets of a cut run are the packets the reader meets there.
#ifndef KEYCONV_SPLIT_H_
#define KEYCONV_SPLIT_H_

#include <cstddef>
#include <cstdint>

#include "internal/openpgp/bytes.h"

namespace keyconv {

// Cut is what KeySplitter::next found.
struct Cut {
  enum class Kind {
    kKey,       // the current key ends at `offset`, where the next one starts
    kEnd,       // the stream ends at `offset` (the size of the data)
    kNeedMore,  // a packet goes on past the data seen so far
  };
  Kind kind;
  size_t offset = 0;
};

// KeySplitter finds where the keys of a packet stream start.
//
// Every call gets the stream from the first octet of the current key on:
// after a cut at `offset`, the caller drops that many octets from the front
// before the next call. A run of packets that the reader passes over
// (marker, trust, unknown non-critical) before the first key belongs to that
// key, as it does for the reader.
class KeySplitter {
 public:
  // next reads on from where the last call stopped. With `at_end` false the
  // data may still grow, and kNeedMore says it must; with `at_end` true a
  // packet cut short runs to the end, as the reader takes it.
  Cut next(openpgp::ByteSpan data, bool at_end);

  // holds_packets tells whether the current key has a packet the reader does
  // not pass over; a run without one gives the reader nothing.
  bool holds_packets() const { return holds_packets_; }

 private:
  size_t pos_ = 0;  // the next packet to frame, from the current key's start
  bool holds_packets_ = false;
  openpgp::Bytes joined_;  // a key packet body sent in partial lengths
};

}  // namespace keyconv

#endif  // KEYCONV_SPLIT_H_
