// The input of a command over files of keys (keyconv, keystore): a file read
// in chunks, and the two shapes a file of keys comes in.
//
// Armored text holds one block after another, with any text between them;
// read_text finds each block exactly where openpgp::decode_armor does when it
// is given the rest of the text, and binary input is one packet stream. Both
// hand on each key as soon as it is cut, so that a dump of any size is read
// in bounded memory: the input is looked at a line or a chunk at a time, a
// line of text is held up to kMaxLine octets however long it is, and a key
// no further than its size limit (openpgp::KeyCutter).
#ifndef INGEST_INPUT_H_
#define INGEST_INPUT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/key_runs.h"

namespace ingest {

// kReadChunk is how much is read at a time.
inline constexpr size_t kReadChunk = size_t{1} << 20;

// kMaxLine is how much of one line of text is held. Of a longer line only
// its first kMaxLine octets are looked at, and whether more text that is not
// white space (or a colon) follows: enough for every rule of the armor,
// which takes body lines of at most 96 characters.
inline constexpr size_t kMaxLine = size_t{64} << 10;

// Source reads a file descriptor, counting what it read in `counter`. With a
// `stop`, a read gives up once it is set, and a read waiting for input gives
// up when a stop signal comes (stop_signal_fd), however close to the start
// of the wait.
class Source {
 public:
  Source(int fd, std::atomic<uint64_t>* counter, const std::atomic<int>* stop = nullptr)
      : fd_(fd), counter_(counter), stop_(stop) {}

  // read reads up to `room` octets into `into` and returns how many: none
  // only at the end of the input. Returns nothing when a read fails or the
  // reading was stopped; error() tells the errno (EINTR when stopped).
  std::optional<size_t> read(char* into, size_t room);
  int error() const { return error_; }

  // would_wait tells that a read would wait for input now: a pipe or a
  // terminal with nothing in it yet.
  bool would_wait() const;

 private:
  int fd_;
  std::atomic<uint64_t>* counter_;
  const std::atomic<int>* stop_;
  int error_ = 0;
};

// InputHandler receives what the input holds, in order.
class InputHandler {
 public:
  virtual ~InputHandler() = default;

  // block_begins: an armored block's body begins. Returns whether its keys
  // are wanted (a block of the wrong type is still read to its end).
  virtual bool block_begins(const std::string& type) = 0;
  // key: the next key of the block, or of the binary stream.
  virtual void key(openpgp::KeyPiece piece) = 0;
  // block_ends: the block's body ended, with the armor fault met in it.
  virtual void block_ends(std::optional<openpgp::Error> fault) = 0;
  // no_block: the text holds no block where one was looked for: a head line
  // that no body followed, or no head line in the whole text.
  virtual void no_block(openpgp::Error error) = 0;
  // binary_text: binary data stands where text between blocks was expected,
  // from `offset` on (given once per file).
  virtual void binary_text(uint64_t offset) = 0;
};

// TextSoFar is what a TextReader knows of the text before the point it has
// reached, beyond the state it is in there: what decides how the end of the
// text reads, and whether binary data was reported.
struct TextSoFar {
  bool found_block = false;      // a block's body began
  bool open_head_line = false;   // a head line was taken since the last body ended
  bool binary_reported = false;  // binary_text was given
};

// TextReader reads armored text handed to it a piece at a time, pieces of
// any size: it cuts the text into lines, drives openpgp::ArmorDecoder with
// them and cuts each wanted block's body into keys as it is decoded, telling
// its handler.
class TextReader {
 public:
  // `position` is the offset in the file of the first octet taken.
  TextReader(size_t max_key_size, InputHandler& handler, uint64_t position = 0);

  void take(std::string_view chunk);
  // finish says that the text has ended.
  void finish();

  // between_blocks tells that the reader stands at the start of a line,
  // looking for a head line: a reader started afresh here reads on as this
  // one does, but for what it does not know of the text before (TextSoFar).
  bool between_blocks() const;
  const TextSoFar& so_far() const { return so_far_; }

  // skip passes over `size` octets of text that another reader read: one
  // started afresh between blocks, which ended between blocks with `after`
  // known of its text. Its handler was given what it met, but a binary_text
  // when this one's text had one already.
  void skip(size_t size, const TextSoFar& after);

 private:
  void append(std::string_view piece);
  void end_line();
  void line(std::string_view text, uint64_t offset, bool binary);
  void end_block(std::optional<openpgp::Error> fault);
  void hand_on_keys();

  InputHandler& handler_;
  openpgp::KeyCutter cutter_;
  openpgp::Bytes body_;  // the octets the last line decoded to
  openpgp::ArmorDecoder decoder_;
  std::vector<openpgp::KeyPiece> pieces_;
  bool wanted_ = false;
  TextSoFar so_far_;

  uint64_t position_;  // offset of the next chunk in the file
  std::string line_;   // the line being read, when it spans chunks
  uint64_t line_offset_ = 0;
  bool in_line_ = false;
  bool overflow_colon_ = false;
  bool overflow_text_ = false;
  bool overflow_binary_ = false;
};

// ReadEnd is how reading a file ended: 0 at its end, else the errno of the
// failed read (EINTR when it was stopped).
using ReadEnd = int;

// read_input reads a whole file from `source`, `chunk` octets at a time: a
// binary packet stream when its first octet has its high bit set, else
// armored text. Keys are cut with the size limit `max_key_size`.
ReadEnd read_input(Source& source, size_t max_key_size, InputHandler& handler,
                   size_t chunk = kReadChunk);

}  // namespace ingest

#endif  // INGEST_INPUT_H_
