// Every fixture key, made by independent tools, reads as those tools say,
// and its public part written anew reads back to the same key and the same
// text.
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include "internal/openpgp/keyring.h"

namespace {

using openpgp::as_bytes;
using openpgp::read_key_ring;
using test_support::all_fixtures;

TEST(Fixtures, ReadAsTheMakingToolsSay) {
  std::vector<test_support::Fixture> fixtures = all_fixtures();
  ASSERT_GE(fixtures.size(), 10u) << "fixture folders missing";
  for (const test_support::Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    auto keys = read_key_ring(as_bytes(f.armored));
    ASSERT_TRUE(keys.ok()) << keys.error().text;
    EXPECT_EQ(test_support::summarize(*keys), f.expect);
  }
}

TEST(Fixtures, PublicPartRoundTrips) {
  for (const test_support::Fixture& f : all_fixtures()) {
    SCOPED_TRACE(f.name);
    auto keys = read_key_ring(as_bytes(f.armored));
    ASSERT_TRUE(keys.ok()) << keys.error().text;
    for (const openpgp::Entity& key : *keys) {
      std::string text = test_support::armor_public(key);
      auto again = read_key_ring(as_bytes(text));
      ASSERT_TRUE(again.ok()) << again.error().text;
      ASSERT_EQ(again->size(), 1u);
      EXPECT_EQ(test_support::summarize(*again), test_support::summarize({key}));
      EXPECT_EQ(test_support::armor_public(again->front()), text) << "not idempotent";
    }
  }
}

}  // namespace
