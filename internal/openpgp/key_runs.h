// The key-ring reading as stages that a reader of a stream composes: cut
// the packet stream into the runs of packets that are one key each (stage 1,
// sequential and cheap: packets are framed, not parsed beyond a primary key
// packet's first fields), read each run into its key or that key's failure
// (stage 2, independent per run, so on any thread), and settle the outcome
// of the whole stream from the runs' outcomes in order (stage 3).
// read_key_ring_packets is these three stages on one thread.
//
// A run starts where the reader starts a key: at every primary key packet it
// can parse, or that it cannot represent (a key of an unknown version or
// algorithm). Read alone, a run gives what the reader gives for that key
// within the whole stream: a key's failure, or the failure that ends the
// read, lies inside its run. Stage 3 adds what only the order tells: a
// failure that ends the read discards every key, and after a dropped key the
// reader passes over a run that starts at a key it cannot represent.
//
// The cutter holds only the key at hand, and no more of it than a size
// limit: a key that grows past the limit, or whose next packet claims more
// room than is left, is given up at once and the rest of it is passed over
// as it arrives, never held. So memory stays bounded and each octet is
// looked at once, however long a packet claims or turns out to be.
#ifndef OPENPGP_KEY_RUNS_H_
#define OPENPGP_KEY_RUNS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/entity.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/key_reader.h"

namespace openpgp {

// ---- Stage 1: cutting a stream into key runs ------------------------------

// KeyRun is one key's packets, and where they start in the stream.
struct KeyRun {
  uint64_t offset = 0;
  Bytes packets;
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
  void feed(ByteSpan data, std::vector<KeyPiece>* out);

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
  void take_body(ByteSpan octets, std::vector<KeyPiece>* out);
  void end_packet(std::vector<KeyPiece>* out);
  // keep appends octets of the current packet to the key, or gives the key
  // up when they would take it past the limit.
  void keep(ByteSpan octets, std::vector<KeyPiece>* out);
  void check_room(uint64_t more, std::vector<KeyPiece>* out);
  void give_up(std::vector<KeyPiece>* out, bool out_of_memory = false);
  void cut_before_packet(std::vector<KeyPiece>* out);

  size_t max_;
  uint64_t position_ = 0;  // octets of the stream taken so far

  // The current key: its octets, unless it was given up (discarding_). While
  // discarding, the only octets kept are those of a primary key packet,
  // which may start the next key.
  Bytes key_;
  uint64_t key_offset_ = 0;
  bool holds_packets_ = false;  // the key has a packet that the reader reads
  bool discarding_ = false;
  bool unreadable_start_ = false;   // the key starts at a primary key packet it cannot read
  bool packet_unreadable_ = false;  // the current primary key packet is one

  // The current packet.
  Phase phase_ = Phase::kHeader;
  uint8_t field_[8] = {};  // the header or length octets collected so far
  size_t field_size_ = 0;
  uint8_t tag_ = 0;
  bool keeping_packet_ = false;  // its octets go to key_
  bool primary_ = false;         // a primary key packet: it may start a key
  bool held_before_ = false;     // holds_packets_ when the packet began
  size_t packet_start_ = 0;      // its first octet in key_
  uint64_t packet_offset_ = 0;   // its first octet in the stream
  uint64_t remaining_ = 0;       // octets left in the body piece
  bool partial_ = false;         // another length field follows the piece
  Bytes primary_body_;           // a primary key packet's body, pieces joined
};

// ---- Stage 2: reading one run ---------------------------------------------

// KeyRunReading is what reading one key's packets on their own gave: one key,
// or none and the failure; `ends_read` tells a failure that ends the whole
// read from a failure of the key.
struct KeyRunReading {
  std::vector<Entity> keys;
  std::optional<Error> error;
  bool ends_read = false;
};

// read_key_run reads the packets of one key by the key-ring reader's rules.
// `fault`, for the last key of a stream that went bad (an armor body), stands
// where the packets end.
// `rules` are the reader's own unless another reading sets them
// (store_reading.h).
KeyRunReading read_key_run(ByteSpan packets, std::optional<Error> fault,
                           const ReadingRules& rules = {});

// ---- Stage 3: the outcome of the whole stream -----------------------------

// KeyRingJudge takes the outcomes of a stream's keys in order and tells what
// becomes of each, and of the whole.
class KeyRingJudge {
 public:
  enum class Verdict {
    kKeep,     // the key is one of the stream's keys, unless the read fails later
    kDrop,     // the key is dropped; it is absent unless the read fails later
    kPassed,   // the reader passes over these packets as part of the key dropped before
    kFailure,  // the read ends here, with this failure: no key is kept
    kIgnore,   // the read has ended already
  };

  // take judges a key that was read (no error), that the reader dropped, or
  // whose reading ended the whole read. `unreadable_start` is the run's (see
  // KeyRun): after a dropped key, the reader passes over such a run.
  Verdict take(const std::optional<Error>& error, bool ends_read, bool unreadable_start = false);
  // take_dropped judges a key that was given up before the reader saw it
  // (too large, or out of memory): it is dropped like a key the reader drops.
  Verdict take_dropped();

  // key_number is the number of the key judged last, from 1, as the reader
  // counts the keys it meets (a run passed over is no key of its own).
  size_t key_number() const { return keys_met_; }

  // finish gives the failure that ended the read, if one did, and makes the
  // judge ready for another stream. `fault` is the fault of a stream that
  // went bad where no key's reading met it (after the last key): the reader
  // meets it at the end of the stream. When no key was kept and some were
  // dropped, the reader fails with the last dropped key's text; that is the
  // caller's to give (it holds the texts), since a caller that names every
  // dropped key has no need of it.
  std::optional<Error> finish(std::optional<Error> fault);

 private:
  std::optional<Error> failure_;
  bool after_drop_ = false;  // the key judged last was dropped
  size_t keys_met_ = 0;
};

// DroppedKey names a key that was dropped: its number in the stream, from 1,
// as the reader counts the keys it meets, and the reader's failure.
struct DroppedKey {
  size_t key = 0;
  Error error;
};

// KeyRingReading is the whole outcome of reading a stream by runs.
struct KeyRingReading {
  std::vector<Entity> keys;
  std::optional<Error> failure;  // no key is kept when present
  std::vector<DroppedKey> dropped;
};

// read_key_ring_runs reads a packet stream run by run and judges it, on one
// thread: the three stages. `fault` stands where the stream ends, for a
// stream that went bad.
KeyRingReading read_key_ring_runs(ByteSpan body, std::optional<Error> fault);

}  // namespace openpgp

#endif  // OPENPGP_KEY_RUNS_H_
