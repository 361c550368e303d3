// ASCII armor (RFC 9580, section 6): reading one armored block, and the
// streaming encoder that writes one.
//
// The reader finds the first armored block of a text and decodes its body.
// It does not look at packets. A body that goes bad part-way (a line over 96
// characters, a character outside base64) does not fail the decoding: the
// octets before the fault are delivered with the fault beside them, so that a
// packet reader meets the fault exactly where the data ends, as a streaming
// reader would.
#ifndef OPENPGP_ARMOR_H_
#define OPENPGP_ARMOR_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/openpgp/base64.h"
#include "internal/openpgp/bytes.h"
#include "internal/openpgp/crc24.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/sink.h"

namespace openpgp {

struct ArmorBlock {
  std::string type;  // e.g. "PGP PUBLIC KEY BLOCK"
  Bytes body;        // decoded octets, up to the end of the body or up to a fault
  // body_fault, when present, is the error met right after `body` (kind
  // kCorruptArmor); the block is then unreadable past that point.
  std::optional<Error> body_fault;
  // end is the offset in the text just past the last line the decoder read
  // (the line that ended the body, or the faulty line); a later block of the
  // same text starts at or after it.
  size_t end = 0;
};

// is_armor_head_line tells whether the decoder takes `line` for the head
// line of a block, and ends_armor_body whether it ends a block's body there
// (the checksum line or the tail line). A reader that cuts a text into
// blocks uses them to stay in step with decode_armor.
bool is_armor_head_line(std::string_view line);
bool ends_armor_body(std::string_view line);

// trim_armor_line drops the white space around `line` as the decoder does
// (the carriage return of a CRLF file included).
std::string_view trim_armor_line(std::string_view line);

// ArmorDecoder reads armored text one line at a time, so that a reader of a
// stream holds only the line at hand: it finds a block's head line, passes
// over its armor headers and decodes its body into a sink as the lines come.
// decode_armor is this decoder over a whole text; a reader of many blocks
// resets it after each one and reads on.
class ArmorDecoder {
 public:
  enum class State {
    kSearching,  // for a head line
    kHeaders,    // after a head line, up to the empty line that ends the headers
    kBody,       // decoding the body
  };

  // ArmorDecoder decodes body octets onto the end of *body, which it does not
  // own and never clears.
  explicit ArmorDecoder(Bytes* body) : base64_(body) {}
  ArmorDecoder(ArmorDecoder&&) noexcept = default;
  ArmorDecoder& operator=(ArmorDecoder&&) noexcept = default;

  // BodyEnd says that a block's body ended, with the fault met in it (kind
  // kCorruptArmor) if it went bad; the octets before the fault are in the
  // sink.
  struct BodyEnd {
    std::optional<Error> fault;
  };

  // take_line reads the next line, without its line feed. It gives a BodyEnd
  // on the line that ends a body (the checksum line, whose value is not
  // verified, the tail line, or a faulty line); the decoder is then back
  // in kSearching.
  std::optional<BodyEnd> take_line(std::string_view line);

  // finish says that the text has ended. In kBody that ends the body (a last
  // group that is not whole is a fault) and a BodyEnd is given; otherwise
  // there is no block to end.
  std::optional<BodyEnd> finish();

  State state() const { return state_; }
  // type is the block type of the last head line taken, e.g. "PGP PUBLIC
  // KEY BLOCK"; it stays after the body has ended.
  const std::string& type() const { return type_; }
  // saw_head_line tells whether a head line was taken since the last body
  // ended (or since the start): one that no body followed means the text
  // holds no block there.
  bool saw_head_line() const { return saw_head_line_; }

 private:
  BodyEnd end_body(std::optional<Error> fault);

  State state_ = State::kSearching;
  std::string type_;
  bool saw_head_line_ = false;
  Base64Decoder base64_;
};

// decode_armor finds the first armored block in `text` and decodes its body.
// Fails with "openpgp: invalid argument: no armored data found" when there is
// no block, or when the text ends before the line that closes the armor
// headers. It does not check the block type.
Result<ArmorBlock> decode_armor(ByteSpan text);

// ArmorEncoder writes an armored block into a Writer as octets arrive.
class ArmorEncoder final : public Writer {
 public:
  // open writes the head line, one "key: value" line per header in ascending
  // octet order of the keys, and the empty line. With `checksum` on, close
  // writes the CRC-24 line. Fails with the first failed write of `out`.
  static Result<ArmorEncoder> open(Writer& out, std::string_view block_type,
                                   const std::map<std::string, std::string>& headers,
                                   bool checksum);

  // write takes octets of the stream; a full 64-character line gets its line
  // feed only when the next character comes. Returns the first failure of the
  // underlying writer.
  Status write(ByteSpan data) override;

  // close writes the last group with padding, the checksum line and the tail
  // line, with no line feed after it. Returns the first failure of a write.
  Status close();

  // text_size gives the length of the block of `octets` octets that an
  // encoder opened without headers writes, so that room for it can be made
  // at once.
  static size_t text_size(size_t octets, std::string_view block_type, bool checksum);

 private:
  ArmorEncoder(Writer& out, std::string_view block_type, bool checksum);
  Status emit(std::string_view chars);
  // put_group writes the four characters of n (1 to 3) octets at `out`, with
  // the line feed that may fall before them, and returns the end.
  char* put_group(const uint8_t* octets, size_t n, char* out);

  Writer* out_;
  std::string block_type_;
  bool checksum_;
  uint32_t crc_ = kCrc24Init;
  uint8_t pending_[2] = {0, 0};  // octets waiting for a group of three
  size_t pending_size_ = 0;
  size_t line_length_ = 0;        // characters in the current body line
  std::optional<Error> failure_;  // the first failed write; no text goes out after it
  bool closed_ = false;
};

}  // namespace openpgp

#endif  // OPENPGP_ARMOR_H_
