// The one rule of well-formed UTF-8 (RFC 3629, section 4) that the JSON
// writer and the messages the key server mails both judge text by.
#ifndef STORAGE_UTF8_H_
#define STORAGE_UTF8_H_

#include <cstddef>

namespace storage {

// utf8_sequence_length gives the length of the well-formed UTF-8 sequence
// that starts at `p`, or 0 when `p` does not begin one: an invalid lead byte,
// an overlong form, an encoded surrogate, a code point above U+10FFFF, or a
// sequence cut short by a wrong byte or by `end` (RFC 3629, section 4).
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const size_t available = static_cast<size_t>(end - p);
  const unsigned char lead = p[0];
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };

  if (lead >= 0xC2 && lead <= 0xDF) {
    return available >= 2 && continuation(p[1]) ? 2 : 0;
  }
  // For three- and four-byte forms the second byte's range is narrowed at
  // the edges: it rules out overlongs (E0, F0), surrogates (ED) and code
  // points beyond U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  size_t length = 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!continuation(p[i])) return 0;
  }
  return length;
}

}  // namespace storage

#endif  // STORAGE_UTF8_H_
