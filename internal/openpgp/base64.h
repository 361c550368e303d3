// Base64 of RFC 4648, section 4, as armor writes and reads it: the group
// encoders and a decoder of one stream of characters.
//
// What lies around the characters (lines, the checksum line, the armor
// headers) and what a fault means for a block is the armor module's
// business (armor.h).
#ifndef OPENPGP_BASE64_H_
#define OPENPGP_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/openpgp/bytes.h"

namespace openpgp {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// encode_base64_groups writes the 4 * `groups` characters of `groups` groups
// of three octets from `octets` at `out`, and returns the end of what it wrote.
char* encode_base64_groups(const uint8_t* octets, size_t groups, char* out);

// encode_base64_groups_portable is encode_base64_groups as every processor
// runs it, without the vector instructions that some have; the tests hold it
// to the same characters where encode_base64_groups takes the other way.
char* encode_base64_groups_portable(const uint8_t* octets, size_t groups, char* out);

// encode_base64_group writes the four characters of one group of `n` (1 to
// 3) octets at `out`, padded with '=' where `n` is below 3.
void encode_base64_group(const uint8_t* octets, size_t n, char out[4]);

// Base64Fault is what stopped a Base64Decoder.
enum class Base64Fault {
  kNone,
  kNotBase64,         // a character outside the alphabet and '='
  kMisplacedPadding,  // '=' in the first two places of a group, or data after it in a group
  kDataAfterPadding,  // a group after a padded one
  kEndsInsideGroup,   // the characters ended with a group not whole
};

// Base64Decoder decodes characters that may come in pieces of any size as one
// stream, group by group, onto the end of a buffer that it does not own and
// never clears. A padded group ends the data. At a fault, the octets of every
// whole group before it are in the buffer; a decoder that met one is reset
// before it is fed again.
class Base64Decoder {
 public:
  explicit Base64Decoder(Bytes* out) : out_(out) {}

  // feed decodes `chars`, which hold no line feeds or white space, and
  // returns the first fault among them, or kNone.
  Base64Fault feed(std::string_view chars);

  // finish says that the characters have ended: kEndsInsideGroup when the
  // last group is not whole, else kNone.
  Base64Fault finish() const {
    return fill_ != 0 ? Base64Fault::kEndsInsideGroup : Base64Fault::kNone;
  }

  // reset makes the decoder ready for another stream into the same buffer.
  void reset() {
    fill_ = 0;
    pad_count_ = 0;
    padded_ = false;
  }

 private:
  void flush_group();

  Bytes* out_;
  uint8_t group_[4] = {0, 0, 0, 0};
  size_t fill_ = 0;
  size_t pad_count_ = 0;
  bool padded_ = false;  // a padded group ends the data
};

}  // namespace openpgp

#endif  // OPENPGP_BASE64_H_
