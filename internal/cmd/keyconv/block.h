// Reading a key block key by key, with the outcome of reading it whole.
//
// Each key of a block (a run of packets that KeySplitter cut) is read on its
// own, so that keys can be read in parallel and a key that is dropped can be
// named. judge_block then settles what the key-ring reader gives for the
// whole body, which is what counts: the same keys, and a failure of the whole
// block where the reader would end the read. Failure reports per key are
// extra information the whole read does not give.
#ifndef KEYCONV_BLOCK_H_
#define KEYCONV_BLOCK_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/openpgp/keyring.h"

namespace keyconv {

// KeyOutcome is what reading one key's packets on their own gave.
struct KeyOutcome {
  std::optional<openpgp::Error> error;  // none when the key was read
  // clean tells whether every packet of the run parses. A key that reads has
  // parsed all of its packets; after a failure it is checked only when asked.
  bool clean = true;
};

// KeyReading is a KeyOutcome with the keys read.
struct KeyReading {
  std::vector<openpgp::Entity> keys;  // one key, or none when it was dropped
  KeyOutcome outcome;
};

// read_key reads the packets of one key. With `check_packets`, a failure is
// followed by a pass over the packets that tells whether they all parse.
KeyReading read_key(openpgp::ByteSpan packets, bool check_packets);

// split_keys gives the runs (offset, size) of the keys of a whole packet
// stream, in order; none for a stream without a packet that counts.
std::vector<std::pair<size_t, size_t>> split_keys(openpgp::ByteSpan packets);

// Dropped names a key that was not kept: its number in the block, from 1,
// and the reader's failure.
struct Dropped {
  size_t key = 0;
  openpgp::Error error;
};

// BlockVerdict is the outcome of a block.
struct BlockVerdict {
  // from_parts: the keys read on their own are the block's keys. Otherwise
  // `keys` holds them, from a read of the whole body.
  bool from_parts = true;
  std::vector<openpgp::Entity> keys;
  // failure, when present, is the failure that ends the whole read: no key of
  // the block is kept.
  std::optional<openpgp::Error> failure;
  std::vector<Dropped> dropped;
};

// judge_block gives the outcome of `body` (no armor fault) from the
// outcomes of its keys, read on their own and checked for packets that do not
// parse. Where every packet parses, the keys are independent and the outcomes
// say it all; otherwise a failed packet may end the whole read, and the body
// is read once more as a whole.
BlockVerdict judge_block(openpgp::ByteSpan body, std::span<const KeyOutcome> keys);

// BlockReading is the whole outcome of a block read in one go.
struct BlockReading {
  std::vector<openpgp::Entity> keys;
  std::optional<openpgp::Error> failure;
  std::vector<Dropped> dropped;
};

// read_block reads a block body key by key and judges it, on one thread.
// With an armor fault the block always fails: it is read whole for the text.
BlockReading read_block(openpgp::ByteSpan body, std::optional<openpgp::Error> fault);

// key_records converts `keys` and gives the JSON text of each record, one
// object each, without a line end.
std::vector<std::string> key_records(const std::vector<openpgp::Entity>& keys);

}  // namespace keyconv

#endif  // KEYCONV_BLOCK_H_
