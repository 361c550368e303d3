// Hexadecimal text of bytes, two digits per byte, the upper four bits first:
// uppercase for fingerprints, lowercase for tokens and JSON escapes; and its
// reading back, for the fingerprints and key IDs a caller names keys by.
//
// Plain text only: what a fingerprint or key ID of a key is, is the OpenPGP
// layer's (key.h).
#ifndef STORAGE_HEX_H_
#define STORAGE_HEX_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/openpgp/bytes.h"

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

// fingerprint_text writes fingerprint bytes as uppercase hexadecimal, as
// records and stores name a key.
inline std::string fingerprint_text(openpgp::ByteSpan fingerprint) {
  return hex_text(fingerprint, HexCase::kUpper);
}

// parse_hex reads hex digits of either case, after an optional "0x" or
// "0X". Absent when `text` holds anything else, or an odd count of digits.
std::optional<openpgp::Bytes> parse_hex(std::string_view text);

// parse_key_handle reads a fingerprint or key ID as a person gives one:
// parse_hex's digits, or digits in groups as gpg prints them ("DF57 5D6B
// ...  2436", "0x4871 E1F4 8165 2436"): spaces between whole octets, and
// around the whole, are passed over. Absent for anything parse_hex refuses
// once the spaces are gone, and for a space within an octet. Whether the
// octets are as many as a fingerprint's or a key ID's is the caller's.
std::optional<openpgp::Bytes> parse_key_handle(std::string_view text);

}  // namespace storage

#endif  // STORAGE_HEX_H_
