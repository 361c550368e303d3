// Hexadecimal text of bytes, two digits per byte, the upper four bits first:
// uppercase for fingerprints, lowercase for tokens and JSON escapes.
//
// It only encodes; nothing in the storage service reads hexadecimal back.
#ifndef STORAGE_HEX_H_
#define STORAGE_HEX_H_

#include <cstdint>
#include <span>
#include <string>

namespace storage {

enum class HexCase { kLower, kUpper };

// append_hex appends the digits of `bytes` to `out`.
inline void append_hex(std::string& out, std::span<const uint8_t> bytes, HexCase letters) {
  const char* const digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (const uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
}

// hex_text gives the digits of `bytes`.
inline std::string hex_text(std::span<const uint8_t> bytes, HexCase letters) {
  std::string text;
  text.reserve(2 * bytes.size());
  append_hex(text, bytes, letters);
  return text;
}

}  // namespace storage

#endif  // STORAGE_HEX_H_
