// The key-ring reading in stages, run by run, against the reader over the
// whole stream at once: whatever a stream holds, the keys kept and the
// failure of the whole read are those of read_key_ring_outcome on all of it.
#include "internal/openpgp/key_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/openpgp/armor.h"
#include "tests/support/fixtures.h"
#include "tests/support/key_builder.h"

namespace openpgp {
namespace {

using test_support::bind;
using test_support::Block;
using test_support::certify;
using test_support::KeyKind;
using test_support::SigOptions;
using test_support::TestKey;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// describe writes a reading as "keys=N dropped=K,K fail=TEXT".
std::string describe(const KeyRingReading& r) {
  std::string s = "keys=" + std::to_string(r.keys.size()) + " dropped=";
  for (size_t i = 0; i < r.dropped.size(); ++i) {
    if (i > 0) s += ",";
    s += std::to_string(r.dropped[i].key);
  }
  s += " fail=" + (r.failure ? r.failure->text : "-");
  return s;
}

// expect_same_as_whole_read checks `body` read key by key against the whole
// read: the same keys, and a failure exactly where the whole read fails.
// whole_read is the reader's result over the whole stream in one pass.
Result<std::vector<Entity>> whole_read(ByteSpan body) {
  KeyRingOutcome outcome = read_key_ring_outcome(body);
  if (outcome.ended) return std::move(*outcome.ended);
  if (outcome.keys.empty() && outcome.last_dropped) return std::move(*outcome.last_dropped);
  return std::move(outcome.keys);
}

void expect_same_as_whole_read(const Bytes& body, const KeyRingReading& r) {
  auto whole = whole_read(body);
  if (whole) {
    EXPECT_FALSE(r.failure) << r.failure->text;
    EXPECT_EQ(test_support::summarize(r.keys), test_support::summarize(*whole));
    return;
  }
  EXPECT_TRUE(r.keys.empty()) << test_support::summarize(r.keys);
  // The whole read fails with the failure that ended it, or, when every key
  // was dropped, with the last dropped key's text.
  const std::string& seen =
      r.failure ? r.failure->text
                : (r.dropped.empty() ? std::string("-") : r.dropped.back().error.text);
  EXPECT_EQ(seen, whole.error().text);
}

class KeyRuns : public ::testing::Test {
 protected:
  KeyRuns()
      : a_(TestKey::make(KeyKind::kEdDsaLegacy)),
        b_(TestKey::make(KeyKind::kEdDsaLegacy)),
        c_(TestKey::make(KeyKind::kEdDsaLegacy)),
        sub_(TestKey::make(KeyKind::kEcdhLegacy)) {}

  // key is a v4 key with one user ID and an encryption subkey; `uid_sig`
  // and `binding` say how its two signatures are made.
  Bytes key(const TestKey& k, const std::string& name, SigOptions uid_sig = {},
            SigOptions binding = {}) const {
    return Block()
        .key(k)
        .uid(name)
        .sig(certify(k, k, name, uid_sig))
        .subkey(sub_)
        .sig(bind(k, sub_, 0x0C, binding))
        .bytes();
  }

  static SigOptions broken() {
    SigOptions o;
    o.flip_value = true;
    return o;
  }

