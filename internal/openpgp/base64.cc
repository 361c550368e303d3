#include "internal/openpgp/base64.h"

#include <array>
#include <cstring>

namespace openpgp {
namespace {

// kBase64Pairs[v] holds the two characters of the 12-bit value v, so that a
// group of three octets is written with two lookups rather than four.
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (size_t v = 0; v < pairs.size(); ++v) {
    pairs[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 0x3F]};
  }
  return pairs;
}();

}  // namespace

char* encode_base64_groups(const uint8_t* octets, size_t groups, char* out) {
  // Two groups from one eight-octet read, while it stays inside the groups.
  size_t g = 0;
  for (; g + 3 <= groups; g += 2, octets += 6, out += 8) {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = w << 8 | octets[i];  // one load and a swap
    const auto first = static_cast<uint32_t>(w >> 40);
    const auto second = static_cast<uint32_t>(w >> 16) & 0xFFFFFF;
    std::memcpy(out, kBase64Pairs[first >> 12].data(), 2);
    std::memcpy(out + 2, kBase64Pairs[first & 0xFFF].data(), 2);
    std::memcpy(out + 4, kBase64Pairs[second >> 12].data(), 2);
    std::memcpy(out + 6, kBase64Pairs[second & 0xFFF].data(), 2);
  }
  for (; g < groups; ++g, octets += 3, out += 4) {
    const uint32_t bits = uint32_t{octets[0]} << 16 | uint32_t{octets[1]} << 8 | octets[2];
    std::memcpy(out, kBase64Pairs[bits >> 12].data(), 2);
    std::memcpy(out + 2, kBase64Pairs[bits & 0xFFF].data(), 2);
  }
  return out;
}

}  // namespace openpgp
