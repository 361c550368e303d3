/*
 * Checks how a key becomes a store row, is merged with the stored one, is cut to the size policy
 * and is written with fewer user IDs. The tests sign packet blocks, read them with the openpgp
 * reader and pass the result through prepare_key; as_stored then gives the row the shape merge_key
 * takes as its stored side. Many expected results are the text of a second block holding the
 * wanted packets, so the order of packets matters in both. The fixture's keys are made afresh for
 * each test.
 */
#include "internal/service/store/stored_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/openpgp/keyring.h"
#include "internal/openpgp/packet.h"
#include "internal/openpgp/serialize.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/key_record.h"
#include "tests/support/fixtures.h"
#include "tests/support/key_builder.h"

namespace storage {
namespace {

using openpgp::Bytes;
using openpgp::Entity;
using openpgp::Result;
using test_support::at;
using test_support::bind;
using test_support::Block;
using test_support::certify;
using test_support::kBaseTime;
using test_support::key_signature;
using test_support::KeyKind;
using test_support::SigOptions;
using test_support::TestKey;

// An empty signature after a failure lets the test run on. Tests use this to put a signature
// straight into an Entity, past the checks of the key reader.
openpgp::Signature parsed(const Bytes& body) {
  Result<openpgp::Signature> sig = openpgp::parse_signature(body);
  EXPECT_TRUE(sig.ok()) << sig.error().text;
  return sig.ok() ? std::move(sig).value() : openpgp::Signature{};
}

Entity read_one(const Block& block) {
  Result<std::vector<Entity>> keys = openpgp::read_key_ring_packets(block.bytes());
  EXPECT_TRUE(keys.ok()) << keys.error().text;
  EXPECT_TRUE(keys.ok() && keys->size() == 1);
  return keys.ok() && keys->size() == 1 ? std::move(keys->front()) : Entity{};
}

PreparedKey prepared(Entity key, const KeyPolicy& policy = {}) {
  Result<PreparedKey> p = prepare_key(std::move(key), sha256({}), policy);
  EXPECT_TRUE(p.ok()) << p.error().text;
  return p.ok() ? std::move(p).value() : PreparedKey{};
}

PreparedKey prepared(const Block& block, const KeyPolicy& policy = {}) {
  Result<PreparedKey> p = prepare_key(read_one(block), sha256(block.bytes()), policy);
  EXPECT_TRUE(p.ok()) << p.error().text;
  return p.ok() ? std::move(p).value() : PreparedKey{};
}

// as_stored gives a key as a store reads it back: no token shown.
StoredKey as_stored(const PreparedKey& key) {
  StoredKey stored{7, key.row};
  // The digest stays when the token is cleared, and it is what merge_key has to carry over.
  for (UidRow& uid : stored.row.uids) uid.token.clear();
  return stored;
}

std::vector<std::string> names_of(const KeyRow& row) {
  std::vector<std::string> names;
  for (const UidRow& uid : row.uids) names.push_back(uid.name);
  return names;
}

class StoredKeyTest : public ::testing::Test {
 protected:
  const TestKey P = TestKey::make(KeyKind::kEd25519);
  const TestKey S = TestKey::make(KeyKind::kX25519);
  const TestKey T = TestKey::make(KeyKind::kEd25519);  // another key, a certifier
  const TestKey B = TestKey::make(KeyKind::kEd25519);

