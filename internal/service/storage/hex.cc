#include "internal/service/storage/hex.h"

#include <string>

namespace storage {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<openpgp::Bytes> parse_hex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::nullopt;
  openpgp::Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::optional<openpgp::Bytes> parse_key_handle(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return parse_hex({});
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  // A prefix is two characters as an octet is: the spaces stand between
  // octets either way, and parse_hex takes the prefix.
  std::string digits;
  digits.reserve(text.size());
  for (const char c : text) {
    if (c != ' ') {
      digits.push_back(c);
    } else if (digits.size() % 2 != 0) {
      return std::nullopt;  // a space within an octet
    }
  }
  return parse_hex(digits);
}

}  // namespace storage
