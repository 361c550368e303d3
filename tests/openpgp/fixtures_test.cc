// Every fixture key, made by independent tools, reads as those tools say,
// and its public part written anew reads back to the same key and the same
// text.
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/key.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/packet_reader.h"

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

// Checking a key packet must say what parsing it says, failure text
// included: the key packets of every fixture, every prefix of each, and each
// with an unknown version or algorithm.
TEST(Fixtures, CheckingAKeyPacketAgreesWithParsingIt) {
  auto agree = [](const openpgp::Bytes& body) {
    openpgp::Status checked = openpgp::check_public_key(body);
    auto parsed = openpgp::parse_public_key(body);
    ASSERT_EQ(checked.ok(), parsed.ok());
    if (!parsed.ok()) {
      EXPECT_EQ(checked.error().text, parsed.error().text);
    }
  };
  size_t key_packets = 0;
  for (const test_support::Fixture& f : all_fixtures()) {
    SCOPED_TRACE(f.name);
    auto block = openpgp::decode_armor(as_bytes(f.armored));
    ASSERT_TRUE(block.ok() && !block->body_fault);
    openpgp::ByteSpan rest = block->body;
    while (!rest.empty()) {
      openpgp::PacketFrame frame;
      openpgp::Bytes joined;
      ASSERT_EQ(openpgp::frame_packet(rest, &frame, &joined), openpgp::FrameStatus::kPacket);
      rest = rest.subspan(frame.size);
      if (frame.tag != 5 && frame.tag != 6 && frame.tag != 7 && frame.tag != 14) continue;
      ++key_packets;
      const openpgp::Bytes body(frame.body.begin(), frame.body.end());
      for (size_t n = 0; n <= body.size(); ++n)
        agree(openpgp::Bytes(body.begin(), body.begin() + n));
      openpgp::Bytes other = body;
      other[0] = 5;
      agree(other);
      other = body;
      other[5] = 99;
      agree(other);
    }
  }
  EXPECT_GE(key_packets, 30u);
}

}  // namespace