  // Returned by value, so a test can add packets to its own copy. The name is written twice and
  // must be the same both times, as the self-signature covers it.
  Block alice() const {
    return Block().key(P).uid("Alice <Alice@Example.org>").sig(self("Alice <Alice@Example.org>"));
  }
  Bytes self(const std::string& uid, uint32_t dt = 0) const { return certify(P, P, uid, at(dt)); }
};

TEST_F(StoredKeyTest, MergeIsTheUnionReadAgain) {
  const std::string a = "Alice <Alice@Example.org>";
  PreparedKey first = prepared(alice());
  StoredKey stored = as_stored(first);
  stored.row.uids[0].verified = true;

  // Incoming: a newer self-signature and a certification on the stored user
  // ID, a new user ID, a new subkey.
  Block incoming_block = Block()
                             .key(P)
                             .uid(a)
                             .sig(self(a, 10))
                             .sig(certify(T, P, a, at(5)))
                             .uid("bob")
                             .sig(self("bob"))
                             .subkey(S)
                             .sig(bind(P, S, 0x0C));
  PreparedKey incoming = prepared(incoming_block);
  incoming.row.input = sha256(incoming_block.bytes());

  Result<PreparedKey> merged = merge_key(stored, incoming, {});
  ASSERT_TRUE(merged.ok()) << merged.error().text;

  // The same as reading every packet of both at once, the stored ones first.
  Block everything = Block()
                         .key(P)
                         .uid(a)
                         .sig(self(a))
                         .sig(self(a, 10))
                         .sig(certify(T, P, a, at(5)))
                         .uid("bob")
                         .sig(self("bob"))
                         .subkey(S)
                         .sig(bind(P, S, 0x0C));
  const KeyRow& row = merged->row;
  EXPECT_EQ(row.fingerprint, stored.row.fingerprint);
  EXPECT_EQ(names_of(row), (std::vector<std::string>{a, "bob"}));
  ASSERT_EQ(merged->key.identities[0].signatures.size(), 3u);
  EXPECT_EQ(merged->key.identities[0].self_signature, 1u) << "the newer self-signature counts";
  ASSERT_EQ(row.handles.size(), 2u);
  EXPECT_EQ(row.handles[1].fingerprint, S.pub().fingerprint);
  // The digest of the input follows the incoming key, not the stored one.
  EXPECT_EQ(row.input, incoming.row.input);

  // The stored user ID keeps its state and digest, and shows no token; the
  // new one keeps the token incoming was given.
  EXPECT_TRUE(row.uids[0].verified);
  EXPECT_EQ(row.uids[0].token_digest, stored.row.uids[0].token_digest);
  EXPECT_TRUE(row.uids[0].token.empty());
  EXPECT_FALSE(row.uids[1].verified);
  EXPECT_EQ(row.uids[1].token, incoming.row.uids[1].token);
  EXPECT_EQ(row.uids[1].token_digest, incoming.row.uids[1].token_digest);
  EXPECT_EQ(row.uids[1].email_key, "");
  EXPECT_EQ(row.uids[0].email_key, "alice@example.org");

  // Both blocks were signed separately. Ed25519 gives the same signature for the same key and
  // data, so the texts can still agree octet for octet; the salted version 6 signatures further
  // down are made once and reused instead.
  EXPECT_EQ(row.packet, prepared(everything).row.packet);
  EXPECT_EQ(row.packet, test_support::armor_public(merged->key));
}

// The store's address of a user ID, as keys hold them: the row keeps the
// record's Email (extractEmail) and finds the user ID by store_address.
TEST_F(StoredKeyTest, AUserIdIsFoundByItsBracketedOrBareAddress) {
  using namespace std::string_literals;
  // "@x.test" is 7 octets, so the local part gets 256 - 7 = 249 and the whole address just reaches
  // 256, which is accepted. One letter more makes 257 and gives none. A leading space in front of
  // 256 gives none as well, though a short address has its spaces trimmed: the length counts
  // before trimming.
  const std::string long_local(256 - std::string("@x.test").size(), 'l');
  struct Case {
    std::string uid;
    std::string address;  // store_address; email_key is it with ASCII in lower case
  } cases[] = {
      {"Alice Baker (test) <Alice@Example.org>", "Alice@Example.org"},
      {"Bare@Example.org", "Bare@Example.org"},
      {"<solo@x.test>", "solo@x.test"},
      {"Two <a@x.test> <b@x.test>", "a@x.test"},
      {"c@x.test (work)", ""},
      {"Jörg@Bücher.example", "Jörg@Bücher.example"},
      {"Zoë <zoë@exämple.org>", "zoë@exämple.org"},
      {"nul\0@x.test"s, ""},
      {"nul@x.test\0"s, ""},
      {"N <a\0b@x.test>"s, "a\0b@x.test"s},
      {"", ""},
      {" \t spaced@x.test \r\n", "spaced@x.test"},
      {"tab\t@x.test", ""},
      {"del\x7f@x.test", ""},
      {"a b@x.test", ""},
      {"Name only", ""},
      {"@x.test", ""},
      {"local@", ""},
      {"two@@x.test", ""},
      {"a@b@x.test", ""},
      {"a@x.test <>", ""},
      {"a@x.test>", ""},
      {long_local + "@x.test", long_local + "@x.test"},
      {"l" + long_local + "@x.test", ""},
      {" " + long_local + "@x.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.uid));
    EXPECT_EQ(store_address(c.uid), c.address);
    const PreparedKey key = prepared(Block().key(P).uid(c.uid).sig(self(c.uid)));
    ASSERT_EQ(key.row.uids.size(), 1u);
    const UidRow& uid = key.row.uids[0];
    EXPECT_EQ(uid.name, c.uid);
    EXPECT_EQ(uid.email, extractEmail(c.uid));
    EXPECT_EQ(uid.email_key, email_key(c.address));
  }
  // The lookup form folds ASCII only.
  EXPECT_EQ(email_key(store_address("Jörg@Bücher.EXAMPLE")), "jörg@bücher.example");

  // A merge takes the address by the same rule.
  const PreparedKey stored = prepared(alice());
  PreparedKey incoming =
      prepared(alice().uid("Bare@Example.org").sig(self("Bare@Example.org")));
  Result<PreparedKey> merged = merge_key(as_stored(stored), incoming, {});
  ASSERT_TRUE(merged.ok()) << merged.error().text;
  ASSERT_EQ(merged->row.uids.size(), 2u);
  EXPECT_EQ(merged->row.uids[0].email_key, "alice@example.org");
  EXPECT_EQ(merged->row.uids[1].email, "");
  EXPECT_EQ(merged->row.uids[1].email_key, "bare@example.org");
}

// Signatures on the primary key itself: version 6 direct-key signatures and
// key revocations are merged like those of user IDs and subkeys.
TEST_F(StoredKeyTest, MergeTakesTheKeysOwnSignatures) {
  const TestKey V = TestKey::make(KeyKind::kEd25519, 6);
  const Bytes direct = key_signature(V, V, openpgp::kSigDirectKey, at(0));
  const Bytes newer_direct = key_signature(V, V, openpgp::kSigDirectKey, at(10));
  const Bytes revocation = key_signature(V, V, openpgp::kSigKeyRevocation, at(20));
  const Bytes uid_sig = certify(V, V, "v6", at(0));  // salted: made once
  // Builds the version 6 key with the given signatures directly after the primary key, which is
  // what makes them signatures on the key. uid_sig goes into each block unchanged, so the texts
  // differ in `own` alone.
  auto with = [&](std::vector<Bytes> own) {
    Block b = Block().key(V);
    for (const Bytes& sig : own) b.sig(sig);
    return b.uid("v6").sig(uid_sig);
  };
  StoredKey stored = as_stored(prepared(with({direct})));
  Result<PreparedKey> merged = merge_key(stored, prepared(with({newer_direct, revocation})), {});
  ASSERT_TRUE(merged.ok()) << merged.error().text;
  EXPECT_EQ(merged->key.direct_signatures.size(), 2u);
  EXPECT_EQ(merged->key.revocations.size(), 1u);
  EXPECT_EQ(merged->row.packet, prepared(with({revocation, direct, newer_direct})).row.packet);
}

// A merge adds and does not take away: an incoming key without the subkey and the certification
// leaves both in place, and the text stays the same to the octet.
TEST_F(StoredKeyTest, MergingWhatIsStoredChangesNothing) {
  const std::string a = "Alice <Alice@Example.org>";
  Block full = alice().sig(certify(T, P, a, at(3))).subkey(S).sig(bind(P, S, 0x0C));
  StoredKey stored = as_stored(prepared(full));

  struct Case {
    const char* name;
    Block incoming;
  } cases[] = {
      {"the same key", full},
      {"a key holding less", alice()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PreparedKey> merged = merge_key(stored, prepared(c.incoming), {});
    ASSERT_TRUE(merged.ok()) << merged.error().text;
    EXPECT_EQ(merged->row.packet, stored.row.packet);
    EXPECT_EQ(merged->row.handles.size(), stored.row.handles.size());
    ASSERT_EQ(merged->row.uids.size(), 1u);
    // The incoming key was prepared with a token of its own. For a user ID already stored that
    // token is dropped and the stored digest stays, so a token sent earlier is not cut off.
    EXPECT_EQ(merged->row.uids[0].token_digest, stored.row.uids[0].token_digest);
    EXPECT_TRUE(merged->row.uids[0].token.empty());
  }
}

TEST_F(StoredKeyTest, VerifiedWhenEitherSideSaysSo) {
  StoredKey stored = as_stored(prepared(alice()));
  KeyPolicy trust;
  trust.trust = true;
  // The trust is in how the incoming key was prepared; the merge itself runs under the default
  // policy. The opposite case, verified on the stored side, is part of the union test.
  Result<PreparedKey> merged = merge_key(stored, prepared(alice(), trust), {});
  ASSERT_TRUE(merged.ok()) << merged.error().text;
  EXPECT_TRUE(merged->row.uids[0].verified);
  EXPECT_EQ(merged->row.uids[0].token_digest, stored.row.uids[0].token_digest);
}

// A stray or forged packet on someone else's key: the merge fails with the
// reason, and the stored key is not touched.
TEST_F(StoredKeyTest, MergeThatDoesNotReadFailsWithTheReason) {
  const PreparedKey base = prepared(alice());
  const Entity& key = base.key;

  // The parts are put into copies of the Entity, not into a block, because the reader would refuse
  // or drop them before merge_key saw them.
  Entity forged_uid = key;
  openpgp::Identity mallory;
  mallory.name = {'m', 'a', 'l'};
  // The name matches what was signed and P is the issuer, so the signature itself is what fails to
  // verify.
  mallory.signatures.push_back(parsed(certify(P, P, "mal", at(1, true))));
  mallory.self_signature = 0;
  forged_uid.identities.push_back(mallory);

  Entity foreign_revocation = key;
  foreign_revocation.revocations.push_back(parsed(key_signature(B, P, openpgp::kSigKeyRevocation)));

  Entity foreign_subkey = key;
  openpgp::Subkey sub;
  sub.key = S.pub();
  sub.binding = parsed(bind(B, S, 0x0C));
  foreign_subkey.subkeys.push_back(sub);

  Entity garbage = key;
  // An unhashed area that cannot be written out again, so this case ends while the incoming key is
  // serialised, before the two are joined.
  garbage.identities[0].signatures[0].unhashed_area = {0xFF, 0xFF};

  Entity other = read_one(Block().key(B).uid("bob").sig(certify(B, B, "bob")));

  struct Case {
    const char* name;
    Entity incoming;
    std::string stored_packet;  // empty: the stored one
    std::string want;
  } cases[] = {
      {"forged self-certification on a new user ID", forged_uid, "",
       "merged key does not read: openpgp: invalid data: user ID self-signature invalid"},
      {"subkey bound by another key", foreign_subkey, "",
       "merged key does not read: openpgp: invalid data: subkey signature invalid"},
      {"garbage in a signature", garbage, "",
       "incoming key does not serialise: openpgp: invalid data"},
      {"another key", other, "", "cannot be merged into the stored key"},
      {"stored text that is not armor", key, "garbage", "stored key does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredKey stored = as_stored(base);
    if (!c.stored_packet.empty()) stored.row.packet = c.stored_packet;
    const StoredKey before = stored;
    PreparedKey incoming;
    // Only the entity is set and the row stays empty: merge_key works from the key's packets.
    incoming.key = c.incoming;
    Result<PreparedKey> merged = merge_key(stored, incoming, {});
    ASSERT_FALSE(merged.ok());
    EXPECT_NE(merged.error().text.find(c.want), std::string::npos) << merged.error().text;
    EXPECT_EQ(stored.row.packet, before.row.packet);
  }

  // A key revocation by a key that no direct-key signature designates costs
  // that packet, not the merge.
  PreparedKey revoked;
  revoked.key = foreign_revocation;
  Result<PreparedKey> kept = merge_key(as_stored(base), revoked, {});
  ASSERT_TRUE(kept.ok()) << kept.error().text;
  EXPECT_TRUE(kept->key.revocations.empty());
  EXPECT_TRUE(kept->key.revoker_revocations.empty());
  EXPECT_EQ(kept->row.packet, base.row.packet);
}

TEST_F(StoredKeyTest, MergeThatWouldLoseAStoredPartFails) {
  const PreparedKey base = prepared(alice().subkey(S).sig(bind(P, S, 0x0C)));
  StoredKey lost_uid = as_stored(base);
  // The row names a user ID that its packet text does not hold. The merged key is read from
  // packets and so cannot have it, and the merge fails instead of dropping the row's state.
  lost_uid.row.uids.push_back({"ghost", "", "", true, {}, ""});
  StoredKey lost_subkey = as_stored(base);
  lost_subkey.row.handles.push_back({T.pub().fingerprint, T.pub().key_id});

  Result<PreparedKey> a = merge_key(lost_uid, base, {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text, "openpgp: invalid data: merged key loses the stored user ID \"ghost\"");
  Result<PreparedKey> b = merge_key(lost_subkey, base, {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text,
            "openpgp: invalid data: merged key loses the stored subkey " + T.fingerprint_hex());
}

// Sizes are taken from real texts: keeping(n) gives the text with n certifications by other keys,
// and its length serves as the limit that should leave n.
TEST_F(StoredKeyTest, SizePolicyDropsTheCertificationsMetLastByOtherKeys) {
  const std::vector<std::string> uids = {"Alice <Alice@Example.org>", "bob"};
  // The self-signatures are older than every certification by another key,
  // and one of them is superseded: none of them may go.
  const std::vector<Bytes> self_sigs[] = {{self(uids[0], 1), self(uids[0], 0)}, {self(uids[1], 0)}};
  struct Cert {
    size_t uid;
    uint32_t t;
    Bytes body;
  };
  // The order is mixed in user ID and in time. Read in the key's order, those of user ID 0 come
  // first with times 11, 15, 14, 12, then those of user ID 1 with 13, 10. With room for three, 11,
  // 15 and 14 stay, so neither the newest nor the oldest are preferred.
  std::vector<Cert> certs = {{1, 13, {}}, {0, 11, {}}, {0, 15, {}},
                             {1, 10, {}}, {0, 14, {}}, {0, 12, {}}};
  for (size_t i = 0; i < certs.size(); ++i) {
    certs[i].body = certify(i % 2 ? B : T, P, uids[certs[i].uid], at(certs[i].t));
  }
  // keeping gives the key holding the first `n` certifications met (in the
  // key's order: the user IDs in turn, each with its own in `certs`' order),
  // whatever their creation times.
  auto keeping = [&](size_t n) {
    Block block = Block().key(P);
    // Counts across user IDs, not for each. met++ runs only for certifications of the user ID at
    // hand, because && stops before it for the others.
    size_t met = 0;
    for (size_t u = 0; u < uids.size(); ++u) {
      block.uid(uids[u]);
      for (const Bytes& sig : self_sigs[u]) block.sig(sig);
      for (const Cert& c : certs)
        if (c.uid == u && met++ < n) block.sig(c.body);
    }
    return prepared(block).row.packet;
  };
  const Block full = [&] {
    Block block = Block().key(P);
    for (size_t u = 0; u < uids.size(); ++u) {
      block.uid(uids[u]);
      for (const Bytes& sig : self_sigs[u]) block.sig(sig);
      for (const Cert& c : certs)
        if (c.uid == u) block.sig(c.body);
    }
    return block;
  }();

  // A limit equal to the text's size costs nothing. One octet less than the text with three costs
  // a whole certification, which leaves two, so 4 of 6 are dropped.
  struct Case {
    size_t limit;
    size_t dropped;
    std::string want;
  } cases[] = {
      {keeping(6).size(), 0, keeping(6)},
      {keeping(3).size(), 3, keeping(3)},
      {keeping(3).size() - 1, 4, keeping(2)},
      {keeping(0).size(), 6, keeping(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    KeyPolicy policy;
    policy.max_key_text = c.limit;
    PreparedKey key = prepared(full, policy);
    EXPECT_EQ(key.dropped_certifications, c.dropped);
    EXPECT_EQ(key.row.packet, c.want);
    EXPECT_EQ(key.row.packet, test_support::armor_public(key.key)) << "the key is the text's";
    EXPECT_EQ(key.key.identities[0].self_signature, 0u);
  }

  // A key's own packets beyond the limit keep all of them, within the
  // headroom, and none by other keys; beyond both it is refused.
  KeyPolicy tight;
  // The key's own text is one octet over the limit. A headroom of 1 lets it in, since limit + 1 is
  // its exact size; with a headroom of 0 it is refused.
  tight.max_key_text = keeping(0).size() - 1;
  tight.own_packets_headroom = 1;
  PreparedKey own_only = prepared(full, tight);
  EXPECT_EQ(own_only.dropped_certifications, 6u);
  EXPECT_EQ(own_only.row.packet, keeping(0));
  tight.own_packets_headroom = 0;
  Result<PreparedKey> refused = prepare_key(read_one(full), sha256({}), tight);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text,
            "openpgp: invalid data: key text of " + std::to_string(keeping(6).size()) +
                " octets, and of " + std::to_string(keeping(0).size()) +
                " without its 6 certifications by other keys, beyond the store's limit of " +
                std::to_string(tight.max_key_text) + " and its 0 octets of room for a key's own packets");

  // A merge is held to the same limit.
  KeyPolicy policy;
  policy.max_key_text = keeping(3).size();
  // The stored key holds a single self-signature; the incoming one brings the rest, and 3 of its 6
  // certifications must go to meet the limit. The verified state is not lost by that.
  StoredKey stored = as_stored(prepared(Block().key(P).uid(uids[0]).sig(self_sigs[0][0])));
  stored.row.uids[0].verified = true;
  Result<PreparedKey> merged = merge_key(stored, prepared(full), policy);
  ASSERT_TRUE(merged.ok()) << merged.error().text;
  EXPECT_EQ(merged->dropped_certifications, 3u);
  EXPECT_TRUE(merged->row.uids[0].verified);
}

// A flooded key: one user ID under many thousand certifications. The first
// met are kept, whatever the times they claim, and the policy costs time in
// proportion to the key.
TEST_F(StoredKeyTest, FloodedKeyKeepsTheCertificationsMetFirst) {
  const std::string a = "Alice <Alice@Example.org>";
  Entity key = read_one(alice());
  // The reader keeps certifications by other keys without checking them, so
  // one certification copied stands for many; their times alone differ.
  const openpgp::Signature cert = parsed(certify(T, P, a, at(1)));
  constexpr uint32_t kCount = 30000;
  for (uint32_t i = 0; i < kCount; ++i) {
    openpgp::Signature sig = cert;
    // 7919 and 30000 have no common factor, so the remainders run through 0 to 29,999 once each:
    // 0, 7919, 15838, 23757, then 31676 - 30000 = 1676. The largest product, 29,999 * 7919, is
    // about 238 million and fits uint32_t.
    sig.created = kBaseTime + (i * 7919) % kCount;  // every time once, out of order
    key.identities[0].signatures.push_back(std::move(sig));
  }
  KeyPolicy policy;
  policy.max_key_text = 64 * 1024;
  PreparedKey flooded = prepared(std::move(key), policy);
  const std::vector<openpgp::Signature>& kept = flooded.key.identities[0].signatures;
  ASSERT_GT(kept.size(), 1u);
  EXPECT_EQ(flooded.dropped_certifications, kCount + 1 - kept.size());
  EXPECT_LE(flooded.row.packet.size(), policy.max_key_text);
  // The text may fall short of the limit by less than 200 octets; a wider gap counts as having
  // dropped certifications that had room.
  EXPECT_GT(flooded.row.packet.size(), policy.max_key_text - 200) << "no more dropped than needed";
  EXPECT_TRUE(kept[0].issued_by(P.pub())) << "the self-signature stays";
  for (size_t i = 1; i < kept.size(); ++i) {
    // Index 0 is the self-signature, so kept[i] was added as number i - 1: kept[2] has the time
    // made for 1, which is 7919 past the base.
    EXPECT_EQ(kept[i].created, kBaseTime + ((i - 1) * 7919) % kCount) << i;
  }
}

TEST_F(StoredKeyTest, TextWithUidsKeepsOnlyTheNamedOnes) {
  Block block = alice()
                    .uid("bob")
                    .sig(self("bob"))
                    .sig(certify(T, P, "bob", at(2)))
                    .uid("carol")
                    .sig(self("carol"))
                    .subkey(S)
                    .sig(bind(P, S, 0x0C));
  const PreparedKey key = prepared(block);
  const std::string a = "Alice <Alice@Example.org>";

  struct Case {
    std::vector<std::string> names;
    // In the key's order, whatever the order of the names: {"carol", a} gives identities 0 and 2.
    // No names, or unknown ones, give the key without user IDs and not an error.
    std::vector<size_t> kept;  // identities of the key
  } cases[] = {
      {{a, "bob", "carol"}, {0, 1, 2}},
      {{"carol", a}, {0, 2}},
      {{"bob"}, {1}},
      {{}, {}},
      {{"nobody"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    // Starts from the whole key, so the subkey has to be in the text in each case; just the user
    // IDs, with the signatures under them, are chosen.
    Entity want = key.key;
    want.identities.clear();
    for (size_t i : c.kept) want.identities.push_back(key.key.identities[i]);
    Result<std::string> text = public_text_with_uids(key.row.packet, c.names);
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(*text, test_support::armor_public(want));
  }
  Result<std::string> bad = public_text_with_uids("not armor", {});
  EXPECT_FALSE(bad.ok());
}

TEST_F(StoredKeyTest, SecretKeyPacketsAnywhere) {
  const Bytes secret_body = [&] {
    Bytes b = P.body();
    b.insert(b.end(), {0, 0, 8, 0x55, 0x01, 0x56});  // a secret part, as framing sees it
    return b;
  }();
  const Block pub = alice();
  // The check goes by packet tags, so the packets need no valid signatures, nor to be whole: a
  // secret key cut short still counts, a public key cut short does not.
  struct Case {
    const char* name;
    Bytes packets;
    bool secret;
  } cases[] = {
      {"public key", pub.bytes(), false},
      {"nothing", {}, false},
      {"secret key", Block().packet(openpgp::kTagSecretKey, secret_body).uid("a").bytes(), true},
      {"secret subkey", Block(pub).packet(openpgp::kTagSecretSubkey, secret_body).bytes(), true},
      {"secret key in legacy framing",
       Block().legacy().packet(openpgp::kTagSecretKey, secret_body).bytes(), true},
      {"secret key cut short",
       Block(pub).packet(openpgp::kTagSecretKey, secret_body).cut(3).bytes(), true},
      {"public key cut short", Block(pub).cut(3).bytes(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holds_secret_key_packets(c.packets), c.secret);
  }

  // Past an octet that is no packet header the packet reader reads on at
  // the next octet, and so does the check.
  Bytes resynced = pub.bytes();
  // A packet header has its top bit set, so 0x00 cannot begin one. A check that stopped there
  // would miss the secret subkey after it.
  resynced.push_back(0x00);
  const Bytes secret = Block().packet(openpgp::kTagSecretSubkey, secret_body).bytes();
  resynced.insert(resynced.end(), secret.begin(), secret.end());
  EXPECT_TRUE(holds_secret_key_packets(resynced));
}

}  // namespace
}  // namespace storage
