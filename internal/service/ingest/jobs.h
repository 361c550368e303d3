// The units of work that reading files of keys makes, in input order: keys
// as they were cut, the ends of armored blocks that no key ends, and reports
// that only keep their place in the order. A command wraps KeyItem with what
// its own work makes of the key (keyconv its records, keystore the key ready
// to be stored).
#ifndef INGEST_JOBS_H_
#define INGEST_JOBS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/crypto.h"
#include "internal/openpgp/entity.h"
#include "internal/openpgp/error.h"

namespace ingest {

// KeyDigest is a digest of a key's packets that a command has the reader
// make (ReaderSettings::digest), on the thread that cut the key: a SHA-256,
// the digest the store keeps of the input it stored a key from.
using KeyDigest = openpgp::crypto::Sha256Digest;
using Digester = KeyDigest (*)(openpgp::ByteSpan packets);

// Place names where a key came from: an armored block of a file, or a
// binary stream (block 1).
struct Place {
  // file is shared by the places of one file: a dump has a place per
  // block, and a copy of the name each would cost an allocation each.
  std::shared_ptr<const std::string> file;
  size_t block = 0;  // from 1 in its file
  bool binary = false;
};

// place_text is how reports begin for a place: "PROGRAM: FILE: block B".
std::string place_text(std::string_view program, const Place& place);

// KeyItem is one key as the reader cut it, and the outcome of reading it.
struct KeyItem {
  std::shared_ptr<const Place> place;
  size_t key = 0;  // the key's number in its binary stream, from 1
  openpgp::Bytes packets;
  bool unreadable_start = false;  // see openpgp::KeyRun
  // digest, when the reader was asked for it, is the packets' digest.
  std::optional<KeyDigest> digest;
  // fault, for the last key of a block whose armor went bad, stands where
  // the packets end.
  std::optional<openpgp::Error> fault;
  // read_to is how many octets of the run's input had been read when the
  // key was cut: how far the input is done once the key is (the progress
  // line's measure).
  uint64_t read_to = 0;
  // given_up: the key was not kept as it was read (too large, or no memory
  // for it), so there is nothing to work on.
  bool given_up = false;
  // ends_block: the key is the last of its armored block, which ends with
  // it (one job less per block: most blocks hold one key); a given-up key
  // carries the block's armor fault here, for no reading meets it.
  bool ends_block = false;
  std::optional<openpgp::Error> trailing_fault;

  // What the work gave besides the command's own outcome: the reader's
  // failure (or the command's reason to drop the key), or no memory to work
  // on the key with.
  std::optional<openpgp::Error> error;
  bool ends_read = false;  // the error ends the read of the whole block
  bool out_of_memory = false;
};

// BlockEnd closes an armored block that no key job closes: one whose body
// held no key.
struct BlockEnd {
  std::shared_ptr<const Place> place;
  // fault is an armor fault that no key took (it came after the last key).
  std::optional<openpgp::Error> fault;
};

// Note is a report that only keeps its place in the order.
struct Note {
  std::string text;
  int status = 0;  // the exit status it calls for
};

// read_item reads the item's packets by the key-ring reader's rules and
// releases them: the key read, or none and the failure in item.error (with
// item.ends_read). May throw std::bad_alloc; the caller makes that the key's
// outcome with mark_out_of_memory.
std::vector<openpgp::Entity> read_item(KeyItem& item);

// mark_out_of_memory makes running out of memory the key's outcome: it is
// dropped, and the run goes on.
void mark_out_of_memory(KeyItem& item);

}  // namespace ingest

#endif  // INGEST_JOBS_H_
