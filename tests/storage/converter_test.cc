/*
 * Checks how OpenPGP keys become the service's records, from key files read through read_fixture
 * to the fields of PGPkey and PGPUid. Email extraction is tried on its own first, then whole
 * conversions. The failure paths end the process, so they run as death tests, with ConverterSeams
 * swapping in a serializer or an armor sink that fails.
 */
#include "internal/service/storage/converter.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/openpgp/keyring.h"
#include "tests/support/fixtures.h"

namespace storage {
namespace {

// A failed read marks the test as failed and gives an empty list; ASSERT_TRUE would not compile
// here, as it returns without a value.
std::vector<openpgp::Entity> read_fixture(const std::string& name) {
  auto keys = openpgp::read_key_ring(
      openpgp::as_bytes(test_support::read_file(test_support::data_path(name))));
  EXPECT_TRUE(keys.ok()) << (keys.ok() ? "" : keys.error().text);
  return keys.ok() ? std::move(keys).value() : std::vector<openpgp::Entity>{};
}

// The address runs from a < to the next >, with at least one byte between. "a<b<c>" starts at the
// first <, giving b<c; in "x <> y <z>" the empty pair is passed over, giving z.
TEST(ExtractEmail, FollowsTheFirstMatchOfTheAddressPattern) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Alice <alice@example.org>", "alice@example.org"},
      {"a<b<c>", "b<c"},
      {"x <> y <z>", "z"},
      {"<abc", ""},
      {"no brackets", ""},
      {"A <p> B <q>", "p"},
      {"<not an address>", "not an address"},
      {"<line\nfeed>", "line\nfeed"},
      {"<>", ""},
      {"<<>", "<"},
      {"<\xff\xfe>", "\xff\xfe"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(extractEmail(c.in), c.out);
  }
}

TEST(Converter, EmptyKeyListGivesAnAbsentList) {
  EXPECT_FALSE(ConverterPgpToService({}).has_value());
}

TEST(Converter, FillsEveryFieldOfTheBuiltInKey) {
  std::vector<openpgp::Entity> keys = read_fixture("builtin/key.asc");
  PGPkeyList records = ConverterPgpToService(keys);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  const PGPkey& key = records->front();
  EXPECT_EQ(key.Fingerprint, "DF575D6B0C7FA2E3718CFC834871E1F481652436");
  EXPECT_EQ(key.Packet, test_support::armor_public(keys.front()));
  ASSERT_EQ(key.Uids.size(), 1u);
  const PGPUid& uid = key.Uids.front();
  EXPECT_FALSE(uid.Verify);
  // The token differs between conversions, so only its shape is checked: 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(uid.Token, std::regex("[0-9a-f]{32}"))) << uid.Token;
  EXPECT_EQ(uid.Email, "alice@key.example");
  EXPECT_EQ(uid.Name, "Alice Baker (test) <alice@key.example>");
  EXPECT_EQ(uid.Fingerprint, key.Fingerprint);
}

TEST(Converter, UserIdsFollowTheOrderReadWithTokensOfTheirOwn) {
  std::vector<openpgp::Entity> keys = read_fixture("keys/two-uids.asc");
  ASSERT_EQ(keys.size(), 1u);
  PGPkeyList a = ConverterPgpToService(keys);
  PGPkeyList b = ConverterPgpToService(keys);
  ASSERT_EQ(a->front().Uids.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& name = keys.front().identities[i].name;
    EXPECT_EQ(a->front().Uids[i].Name, std::string(name.begin(), name.end()));
    EXPECT_EQ(a->front().Uids[i].Name, b->front().Uids[i].Name);
    // Both lists come from the same keys, so a token cannot be a fixed function of the key or user
    // ID.
    EXPECT_NE(a->front().Uids[i].Token, b->front().Uids[i].Token);
  }
  EXPECT_NE(a->front().Uids[0].Token, a->front().Uids[1].Token);
  EXPECT_EQ(a->front().Packet, b->front().Packet) << "the order is fixed, so is the text";
}

openpgp::Status failing_serializer(const openpgp::Entity&, openpgp::Writer&) {
  return openpgp::Error::io("disk on fire");
}

class FailingWriter final : public openpgp::Writer {
 public:
  openpgp::Status write(openpgp::ByteSpan) override { return openpgp::Error::io("no room"); }
};

constexpr char kStamp[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(ConverterDeathTest, SerializerFailureIsLoggedAndEndsTheProcess) {
  std::vector<openpgp::Entity> keys = read_fixture("builtin/key.asc");
  ConverterSeams seams;
  seams.serialize = &failing_serializer;
  // EXPECT_EXIT runs the conversion in a child process and matches its stderr, so the exit leaves
  // the test program running.
  EXPECT_EXIT(ConverterPgpToService(keys, seams), testing::ExitedWithCode(1),
              std::string(kStamp) + "Error serializing public key: disk on fire\n$");
}

TEST(ConverterDeathTest, ArmorFailureIsLoggedAndEndsTheProcess) {
  std::vector<openpgp::Entity> keys = read_fixture("builtin/key.asc");
  FailingWriter sink;
  ConverterSeams seams;
  // Only the sink is replaced, so the error comes from writing the armor and not from serializing
  // the key.
  seams.armor_sink = &sink;
  EXPECT_EXIT(ConverterPgpToService(keys, seams), testing::ExitedWithCode(1),
              std::string(kStamp) + "Error encoding public key armor: no room\n$");
}

}  // namespace
}  // namespace storage
