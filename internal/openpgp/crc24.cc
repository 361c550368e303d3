#include "internal/openpgp/crc24.h"

#include <array>

namespace openpgp {
namespace {

// CRC-24 of RFC 9580, section 6.1. The register is kept in the upper 24
// bits of a 32-bit word, so that sixteen octets at a time go through sixteen
// tables (slicing by sixteen); the x^24 term of the generator falls off the
// top.
constexpr uint32_t kCrc24Generator = 0x1864CFB;
constexpr size_t kCrcSlices = 16;

using Crc24Tables = std::array<std::array<uint32_t, 256>, kCrcSlices>;

// Table k holds the remainder of an octet followed by k zero octets.
constexpr Crc24Tables make_crc24_tables() {
  Crc24Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000) ? (crc << 1) ^ (kCrc24Generator << 8) : crc << 1;
    }
    t[0][i] = crc;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < kCrcSlices; ++k) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
  return t;
}

constexpr Crc24Tables kCrc24Tables = make_crc24_tables();

}  // namespace

uint32_t crc24_update(uint32_t crc24, ByteSpan data) {
  const auto& t = kCrc24Tables;
  uint32_t crc = crc24 << 8;
  size_t i = 0;
  for (; i + kCrcSlices <= data.size(); i += kCrcSlices) {
    // The register meets the first four octets; every octet then goes
    // through the table of the zeros that follow it in the slice.
    const uint32_t high = crc ^ (uint32_t{data[i]} << 24 | uint32_t{data[i + 1]} << 16 |
                                 uint32_t{data[i + 2]} << 8 | data[i + 3]);
    crc = t[kCrcSlices - 1][high >> 24] ^ t[kCrcSlices - 2][(high >> 16) & 0xFF] ^
          t[kCrcSlices - 3][(high >> 8) & 0xFF] ^ t[kCrcSlices - 4][high & 0xFF];
    for (size_t k = 4; k < kCrcSlices; ++k) crc ^= t[kCrcSlices - 1 - k][data[i + k]];
  }
  for (; i < data.size(); ++i) crc = (crc << 8) ^ t[0][(crc >> 24) ^ data[i]];
  return crc >> 8;
}

}  // namespace openpgp
