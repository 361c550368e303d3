// The input of keyconv: a file read in chunks, and the two shapes a file of
// keys comes in.
//
// Armored text holds one block after another, with any text between them;
// ArmorScanner finds each block exactly where openpgp::decode_armor does when
// it is given the rest of the text, but holds only the block at hand and what
// was read after it, so a dump of any size is read in bounded memory. A
// binary packet stream is cut into keys as it is read (BinaryScanner).
#ifndef KEYCONV_INPUT_H_
#define KEYCONV_INPUT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "internal/cmd/keyconv/split.h"
#include "internal/openpgp/armor.h"
#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"

namespace keyconv {

// Source reads a file descriptor, counting what it read in `counter`.
class Source {
 public:
  Source(int fd, std::atomic<uint64_t>* counter) : fd_(fd), counter_(counter) {}

  // append reads up to `n` more octets onto the end of `out`, retrying short
  // reads, and returns how many it read: fewer than `n` only at the end of
  // the input. Returns nothing when a read fails; error() tells the errno.
  std::optional<size_t> append(std::string& out, size_t n);
  int error() const { return error_; }

 private:
  int fd_;
  std::atomic<uint64_t>* counter_;
  int error_ = 0;
};

// kReadChunk is how much is read at a time.
inline constexpr size_t kReadChunk = size_t{1} << 20;

// IoFailure says that reading the input failed, with the errno.
struct IoFailure {
  int error = 0;
};
struct EndOfInput {};

// ArmorScanner yields the armored blocks of a text in order.
class ArmorScanner {
 public:
  // The scanner starts with `text`, the octets already read from `source`,
  // and reads on `chunk` octets at a time.
  ArmorScanner(Source& source, std::string text, size_t chunk = kReadChunk)
      : source_(source), text_(std::move(text)), chunk_(chunk) {}

  // next gives the next block, or the failure of decode_armor where a head
  // line starts no block that can be decoded (also for a text that holds no
  // block at all), or the end of the input.
  using Event = std::variant<openpgp::ArmorBlock, openpgp::Error, EndOfInput, IoFailure>;
  Event next();

 private:
  Source& source_;
  std::string text_;
  size_t chunk_;
  size_t start_ = 0;  // the unread text starts here
  bool at_end_ = false;
  bool found_ = false;  // a block, or a failed one, was given
};

// BinaryScanner yields the keys of a packet stream, each as its packets.
class BinaryScanner {
 public:
  BinaryScanner(Source& source, std::string data, size_t chunk = kReadChunk)
      : source_(source), data_(std::move(data)), chunk_(chunk) {}

  using Event = std::variant<openpgp::Bytes, EndOfInput, IoFailure>;
  Event next();

 private:
  Source& source_;
  std::string data_;
  size_t chunk_;
  size_t start_ = 0;  // the current key starts here
  bool at_end_ = false;
  bool done_ = false;
  KeySplitter splitter_;
};

}  // namespace keyconv

#endif  // KEYCONV_INPUT_H_
