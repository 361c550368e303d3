#include "internal/openpgp/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace openpgp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// reference gives the characters of whole groups, a six-bit value at a time.
std::string reference(const std::vector<uint8_t>& octets) {
  std::string chars;
  for (size_t i = 0; i + 3 <= octets.size(); i += 3) {
    const uint32_t bits = uint32_t{octets[i]} << 16 | uint32_t{octets[i + 1]} << 8 | octets[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) chars.push_back(kAlphabet[(bits >> shift) & 0x3F]);
  }
  return chars;
}

using Encoder = char* (*)(const uint8_t*, size_t, char*);

// Both ways of encoding: the one this processor takes, and the one every
// processor can.
const struct {
  const char* name;
  Encoder encode;
} kEncoders[] = {{"encode_base64_groups", &encode_base64_groups},
                 {"encode_base64_groups_portable", &encode_base64_groups_portable}};

// encode runs `encoder` on `octets` copied to `in_offset` of a
// heap buffer that ends with them, so that a read past the groups leaves the
// allocation; at `in_offset` 0 so does a read before them. The characters go
// to `out_offset` of a buffer that holds a guard after them, and the guard
// and the octets before `out_offset` must come back untouched.
std::string encode(Encoder encoder, const std::vector<uint8_t>& octets, size_t in_offset,
                   size_t out_offset) {
  constexpr char kUntouched = '~';  // no base64 character
  constexpr size_t kGuard = 64;
  const size_t groups = octets.size() / 3;
  std::vector<uint8_t> in(in_offset + octets.size());
  std::copy(octets.begin(), octets.end(), in.begin() + static_cast<ptrdiff_t>(in_offset));
  std::vector<char> out(out_offset + 4 * groups + kGuard, kUntouched);

  char* const start = out.data() + out_offset;
  char* const end = encoder(in.data() + in_offset, groups, start);
  EXPECT_EQ(end, start + 4 * groups);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out.data() + i >= start && out.data() + i < start + 4 * groups) continue;
    EXPECT_EQ(out[i], kUntouched) << "written outside the characters at " << i;
  }
  return std::string(start, 4 * groups);
}

// Every group count up to well past an armor line, so that every remainder
// after whole vector steps comes up, each at unaligned input and output.
TEST(Base64, MatchesReferenceForEveryGroupCount) {
  std::mt19937 random(20240611);
  for (size_t groups = 0; groups <= 48; ++groups) {
    std::vector<uint8_t> octets(3 * groups);
    for (auto& o : octets) o = static_cast<uint8_t>(random());
    const std::string want = reference(octets);
    for (const auto& way : kEncoders) {
      for (size_t in_offset : {0, 1, 3, 7}) {
        for (size_t out_offset : {0, 1, 5, 13}) {
          EXPECT_EQ(encode(way.encode, octets, in_offset, out_offset), want)
              << way.name << ": " << groups << " groups, input at " << in_offset
              << ", output at " << out_offset;
        }
      }
    }
  }
}

// A line of 16 groups spells the whole alphabet from a rotating start, so
// that each of the 64 values comes up at every position of a group and of a
// line.
TEST(Base64, EveryValueAtEveryPosition) {
  for (uint32_t first = 0; first < 64; ++first) {
    std::vector<uint8_t> octets;
    std::string want;
    for (uint32_t g = 0; g < 16; ++g) {
      uint32_t bits = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t value = (first + 4 * g + k) % 64;
        bits = bits << 6 | value;
        want.push_back(kAlphabet[value]);
      }
      octets.insert(octets.end(), {static_cast<uint8_t>(bits >> 16),
                                   static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
    }
    for (const auto& way : kEncoders) {
      EXPECT_EQ(encode(way.encode, octets, 0, 0), want) << way.name << ": from value " << first;
    }
  }
}

}  // namespace
}  // namespace openpgp
