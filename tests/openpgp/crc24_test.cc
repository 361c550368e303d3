#include "internal/openpgp/crc24.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace openpgp {
namespace {

// reference_crc24 is the checksum one bit at a time, straight from the
// generator, with nothing in common with the code under test.
uint32_t reference_crc24(ByteSpan data) {
  uint32_t crc = kCrc24Init;
  for (uint8_t octet : data) {
    crc ^= uint32_t{octet} << 16;
    for (int bit = 0; bit < 8; ++bit) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// Both ways of summing: the one this processor takes, and the one every
// processor can.
const struct {
  const char* name;
  uint32_t (*update)(uint32_t, ByteSpan);
} kUpdates[] = {{"crc24_update", &crc24_update}, {"crc24_update_portable", &crc24_update_portable}};

Bytes random_octets(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& o : b) o = static_cast<uint8_t>(rng());
  return b;
}

// The whole checksum starts from kCrc24Init: an empty input gives that, and
// the armor worked example gives its checksum line.
TEST(Crc24, Whole) {
  EXPECT_EQ(crc24({}), 0xB704CEu);
  EXPECT_EQ(crc24(Bytes{0xCD, 0x03, 0x61, 0x62, 0x63}), 0x7555FCu);  // "=dVX8"
}

// Every length up to a few hundred octets takes the short-input path, then
// the wide one with every count of trailing octets, many times over; the
// long ones fold hundreds of blocks. Each input ends where its heap buffer
// ends, and starts at each of sixteen offsets, so that the sanitizers see
// any read past either end and the loads meet every alignment.
TEST(Crc24, MatchesBitwiseReference) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 320; ++n) lengths.push_back(n);
  for (size_t n : {1000, 4096, 4099, 16381, 65551}) lengths.push_back(n);
  for (const auto& way : kUpdates) {
    SCOPED_TRACE(way.name);
    for (size_t n : lengths) {
      for (size_t offset = 0; offset < 16; ++offset) {
        const Bytes buffer = random_octets(offset + n, static_cast<uint32_t>(n * 16 + offset));
        const ByteSpan data = ByteSpan(buffer).subspan(offset);
        ASSERT_EQ(way.update(kCrc24Init, data), reference_crc24(data))
            << "length " << n << ", offset " << offset;
      }
    }
  }
}

// The armor encoder sums each write as it comes, so the register carried from
// one call into the next must count as much as the octets themselves. The
// cuts fall around the block sizes, making pieces too short for the wide
// path next to pieces long enough for it, in every order.
TEST(Crc24, PiecewiseEqualsWhole) {
  const Bytes all = random_octets(700, 24);
  const std::vector<size_t> cuts = {0,   1,   3,   5,   15,  16,  17,  31,  32,  33,
                                    48,  63,  64,  65,  100, 127, 128, 129, 255, 256,
                                    257, 300, 383, 384, 385, 511, 512, 513, 699, 700};
  const uint32_t whole = reference_crc24(all);
  for (const auto& way : kUpdates) {
    SCOPED_TRACE(way.name);
    for (size_t first : cuts) {
      for (size_t second : cuts) {
        if (second < first) continue;
        // Each piece in a buffer of its own, for the sanitizers.
        const Bytes a(all.begin(), all.begin() + first);
        const Bytes b(all.begin() + first, all.begin() + second);
        const Bytes c(all.begin() + second, all.end());
        const uint32_t crc = way.update(way.update(way.update(kCrc24Init, a), b), c);
        ASSERT_EQ(crc, whole) << "cuts at " << first << " and " << second;
      }
    }
  }
}

}  // namespace
}  // namespace openpgp
