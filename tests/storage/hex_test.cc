#include "internal/service/storage/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace storage {
namespace {

// Every byte value in both cases, against the C library's formatting; the
// digits are appended after what the text held.
TEST(Hex, EveryByteInBothCases) {
  std::vector<uint8_t> all(256);
  std::string lower = "<", upper = "<";
  for (int b = 0; b < 256; ++b) {
    all[b] = static_cast<uint8_t>(b);
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    lower += digits;
    std::snprintf(digits, sizeof digits, "%02X", b);
    upper += digits;
  }
  std::string text = "<";
  append_hex(text, all, HexCase::kLower);
  EXPECT_EQ(text, lower);
  text = "<";
  append_hex(text, all, HexCase::kUpper);
  EXPECT_EQ(text, upper);
  EXPECT_EQ(hex_text(all, HexCase::kUpper), upper.substr(1));
  EXPECT_EQ(hex_text({}, HexCase::kLower), "");
}

}  // namespace
}  // namespace storage
