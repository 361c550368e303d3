#include "internal/service/storage/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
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

TEST(Hex, FingerprintTextIsUppercaseHex) {
  const uint8_t fp[] = {0x00, 0x1a, 0xff, 0x9c};
  EXPECT_EQ(fingerprint_text(fp), "001AFF9C");
}

// What parse_hex takes and refuses; whatever it takes, hex_text writes back.
TEST(Hex, ParseTakesDigitsOfEitherCaseAfterAnOptionalPrefix) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> bytes;
  } cases[] = {
      {"001AFF9c", std::vector<uint8_t>{0x00, 0x1a, 0xff, 0x9c}},
      {"0x0a0B", std::vector<uint8_t>{0x0a, 0x0b}},
      {"0XfF", std::vector<uint8_t>{0xff}},
      {"", std::vector<uint8_t>{}},
      {"0x", std::vector<uint8_t>{}},
      {"abc", std::nullopt},          // an odd count of digits
      {"0x0", std::nullopt},          // odd after the prefix
      {"0g", std::nullopt},           // not a digit
      {"g0", std::nullopt},
      {"00 11", std::nullopt},        // a space
      {"x0", std::nullopt},           // a prefix without its zero
      {"0x0x00", std::nullopt},       // one prefix only
      {std::string("0\0", 2), std::nullopt},  // a NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<openpgp::Bytes> got = parse_hex(c.text);
    EXPECT_EQ(got, c.bytes);
    if (got) {
      std::string digits = c.text.starts_with("0x") || c.text.starts_with("0X") ? c.text.substr(2)
                                                                                 : c.text;
      for (char& d : digits) d = static_cast<char>(std::tolower(static_cast<unsigned char>(d)));
      EXPECT_EQ(hex_text(*got, HexCase::kLower), digits);
    }
  }
}

}  // namespace
}  // namespace storage

namespace storage {
namespace {

// A fingerprint or key ID as a person pastes it from gpg: groups of digits
// with spaces between octets, a prefix, spaces around; a space within an
// octet, or anything parse_hex refuses, is refused.
TEST(Hex, KeyHandlesTakeDigitsInGroupsAsGpgPrintsThem) {
  const std::string fpr = "DF575D6B0C7FA2E3718CFC834871E1F481652436";
  struct Case {
    std::string text;
    std::optional<std::string> digits;  // what hex_text writes of the octets
  } cases[] = {
      {fpr, fpr},
      {"DF57 5D6B 0C7F A2E3 718C  FC83 4871 E1F4 8165 2436", fpr},
      {"  df57 5d6b 0c7f a2e3 718c  fc83 4871 e1f4 8165 2436 ", fpr},
      {"0x4871 E1F4 8165 2436", "4871E1F481652436"},
      {"0X4871E1F481652436", "4871E1F481652436"},
      {"48 71 E1 F4 81 65 24 36", "4871E1F481652436"},
      {"487 1E1F481652436", std::nullopt},  // a space within an octet
      {"0x 4871E1F481652436", "4871E1F481652436"},
      {"4871\tE1F481652436", std::nullopt},  // only spaces
      {"0x0x4871E1F481652436", std::nullopt},
      {"4871E1F48165243", std::nullopt},
      {"4871-E1F4-8165-2436", std::nullopt},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<openpgp::Bytes> got = parse_key_handle(c.text);
    ASSERT_EQ(got.has_value(), c.digits.has_value());
    if (got) {
      EXPECT_EQ(hex_text(*got, HexCase::kUpper), *c.digits);
    }
  }
}

}  // namespace
}  // namespace storage
