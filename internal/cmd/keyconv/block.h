// Reading a key block key by key, to the outcome of reading it whole.
//
// Each key of a block (a run of packets that KeyCutter cut) is read on its
// own, so that keys can be read in parallel and a key that is dropped can be
// named. A run read alone gives what the key-ring reader gives for that key
// within the whole body: the runs start where the reader starts a key, and a
// key's failure, or the failure that ends the read, lies inside its run
// (openpgp::read_key_ring_outcome tells the two apart).
// BlockJudge then settles, run by run and in order, what the whole read
// gives: the same keys, and a failure of the whole block where the reader
// would end the read. Failure reports per key are extra information the whole
// read does not give.
#ifndef KEYCONV_BLOCK_H_
#define KEYCONV_BLOCK_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/openpgp/keyring.h"

namespace keyconv {

// KeyReading is what reading one key's packets on their own gave: one key,
// or none and the failure; `ends_read` tells a failure that ends the whole
// read from a failure of the key.
struct KeyReading {
  std::vector<openpgp::Entity> keys;
  std::optional<openpgp::Error> error;
  bool ends_read = false;
};

// read_key reads the packets of one key. `fault`, for the last key of a
// block whose armor body went bad, stands where the packets end.
KeyReading read_key(openpgp::ByteSpan packets, std::optional<openpgp::Error> fault);

// BlockJudge takes the outcomes of a block's keys in order and tells what
// becomes of each, and of the block.
class BlockJudge {
 public:
  enum class Verdict {
    kKeep,     // the key is one of the block's keys, unless the block fails later
    kDrop,     // the key is dropped; it is reported unless the block fails later
    kPassed,   // the reader passes over these packets as part of the key dropped before
    kFailure,  // the read ends here: the block fails with this failure
    kIgnore,   // the block has failed already
  };

  // take judges a key that was read (no error), that the reader dropped, or
  // whose reading ended the whole read. `unreadable_start` is the run's (see
  // KeyRun): after a dropped key, the reader passes over such a run.
  Verdict take(const std::optional<openpgp::Error>& error, bool ends_read,
               bool unreadable_start = false);
  // take_dropped judges a key that was given up before the reader saw it
  // (too large, or out of memory): it is dropped like a key the reader drops.
  Verdict take_dropped();

  // key_number is the number of the key judged last, from 1, as the reader
  // counts the keys it meets (a run passed over is no key of its own).
  size_t key_number() const { return keys_met_; }

  // finish gives the failure of the whole block, if it has one. `fault` is an
  // armor fault that no key's reading met (it came after the last key): the
  // reader meets it at the end of the body.
  std::optional<openpgp::Error> finish(std::optional<openpgp::Error> fault);

 private:
  std::optional<openpgp::Error> failure_;
  bool after_drop_ = false;  // the key judged last was dropped
  size_t keys_met_ = 0;
};

// Dropped names a key that was not kept: its number in the block, from 1,
// and the reader's failure.
struct Dropped {
  size_t key = 0;
  openpgp::Error error;
};

// BlockReading is the whole outcome of a block.
struct BlockReading {
  std::vector<openpgp::Entity> keys;
  std::optional<openpgp::Error> failure;  // no key is kept when present
  std::vector<Dropped> dropped;
};

// read_block reads a block body key by key and judges it, on one thread.
// `fault` stands where the body ends, for a body that went bad.
BlockReading read_block(openpgp::ByteSpan body, std::optional<openpgp::Error> fault);

// key_records converts `keys` and gives the JSON text of each record, one
// object each, without a line end.
std::vector<std::string> key_records(const std::vector<openpgp::Entity>& keys);

}  // namespace keyconv

#endif  // KEYCONV_BLOCK_H_
