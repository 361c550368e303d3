// The key ID a fingerprint holds, by the fingerprint's size: what the store
// finds every fingerprint by.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/openpgp/key.h"

namespace openpgp {
namespace {

TEST(KeyIdOfFingerprint, TakesTheEndOfItsVersionsSize) {
  struct Case {
    const char* name;
    size_t size;
    size_t first;  // the octet the key ID starts at
    size_t length;
  };
  const Case cases[] = {
      {"version 4: the last eight", 20, 12, 8},
      {"version 6: the first eight", 32, 0, 8},
      {"empty", 0, 0, 0},
      {"a key ID itself", 8, 0, 0},
      {"one short of version 4", 19, 0, 0},
      {"one over version 4", 21, 0, 0},
      {"one over version 6", 33, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> fingerprint(c.size);
    for (size_t i = 0; i < c.size; ++i) fingerprint[i] = static_cast<uint8_t>(i + 1);
    const ByteSpan key_id = key_id_of_fingerprint(fingerprint);
    const auto start = fingerprint.begin() + static_cast<std::ptrdiff_t>(c.first);
    EXPECT_EQ(std::vector<uint8_t>(key_id.begin(), key_id.end()),
              std::vector<uint8_t>(start, start + static_cast<std::ptrdiff_t>(c.length)));
  }
}

}  // namespace
}  // namespace openpgp
