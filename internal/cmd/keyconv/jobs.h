// The units of keyconv's work, as the reader makes them and the output takes
// them, in input order.
#ifndef KEYCONV_JOBS_H_
#define KEYCONV_JOBS_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"

namespace keyconv {

// Place names where a key came from: an armored block of a file, or a
// binary stream (block 1).
struct Place {
  std::string file;
  size_t block = 0;  // from 1 in its file
  bool binary = false;
};

// place_text is how reports begin for a place: "keyconv: FILE: block B".
std::string place_text(const Place& place);

// KeyJob is one key: its packets, read and converted on a worker.
struct KeyJob {
  std::shared_ptr<const Place> place;
  size_t key = 0;  // the key's number in its binary stream, from 1
  openpgp::Bytes packets;
  bool unreadable_start = false;  // see KeyRun
  // fault, for the last key of a block whose armor went bad, stands where
  // the packets end.
  std::optional<openpgp::Error> fault;
  // given_up: the key was not kept as it was read (too large, or no memory
  // for it), so there is nothing to work on.
  bool given_up = false;
  // ends_block: the key is the last of its armored block, which ends with
  // it (one job less per block: most blocks hold one key); a given-up key
  // carries the block's armor fault here, for no reading meets it.
  bool ends_block = false;
  std::optional<openpgp::Error> trailing_fault;

  // What the work gave: the key's records, or the reader's failure, or no
  // memory to read or convert the key with.
  std::vector<std::string> records;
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

using Job = std::variant<KeyJob, BlockEnd, Note>;

// work reads and converts a key; nothing for the other jobs, or once `stop`
// is set. Running out of memory is the key's outcome, not the run's.
void work(Job& job, const std::atomic<int>& stop);

}  // namespace keyconv

#endif  // KEYCONV_JOBS_H_
