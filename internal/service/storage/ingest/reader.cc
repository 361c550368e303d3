/*
 * Opens an input, lets read_input drive it, and turns the callbacks that come back into jobs and
 * notes for the sink. The callbacks share the current place and the block and key counters, which
 * start afresh with each file. Keys of binary input go straight to the sink, while a key from
 * armored text is held until the next key or the block's end.
 */
#include "internal/service/storage/ingest/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "internal/openpgp/keyring.h"

namespace ingest {

bool Reader::read_file(const std::string& path) {
  const bool is_stdin = path == "-";
  name_ = is_stdin ? "<stdin>" : path;
  blocks_ = 0;
  keys_ = 0;
  // This place serves binary input, which has no armor blocks and counts as block 1. Items share
  // ownership of their place, so replacing it for a later block leaves theirs unchanged.
  place_ = std::make_shared<Place>(Place{name_, 1, true});
  int fd = is_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file_error(errno);
    return true;
  }
  Source source(fd, &bytes_read_, &stop_);
  source.set_before_wait([this] { sink_.input_waits(); });
  ReadEnd end = 0;
  try {
    // When memory runs out, end stays 0, so the note below is the only report.
    end = read_input(source, settings_.max_key_size, *this);
  } catch (const std::bad_alloc&) {
    note(std::string(settings_.program) + ": " + name_ + ": out of memory while reading the input",
         2);
  }
  if (!is_stdin) ::close(fd);
  // Checked before end, because a stop makes the source return EINTR, which would otherwise be
  // reported as a file error.
  if (stop_.load() != 0) return false;
  if (end != 0) file_error(end);
  return !sink_.failed();
}

// The block is counted before its type is checked, so if the second of three is refused, the third
// is still block 3. Returning false keeps its keys from being cut, but block_ends still follows.
bool Reader::block_begins(const std::string& type) {
  place_ = std::make_shared<Place>(Place{name_, ++blocks_, false});
  keys_ = 0;
  if (openpgp::Status s = openpgp::check_key_block_type(type); !s) {
    note(place_text(settings_.program, *place_) + ": " + s.error().text, 1);
    return false;
  }
  if (settings_.refuse_private_blocks && type == "PGP PRIVATE KEY BLOCK") {
    note(place_text(settings_.program, *place_) +
             ": a private key block; no secret key is taken, nor any part of one",
         1);
    return false;
  }
  return true;
}

void Reader::key(openpgp::KeyPiece piece) {
  KeyItem item;
  item.place = place_;
  item.key = ++keys_;
  if (auto* run = std::get_if<openpgp::KeyRun>(&piece)) {
    item.packets = std::move(run->packets);
    item.unreadable_start = run->unreadable_start;
  } else {
    item.given_up = true;
    item.out_of_memory = std::get<openpgp::OversizedKey>(piece).out_of_memory;
    if (!item.out_of_memory) {
      item.error =
          openpgp::Error{openpgp::ErrorKind::kInvalidData,
                         "key larger than " + std::to_string(settings_.max_key_size) +
                             " octets (--max-key-size), from offset " +
                             std::to_string(std::get<openpgp::OversizedKey>(piece).offset) +
                             (place_->binary ? "" : " of the block's packets") + "; passed over"};
    }
  }
  if (place_->binary) {
    sink_.key(std::move(item));
    return;
  }
  // The last key of a block takes the block's armor fault, which is known
  // only at the block's end: each key waits for the next.
  if (waiting_) sink_.key(std::move(*waiting_));
  waiting_ = std::move(item);
}

// With no key waiting, as after a refused block, the fault travels in a BlockEnd instead. A
// given-up key takes it as trailing_fault, apart from its own error.
void Reader::block_ends(std::optional<openpgp::Error> fault) {
  if (!waiting_) {
    sink_.block_end(BlockEnd{place_, std::move(fault)});
    return;
  }
  (waiting_->given_up ? waiting_->trailing_fault : waiting_->fault) = std::move(fault);
  waiting_->ends_block = true;
  sink_.key(std::move(*waiting_));
  // Moving the item out leaves the optional engaged, so without this reset the same key would be
  // sent again.
  waiting_.reset();
}

void Reader::no_block(openpgp::Error error) {
  place_ = std::make_shared<Place>(Place{name_, ++blocks_, false});
  note(place_text(settings_.program, *place_) + ": " + error.text, 1);
}

void Reader::binary_text(uint64_t offset) {
  note(std::string(settings_.program) + ": " + name_ + ": binary data at offset " +
           std::to_string(offset) +
           ", where text was expected; it is not read (a file is text or binary by its first "
           "octet)",
       1);
}

void Reader::file_error(int error) {
  note(std::string(settings_.program) + ": " + name_ + ": " + std::strerror(error), 2);
}

}  // namespace ingest