  TestKey a_, b_, c_, sub_;
};

TEST_F(KeyRuns, KeysAndFailuresAreThoseOfTheWholeRead) {
  const Bytes good_a = key(a_, "A <a@example.org>");
  const Bytes good_c = key(c_, "C <c@example.org>");
  const Bytes bad_b = key(b_, "B <b@example.org>", broken());
  const Bytes b_head = Block().key(b_).uid("B").sig(certify(b_, b_, "B")).bytes();
  const Bytes marker = Block().packet(kTagMarker, as_bytes("PGP")).bytes();

  SigOptions no_time;
  no_time.creation_time = false;
  // A signature packet that parses with an invalid-data failure.
  const Bytes bad_sig_packet = Block().sig(certify(b_, b_, "B", no_time)).bytes();
  // After a user ID, a subkey binding is of the wrong type.
  const Bytes wrong_type = Block().sig(bind(b_, sub_, 0x0C)).bytes();
  const Bytes v5_key =
      Block()
          .packet(kTagPublicKey, test_support::raw_key_body(5, kEd25519, Bytes(32, 7)))
          .uid("five")
          .bytes();
  // A primary key packet whose curve OID has a reserved length.
  const Bytes malformed_key =
      Block().packet(kTagPublicKey, Bytes{4, 0, 0, 0, 0, kEdDsaLegacy, 0}).bytes();
  const Bytes short_key = Block().packet(kTagPublicKey, Bytes{4}).bytes();
  const Bytes critical = Block().packet(19, Bytes{1, 2}).bytes();
  // Subkeys the reader passes over with the signatures after them.
  const Bytes v5_subkey =
      Block()
          .packet(kTagPublicSubkey, test_support::raw_key_body(5, kEd25519, Bytes(32, 7)))
          .sig(bind(b_, sub_, 0x0C))
          .bytes();
  const Bytes unknown_algorithm_subkey =
      Block().packet(kTagPublicSubkey, test_support::raw_key_body(4, 99, Bytes{1, 2, 3})).bytes();
  const Bytes tag_0 = Block().packet(0, Bytes{1}).bytes();
  const Bytes cut_signature = Block().sig(bind(b_, sub_, 0x0C)).cut(3).bytes();

  // Packet framings the splitter must follow: a key packet and a user ID in
  // partial lengths, and a last packet of indeterminate length.
  const std::string name = "P <p@example.org>";
  Bytes partial = {0xC6, 0xE5};  // tag 6, a first part of 32 octets
  partial.insert(partial.end(), a_.body().begin(), a_.body().begin() + 32);
  partial.push_back(static_cast<uint8_t>(a_.body().size() - 32));
  partial.insert(partial.end(), a_.body().begin() + 32, a_.body().end());
  partial.insert(partial.end(), {0xCD, 0xE2});  // tag 13, a first part of 4 octets
  partial.insert(partial.end(), name.begin(), name.begin() + 4);
  partial.push_back(static_cast<uint8_t>(name.size() - 4));
  partial.insert(partial.end(), name.begin() + 4, name.end());
  partial = cat({partial, Block().sig(certify(a_, a_, name)).bytes()});
  Bytes indeterminate = Block().legacy().key(c_).uid("C").bytes();
  const Bytes last_sig = certify(c_, c_, "C");
  indeterminate.push_back(0x80 | kTagSignature << 2 | 3);
  indeterminate.insert(indeterminate.end(), last_sig.begin(), last_sig.end());

  const std::string eof = "unexpected EOF";
  struct Case {
    std::string name;
    Bytes body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty body", {}, "keys=0 dropped= fail=-"},
      {"three keys", cat({good_a, key(b_, "B"), good_c}), "keys=3 dropped= fail=-"},
      {"the middle key's self-signature broken", cat({good_a, bad_b, good_c}),
       "keys=2 dropped=2 fail=-"},
      {"the only key broken", bad_b, "keys=0 dropped=1 fail=-"},
      {"a subkey binding broken", cat({good_a, key(b_, "B", {}, broken())}),
       "keys=1 dropped=2 fail=-"},
      {"packets before the first key", cat({Block().uid("stray").bytes(), good_a}),
       "keys=1 dropped=1 fail=-"},
      {"marker packets before and between keys", cat({marker, good_a, marker, good_c}),
       "keys=2 dropped= fail=-"},
      {"a version 5 key between keys", cat({good_a, v5_key, good_c}), "keys=2 dropped=2 fail=-"},
      // The reader passes over the version 5 key as part of the dropped one:
      // one dropped key, and the next key read is the second it meets.
      {"a version 5 key after a dropped key", cat({bad_b, v5_key, good_c}),
       "keys=1 dropped=1 fail=-"},
      {"a version 5 key after a dropped key, then a dropped key",
       cat({bad_b, v5_key, bad_b, good_c}), "keys=1 dropped=1,2 fail=-"},
      {"version 5 keys alone", cat({v5_key, v5_key}), "keys=0 dropped=1 fail=-"},
      {"a malformed key packet ends the key before it", cat({good_a, malformed_key, good_c}),
       "keys=1 dropped=1 fail=-"},
      {"a key packet cut inside ends the read", cat({good_a, b_head, short_key, good_c}),
       "keys=0 dropped= fail=" + eof},
      {"a malformed signature the key reads", cat({good_a, b_head, bad_sig_packet, good_c}),
       "keys=2 dropped=2 fail=-"},
      {"a malformed signature passed over after a dropped key",
       cat({good_a, b_head, wrong_type, bad_sig_packet, good_c}),
       "keys=0 dropped= fail=openpgp: invalid data: signature without creation time"},
      {"an octet without its high bit after a key", cat({good_a, Bytes{0x01}, good_c}),
       "keys=1 dropped=1 fail=-"},
      {"an unknown critical packet in a key", cat({good_a, b_head, critical, good_c}),
       "keys=0 dropped= fail=openpgp: unknown critical packet type: 19"},
      {"an unknown critical packet among a subkey's signatures",
       cat({good_a, key(b_, "B"), critical, good_c}), "keys=2 dropped=2 fail=-"},
      {"the stream cut short in a certification",
       cat({good_a, Bytes(b_head.begin(), b_head.end() - 5)}), "keys=0 dropped= fail=" + eof},
      {"cut short among the last subkey's signatures",
       cat({good_a, Bytes(good_c.begin(), good_c.end() - 3)}), "keys=1 dropped=2 fail=-"},
      {"a packet cut short after a version 5 subkey",
       cat({good_a, key(b_, "B"), v5_subkey, cut_signature}), "keys=1 dropped=2 fail=-"},
      {"a tag 0 packet after a version 5 subkey",
       cat({good_a, key(b_, "B"), v5_subkey, tag_0, good_c}), "keys=2 dropped=2 fail=-"},
      {"a tag 0 packet after a subkey of an unknown algorithm",
       cat({good_a, key(b_, "B"), unknown_algorithm_subkey, tag_0, good_c}),
       "keys=2 dropped=2 fail=-"},
      {"a packet cut short after a subkey of an unknown algorithm",
       cat({good_a, key(b_, "B"), unknown_algorithm_subkey, cut_signature}),
       "keys=1 dropped=2 fail=-"},
      {"partial lengths", cat({partial, good_c}), "keys=2 dropped= fail=-"},
      {"indeterminate length at the end", cat({good_a, indeterminate}), "keys=2 dropped= fail=-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRingReading r = read_key_ring_runs(c.body, std::nullopt);
    EXPECT_EQ(describe(r), c.want);
    expect_same_as_whole_read(c.body, r);
  }
}

TEST_F(KeyRuns, DroppedKeyCarriesTheReadersText) {
  Bytes body = cat({key(a_, "A"), key(b_, "B", broken()), key(c_, "C")});
  KeyRingReading r = read_key_ring_runs(body, std::nullopt);
  ASSERT_EQ(r.dropped.size(), 1u);
  EXPECT_EQ(r.dropped[0].key, 2u);
  EXPECT_EQ(r.dropped[0].error.text,
            "openpgp: invalid data: user ID self-signature invalid: openpgp: invalid signature: "
            "EdDSA verification failure");
  // Alone, the key fails the read with the same text.
  auto alone = whole_read(key(b_, "B", broken()));
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().text, r.dropped[0].error.text);
}

TEST_F(KeyRuns, ArmorFaultFailsTheBlock) {
  Bytes body = cat({key(a_, "A"), key(c_, "C")});
  KeyRingReading r = read_key_ring_runs(body, Error::corrupt_armor("armor invalid"));
  EXPECT_EQ(describe(r), "keys=0 dropped= fail=openpgp: invalid data: armor invalid");
}

TEST(KeyRunsFixtures, EveryFixtureReadsAsWhole) {
  for (const test_support::Fixture& f : test_support::all_fixtures()) {
    SCOPED_TRACE(f.name);
    auto block = decode_armor(as_bytes(f.armored));
    ASSERT_TRUE(block.ok());
    KeyRingReading r = read_key_ring_runs(block->body, block->body_fault);
    EXPECT_EQ(test_support::summarize(r.keys), f.expect);
    EXPECT_TRUE(r.dropped.empty());
    expect_same_as_whole_read(block->body, r);
  }
}

// split_keys gives the runs (offset, size) of a whole stream, cut at once.
std::vector<std::pair<size_t, size_t>> split_keys(ByteSpan packets) {
  KeyCutter cutter(SIZE_MAX);
  std::vector<KeyPiece> pieces;
  cutter.feed(packets, &pieces);
  cutter.finish(&pieces);
  std::vector<std::pair<size_t, size_t>> runs;
  for (const KeyPiece& piece : pieces) {
    const auto& run = std::get<KeyRun>(piece);
    runs.emplace_back(static_cast<size_t>(run.offset), run.packets.size());
  }
  return runs;
}

// The cutter, fed a stream as it arrives, cuts it where it cuts the whole.
TEST_F(KeyRuns, CutterCutsAStreamAsItArrives) {
  Bytes stream = cat({Block().packet(kTagMarker, as_bytes("PGP")).bytes(), key(a_, "A"),
                      Bytes{0x01}, key(b_, "B", broken()), key(c_, "C")});
  for (size_t step : {1, 7, 100}) {
    SCOPED_TRACE(step);
    std::vector<std::pair<size_t, size_t>> runs;
    KeyCutter cutter(SIZE_MAX);
    std::vector<KeyPiece> pieces;
    for (size_t start = 0; start < stream.size(); start += step) {
      cutter.feed(ByteSpan(stream).subspan(start, std::min(step, stream.size() - start)), &pieces);
    }
    cutter.finish(&pieces);
    for (const KeyPiece& piece : pieces) {
      const auto& run = std::get<KeyRun>(piece);
      runs.emplace_back(run.offset, run.packets.size());
      EXPECT_TRUE(std::equal(run.packets.begin(), run.packets.end(), stream.begin() + run.offset));
    }
    EXPECT_EQ(runs, split_keys(stream));
    EXPECT_EQ(runs.size(), 3u);
  }
}

}  // namespace
}  // namespace openpgp
