// The key server's routes, called in process over a fresh store on each
// backend: what each URL answers, that only verified identities are served
// or found, and that a client past its upload limit is refused before the
// store is touched.

#include "internal/service/server/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/packet.h"
#include "internal/service/server/hkp_index.h"
#include "internal/service/server/query.h"
#include "internal/service/storage/hex.h"
#include "internal/service/store/store.h"
#include "tests/keystore/command/store_urls.h"
#include "tests/server/wire.h"
#include "tests/store/backends/store_keys.h"
#include "tests/support/key_builder.h"
#include "tests/support/packets.h"
#include "tests/support/temp_dir.h"

namespace {

using server::Request;
using server::Response;
using store_test::StoreKey;
using test_support::Block;
using test_support::RawSubpacket;
using wire_test::form_encoded;

// 31,536,000 seconds, with no leap days. The expected listings add the same constant, so they
// match to the second.
constexpr uint32_t kYear = 365 * 24 * 60 * 60;

// with_hashed gives a sound signature's options with `hashed` subpackets.
test_support::SigOptions with_hashed(std::vector<RawSubpacket> hashed) {
  test_support::SigOptions options;
  options.hashed = std::move(hashed);
  return options;
}

// Writes the seconds as four octets, highest first, as OpenPGP stores times. kYear becomes 01 E1
// 33 80.
RawSubpacket seconds_subpacket(uint8_t type, uint32_t seconds) {
  return {type,
          {static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16),
           static_cast<uint8_t>(seconds >> 8), static_cast<uint8_t>(seconds)}};
}

// Served is what an armored answer holds: its primary keys and the texts
// of its user IDs, and whether a user attribute or secret key is among them.
struct Served {
  // A get must answer a single key, so the lookup tests expect exactly 1 here.
  size_t primaries = 0;
  std::vector<std::string> uids;
  bool other = false;
};

// Takes off the armor and sorts the packets by tag, without the store's own reader, so an answer
// is judged by what is really in it. If the armor does not decode, the failure is recorded and an
// empty Served returned, so the caller's comparisons still run.
Served served_packets(const std::string& armored) {
  Served served;
  openpgp::Result<openpgp::ArmorBlock> block = openpgp::decode_armor(openpgp::as_bytes(armored));
  EXPECT_TRUE(block.ok());
  if (!block.ok()) return served;
  for (const test_support::RawPacket& p : test_support::split_packets(block->body)) {
    if (p.tag == openpgp::kTagPublicKey) ++served.primaries;
    // Kept in the order of the packets, so comparing the list checks order and duplicates too.
    if (p.tag == openpgp::kTagUserId) served.uids.emplace_back(p.text());
    if (p.tag == openpgp::kTagUserAttribute || p.tag == openpgp::kTagSecretKey) served.other = true;
  }
  return served;
}

// Gives the first value under that exact name. A missing header gives "<absent>", which cannot be
// mistaken for a header that is present but empty.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [field, value] : r.headers) {
    if (field == name) return value;
  }
  return "<absent>";
}

// The name becomes part of each test's name, and the function makes the URL of a store for that
// backend.
const command_test::Backend kBackends[] = {{"sqlite", command_test::sqlite_url},
                                           {"postgres", command_test::postgres_url}};

// Each test gets its own store and its own Routes over it. The helpers fill in a Request and call
// handle directly, so no socket or HTTP parser takes part. A test that needs another configuration
// replaces routes_ or builds a second Routes over the same store.
class RoutesTest : public test_support::TempDirTest,
                   public ::testing::WithParamInterface<command_test::Backend> {
 protected:
  RoutesTest() : TempDirTest("server_routes") {}

  // The directory must exist before the store is opened in it, so the base class goes first. A
  // failed ASSERT leaves only this function, which is why a derived SetUp has to ask
  // HasFatalFailure before it uses store_.
  void SetUp() override {
    TempDirTest::SetUp();
    auto opened = storage::Store::open(GetParam().make_url(dir_, "store"));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store_ = std::move(*opened);
    server::RouteConfig config;
    // Small, so that four generated keys are enough to go past it.
    config.max_keys_per_upload = 3;
    routes_ = std::make_unique<server::Routes>(*store_, config);
  }

  // put stores `block` and verifies the user IDs of `verified`.
  void put(const Block& block, const std::vector<std::string>& verified = {}) {
    std::vector<storage::PreparedKey> keys;
    keys.push_back(store_test::prepare(block));
    auto results = store_->put(std::move(keys));
    ASSERT_TRUE(results.ok()) << results.error().text;
    // One key was put, so there is one result. Its record carries the token of each user ID, which
    // an upload's answer does not show, and the token is what verify takes.
    for (const storage::PGPUid& uid : results->at(0).record.Uids) {
      if (std::find(verified.begin(), verified.end(), uid.Name) == verified.end()) continue;
      auto done = store_->verify(uid.Token);
      ASSERT_TRUE(done.ok() && *done == storage::VerifyResult::kVerified) << uid.Name;
    }
  }

  // The target holds path and query, already percent-encoded. The empty default user agent matters
  // for an index: version 6 keys are not listed to such a client.
  Response get(const std::string& target, std::string user_agent = "") {
    Request request;
    request.method = "GET";
    request.target = target;
    request.user_agent = std::move(user_agent);
    return routes_->handle(request);
  }

  // Armor holds '+', '=' and line breaks, which a form body would read as something else, so the
  // text has to be encoded first. An unencoded '+' would arrive as a space and spoil the base64.
  Response upload(const std::string& keytext, const std::string& client = "") {
    Request request;
    request.method = "POST";
    request.target = "/pks/add";
    request.content_type = "application/x-www-form-urlencoded";
    request.body = "keytext=" + form_encoded(keytext);
    request.client = client;
    return routes_->handle(request);
  }

  // Declared before routes_, which is built over it: members are destroyed in reverse order, so
  // the store goes last.
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<server::Routes> routes_;
};

// A key with a verified user ID, an unverified one and one without an
// address; a key with none verified; a version 6 key; two keys of one
// verified address, stored one after the other.
class LookupTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (HasFatalFailure()) return;
    Block alice_block;
    // Only the first certification carries the two 20-year subpackets. Type 9 sets the end of the
    // key and type 3 the end of this user ID, so the index shows an end for both, and none for the
    // second address.
    alice_block.key(alice.primary)
        .uid(kAlice)
        .sig(test_support::certify(
            alice.primary, alice.primary, kAlice,
            with_hashed({seconds_subpacket(9, 20 * kYear), seconds_subpacket(3, 20 * kYear)})))
        .uid(kAliceOther)
        .sig(test_support::certify(alice.primary, alice.primary, kAliceOther))
        .uid(kAliceName)
        .sig(test_support::certify(alice.primary, alice.primary, kAliceName))
        .uid(kAliceOld)
        .sig(test_support::certify(alice.primary, alice.primary, kAliceOld))
        .subkey(alice.subkeys[0])
        .sig(test_support::bind(alice.primary, alice.subkeys[0], 0x02));
    // Verified, a user ID without an address is still never served.
    put(alice_block, {kAlice, kAliceOther, kAliceName});
    // Nothing is verified, so this key can be found by fingerprint but not by address.
    put(bob.block({kBob}));
    put(carol.block({kCarol}), {kCarol});
    // The order of these two puts matters: a lookup by the shared address must answer the key
    // stored last, gina_new.
    put(gina_old.block({kGina}), {kGina});
    put(gina_new.block({kGina}), {kGina});
  }

  static constexpr const char* kAlice = "Alice <alice@example.org>";
  static constexpr const char* kAliceOther = "Alice at work <alice@work.example>";
  // Verified in SetUp and yet expected in no answer, which separates "verified" from "has an
  // address".
  static constexpr const char* kAliceName = "Alice, no address";
  static constexpr const char* kAliceOld = "Alice <alice@old.example>";  // never verified
  static constexpr const char* kBob = "Bob <bob@example.org>";
  static constexpr const char* kCarol = "Carol <carol@example.org>";
  static constexpr const char* kGina = "Gina <gina@example.org>";

  StoreKey alice = StoreKey::make(4, 1);
  StoreKey bob = StoreKey::make(4, 1);
  // The version 6 key. Its subkey is used to show that a subkey's fingerprint leads to the primary
  // key in this version too.
  StoreKey carol = StoreKey::make(6, 1);
  StoreKey gina_old = StoreKey::make(4, 0);
  StoreKey gina_new = StoreKey::make(4, 0);
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Asks for the same few keys in each way a client may name them, then takes the armored answer
// apart. Whatever the search, the user IDs must be the same: for Alice two of her four, since one
// is unverified and one has no address.
TEST_P(LookupTest, GetAnswersOneKeyWithOnlyItsVerifiedAddressUserIds) {
  struct Case {
    std::string target;
    std::string fingerprint;  // of the key answered
    std::vector<std::string> uids;
  };
  const std::string lookup = "/pks/lookup?op=get&options=mr&search=";
  // The forms covered are upper and lower case, with and without 0x, fingerprint and key ID,
  // primary key and subkey, and the address plain, percent-encoded or in angle brackets (%3C and
  // %3E). The /vks/v1 paths must give the same answers as /pks/lookup.
  const std::vector<Case> cases = {
      {lookup + "0x" + alice.fingerprint(), alice.fingerprint(), {kAlice, kAliceOther}},
      {lookup + lower(alice.fingerprint()), alice.fingerprint(), {kAlice, kAliceOther}},
      {lookup + "0X" + alice.key_id(), alice.fingerprint(), {kAlice, kAliceOther}},
      {lookup + "0x" + lower(alice.key_id()), alice.fingerprint(), {kAlice, kAliceOther}},
      {lookup + "0x" + alice.subkeys[0].fingerprint_hex(), alice.fingerprint(), {kAlice, kAliceOther}},
      {lookup + alice.key_id(0), alice.fingerprint(), {kAlice, kAliceOther}},
      {lookup + "0x" + carol.fingerprint(), carol.fingerprint(), {kCarol}},
      {lookup + lower(carol.subkeys[0].fingerprint_hex()), carol.fingerprint(), {kCarol}},
      {lookup + "0x" + carol.key_id(), carol.fingerprint(), {kCarol}},
      // None verified: the key, without user IDs.
      {lookup + "0x" + bob.fingerprint(), bob.fingerprint(), {}},
      // By address: verified only, compared without regard to case.
      {lookup + "alice@example.org&exact=on", alice.fingerprint(), {kAlice, kAliceOther}},
      {lookup + "ALICE%40Example.ORG", alice.fingerprint(), {kAlice, kAliceOther}},
      {lookup + "%3Ccarol@example.org%3E&exact=on", carol.fingerprint(), {kCarol}},
      // Two keys verified the address: the one stored last.
      {lookup + "gina@example.org&exact=on", gina_new.fingerprint(), {kGina}},
      {"/vks/v1/by-fingerprint/" + alice.fingerprint(), alice.fingerprint(), {kAlice, kAliceOther}},
      {"/vks/v1/by-fingerprint/" + lower(carol.fingerprint()), carol.fingerprint(), {kCarol}},
      {"/vks/v1/by-keyid/" + alice.key_id(0), alice.fingerprint(), {kAlice, kAliceOther}},
      {"/vks/v1/by-email/alice%40example.org", alice.fingerprint(), {kAlice, kAliceOther}},
      {"/vks/v1/by-fingerprint/" + bob.fingerprint(), bob.fingerprint(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = get(c.target);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.content_type, "application/pgp-keys");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(r, "X-HKP-Results-Count"), "1");
    const Served served = served_packets(r.body);
    EXPECT_EQ(served.primaries, 1u);
    EXPECT_EQ(served.uids, c.uids);
    EXPECT_FALSE(served.other);
    // The answer is the key asked for: its primary key's fingerprint.
    auto again = storage::read_stored_text(r.body, store_->policy());
    // Only rows that expect user IDs are read back and compared by fingerprint. Bob's rows are
    // held to one primary key and an empty list.
    if (!c.uids.empty()) {
      ASSERT_TRUE(again.ok()) << again.error().text;
      EXPECT_EQ(storage::fingerprint_text(again->primary.fingerprint), c.fingerprint);
    }
  }
}

// Separates a search that is well formed but finds nothing, a 404, from one the server does not
// take, a 400. An op it does not offer is a 501.
TEST_P(LookupTest, MissesAndRefusals) {
  struct Case {
    std::string target;
    unsigned status;
    std::string text;  // in the body
  };
  const std::string lookup = "/pks/lookup?op=get&options=mr&search=";
  // The 40 and 64 digits are the lengths of version 4 and version 6 fingerprints, so those rows
  // get as far as the search. substr(8) leaves the last 8 of a key ID's 16 digits, a form that is
  // refused even though the key exists. The unverified addresses get the same answer as an unknown
  // one, so a client cannot tell that the key is stored. The 0x prefix is taken by /pks/lookup but
  // refused by /vks/v1/by-fingerprint, and a target without its leading slash is a bad request,
  // not a missing page.
  const std::vector<Case> cases = {
      {lookup + "0x" + std::string(40, 'A'), 404, "no key found"},
      {lookup + std::string(64, 'b'), 404, "no key found"},
      {lookup + "0x0123456789ABCDEF", 404, "no key found"},
      // Found only through a verified user ID.
      {lookup + "bob@example.org&exact=on", 404, "no key found"},
      {lookup + "nobody@example.org", 404, "no key found"},
      {lookup + "alice@old.example", 404, "no key found"},
      {lookup + "0x" + alice.key_id().substr(8), 400, "fingerprint"},
      {lookup + alice.key_id().substr(8), 400, "fingerprint"},
      {lookup + "0x123", 400, "not a fingerprint"},
      {lookup + "Alice", 400, "not offered"},
      {lookup + "alice@", 400, "not offered"},
      {"/pks/lookup?op=index&options=mr&search=Alice%20Test", 400, "not offered"},
      {"/pks/lookup?op=index&options=mr&search=example.org", 400, "not offered"},
      {"/pks/lookup?op=get&options=mr", 400, "no search"},
      {"/pks/lookup?search=alice@example.org", 400, "no op"},
      {"/pks/lookup?op=stats", 501, "not offered"},
      {"/pks/lookup?op=get&search=%zz", 400, "does not decode"},
      {"/pks/lookup?op=get&search=%4", 400, "does not decode"},
      {"/vks/v1/by-fingerprint/" + std::string(40, 'C'), 404, "no key found"},
      {"/vks/v1/by-fingerprint/0x" + alice.fingerprint(), 400, "not a fingerprint"},
      {"/vks/v1/by-keyid/" + alice.fingerprint(), 400, "not a key ID"},
      {"/vks/v1/by-email/bob%40example.org", 404, "no key found"},
      {"/vks/v1/by-email/Bob", 400, "not an address"},
      {"/vks/v1/by-email/", 400, "not an address"},
      {"/vks/v1/uploads", 404, "no such page"},
      {"/vks/v1/by-keyid/" + alice.key_id() + "/x", 404, "no such page"},
      {"/index.html", 404, "no such page"},
      {"/pks/lookupx?op=get", 404, "no such page"},
      {"pks/lookup", 400, "bad request target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
}

// A known path with the wrong method is a 405, not a 404, and HTTP requires such an answer to name
// the allowed methods in Allow.
TEST_P(LookupTest, WrongMethodsAreRefusedWithAllow) {
  struct Case {
    std::string method, target, allow;
  };
  for (const Case& c : std::vector<Case>{{"POST", "/pks/lookup?op=get&search=x", "GET"},
                                         {"GET", "/pks/add", "POST"},
                                         {"PUT", "/pks/add", "POST"},
                                         {"DELETE", "/vks/v1/by-keyid/" + alice.key_id(), "GET"}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Built by hand because get and upload each fix their method.
    Request request;
    request.method = c.method;
    request.target = c.target;
    const Response r = routes_->handle(request);
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(header(r, "Allow"), c.allow);
  }
}

TEST_P(LookupTest, IndexListsTimesAndOnlyServedUserIds) {
  const std::string fpr = alice.fingerprint();
  // The key's line carries its creation time, then its end, then an empty field for flags. The
  // first user ID has an end of its own, 20 years after kBaseTime, while the second leaves that
  // field empty. The unverified user ID and the one without an address are left out without a
  // trace.
  const std::string expected = "info:1:1\npub:" + fpr + ":22:255:" +
                               std::to_string(test_support::kBaseTime) + ":" +
                               std::to_string(test_support::kBaseTime + 20 * kYear) +
                               ":\nuid:Alice <alice@example.org>:" +
                               std::to_string(test_support::kBaseTime) + ":" +
                               std::to_string(test_support::kBaseTime + 20 * kYear) +
                               ":\nuid:Alice at work <alice@work.example>:" +
                               std::to_string(test_support::kBaseTime) + "::\n";
  // The way the key was found must not change the listing, and vindex must answer the same as
  // index.
  for (const std::string& search : {std::string("alice@example.org"), "0x" + fpr, alice.key_id(0)}) {
    for (const std::string op : {"index", "vindex"}) {
      SCOPED_TRACE(op + " " + search);
      const Response r = get("/pks/lookup?op=" + op + "&options=mr&fingerprint=on&search=" + search);
      ASSERT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(r.body, expected);
      EXPECT_EQ(header(r, "X-HKP-Results-Count"), "1");
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    }
  }
  // A key with none verified is listed by fingerprint, without user IDs;
  // by its address it is not found.
  Response bob_listing = get("/pks/lookup?op=index&options=mr&search=0x" + bob.fingerprint());
  // The two colons at the end enclose an empty end time and come before empty flags: this key
  // neither ends nor is revoked.
  EXPECT_EQ(bob_listing.body, "info:1:1\npub:" + bob.fingerprint() + ":22:255:" +
                                  std::to_string(test_support::kBaseTime) + "::\n");
  // An index that finds nothing is still a listing, with a count of 0, where a get for the same
  // address is a 404.
  EXPECT_EQ(get("/pks/lookup?op=index&options=mr&search=bob@example.org").body, "info:1:0\n");
}

// Carol's key is the version 6 one. Where it is held back the listing says 0 keys, as if the
// search had found nothing.
TEST_P(LookupTest, IndexListsVersion6KeysOnlyToClientsOtherThanGpg22) {
  const std::string target = "/pks/lookup?op=index&options=mr&search=carol@example.org";
  struct Case {
    std::string user_agent;
    bool listed;
  };
  // A client that sends no user agent is treated like GnuPG 2.2, so a version 6 key is listed only
  // to one that names itself as something else.
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"GnuPG/2.2.40", false},
                                         {"curl/7.88.1", true},
                                         {"GnuPG/2.4.4", true}}) {
    SCOPED_TRACE(c.user_agent);
    const Response r = get(target, c.user_agent);
    ASSERT_EQ(r.status, 200u);
    // Only the start is compared, up to the fields before the times, since the point here is
    // whether the key is listed.
    EXPECT_EQ(r.body.starts_with(c.listed ? "info:1:1\npub:" + carol.fingerprint() + ":27:255:"
                                          : "info:1:0\n"),
              true)
        << r.body;
  }
  // A get serves it to every client.
  EXPECT_EQ(get("/pks/lookup?op=get&options=mr&search=carol@example.org").status, 200u);
}

// Leaving out options=mr is what turns the listing into an HTML page. User IDs come from whoever
// uploads a key, so the page has to escape them.
TEST_P(LookupTest, IndexWithoutMrIsAPageWithEveryTextEscaped) {
  StoreKey mallory = StoreKey::make(4, 0);
  // Text after the closing angle bracket does not stop the address from being found, and the tail
  // holds each character that HTML escaping has to change.
  const std::string uid = "Mallory <mallory@example.org> <script>x</script> \"&'";
  // Verified, because an unverified user ID would not be shown and the test would check nothing.
  put(mallory.block({uid}), {uid});
  const Response r = get("/pks/lookup?op=index&search=mallory@example.org");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  EXPECT_NE(r.body.find("Mallory &lt;mallory@example.org&gt; &lt;script&gt;x&lt;/script&gt; &quot;&amp;&#39;"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(mallory.fingerprint()), std::string::npos);
  EXPECT_NE(r.body.find("without user IDs"), std::string::npos);
}

// Covers three states: a revoked key gets r on its pub line, a key past its end gets e there, and
// a revoked user ID gets r on its own line. The user IDs of the revoked and the expired key are
// still listed.
TEST_P(RoutesTest, IndexFlagsRevokedAndExpiredKeysAndUserIds) {
  const std::string dave_uid = "Dave <dave@example.org>";
  StoreKey dave = StoreKey::make(4, 0);
  Block dave_block;
  // The revocation follows the primary key directly, before the first user ID, because it is a
  // signature over the key and not over a user ID.
  dave_block.key(dave.primary)
      .sig(test_support::key_signature(dave.primary, dave.primary, openpgp::kSigKeyRevocation,
                                       test_support::at(100)))
      .uid(dave_uid)
      .sig(test_support::certify(dave.primary, dave.primary, dave_uid));
  put(dave_block, {dave_uid});

  const std::string eve_uid = "Eve <eve@example.org>";
  StoreKey eve = StoreKey::make(4, 0);
  Block eve_block;
  // Only type 9 is set, so the key ends after a year while its user ID has no end. The e flag
  // needs kBaseTime to lie more than a year in the past. Alice's listing, without the flag, needs
  // it to lie less than 20 years back.
  eve_block.key(eve.primary)
      .uid(eve_uid)
      .sig(test_support::certify(eve.primary, eve.primary, eve_uid,
                                 with_hashed({seconds_subpacket(9, kYear)})));
  put(eve_block, {eve_uid});

  // A user ID revoked by its key is served and listed as revoked, but its
  // address finds nothing.
  const std::string frank_uid = "Frank <frank@example.org>";
  const std::string frank_other = "Frank <frank@other.example>";
  StoreKey frank = StoreKey::make(4, 0);
  Block frank_block = frank.block({frank_uid, frank_other});
  // The user ID packet is added a second time with the revocation behind it, after the block's own
  // certified copy. The store has to join the two, since the listing shows this user ID once.
  frank_block.uid(frank_uid).sig(test_support::certify(
      frank.primary, frank.primary, frank_uid, test_support::at(100), openpgp::kSigCertRevocation));
  // Both are verified, so it is the revocation and not a missing verification that keeps the first
  // address from being found.
  put(frank_block, {frank_uid, frank_other});

  const std::string t0 = std::to_string(test_support::kBaseTime);
  const std::string year = std::to_string(test_support::kBaseTime + kYear);
  struct Case {
    std::string search, listing;
  };
  // Frank's revoked user ID is listed with an empty creation time, hence three colons before its
  // r. Searching for its address gives a count of 0, though the same key is found by the other
  // address.
  for (const Case& c : std::vector<Case>{
           {"0x" + dave.fingerprint(),
            "info:1:1\npub:" + dave.fingerprint() + ":22:255:" + t0 + "::r\nuid:" + dave_uid + ":" +
                t0 + "::\n"},
           {"eve@example.org", "info:1:1\npub:" + eve.fingerprint() + ":22:255:" + t0 + ":" + year +
                                   ":e\nuid:" + eve_uid + ":" + t0 + "::\n"},
           {"frank@other.example", "info:1:1\npub:" + frank.fingerprint() + ":22:255:" + t0 +
                                       "::\nuid:" + frank_uid + ":::r\nuid:" +
                                       frank_other + ":" + t0 + "::\n"},
           {"frank@example.org", "info:1:0\n"},
       }) {
    SCOPED_TRACE(c.search);
    const Response r = get("/pks/lookup?op=index&options=mr&search=" + c.search);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, c.listing);
  }
  EXPECT_EQ(get("/pks/lookup?op=get&options=mr&search=frank@example.org").status, 404u);
  const Response frank_key = get("/pks/lookup?op=get&options=mr&search=frank@other.example");
  ASSERT_EQ(frank_key.status, 200u);
  // The revoked user ID is served along with the good one, so a client that fetches the key can
  // learn of the revocation.
  EXPECT_EQ(served_packets(frank_key.body).uids, (std::vector<std::string>{frank_uid, frank_other}));
}

TEST(HkpIndex, EscapesWhatALineCannotHold) {
  // A colon would start a new field, a line feed a new line, and a bare percent sign would be read
  // as an escape. Octets outside ASCII are escaped one by one, so the two of \xC3\xA9 give %C3%A9.
  // Angle brackets stay, as this is not HTML.
  EXPECT_EQ(server::index_escape("A:b%c\nd\xC3\xA9<e>"), "A%3Ab%25c%0Ad%C3%A9<e>");
}

TEST(Query, DecodesFormsAndRefusesBadOnes) {
  // One string covers several rules: '+' is a space, the empty piece between && is skipped, a name
  // without '=' has an empty value, hex digits may be lowercase, and of two fields named a the
  // first one counts.
  auto q = server::Query::parse("a=1+2&&b=%41%62&c&a=second&d=%3d");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->get("a"), "1 2");
  EXPECT_EQ(*q->get("b"), "Ab");
  EXPECT_EQ(*q->get("c"), "");
  EXPECT_EQ(*q->get("d"), "=");
  // A missing field is nullptr, unlike c above, which is there but empty.
  EXPECT_EQ(q->get("e"), nullptr);
  // A percent sign at the end, one with a single digit, one with a letter that is not hex, and a
  // bad escape in a name instead of a value. Any of them refuses the whole query.
  for (const char* bad : {"a=%", "a=%4", "a=%G1", "%zz=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(server::Query::parse(bad));
  }
  std::string many;
  // The default limit is below 33, and a caller can raise it with the second argument. The '&'
  // left at the end does not count as a 34th field.
  for (int i = 0; i < 33; ++i) many += "f=1&";
  EXPECT_FALSE(server::Query::parse(many));
  EXPECT_TRUE(server::Query::parse(many, 33));
  // With false the '+' is kept: it means a space in a form, but is an ordinary character in a
  // path.
  EXPECT_EQ(server::percent_decode("a+b", false), "a+b");
}

// Uploads the same key three times to get each outcome in turn: stored, then merged when the block
// brings something new, then unchanged. Each key has its own line in the answer, numbered by its
// place in the upload.
TEST_P(RoutesTest, AddStoresMergesAndRefusesEachKey) {
  const std::string uid = "Hal <hal@example.org>";
  StoreKey hal = StoreKey::make(4, 2);
  StoreKey ian = StoreKey::make(6, 1);

  // Given 1, block makes less of the key than the full block sent next, which is what makes the
  // second answer "merged".
  Response first = upload(hal.block({uid}, 1).armored());
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_NE(first.body.find("key 1: stored " + hal.fingerprint()), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("No mail is sent"), std::string::npos);
  EXPECT_NE(first.body.find("published once their owner verifies them"), std::string::npos);
  // Whoever uploads never sees a token (32 lowercase hex digits).
  EXPECT_FALSE(std::regex_search(first.body, std::regex("[0-9a-f]{32}"))) << first.body;
  auto stored = store_->get(hal.fingerprint());
  ASSERT_TRUE(stored.ok() && stored->size() == 1);
  // An upload by itself verifies nothing; only the token does.
  EXPECT_FALSE(stored->front().Uids.front().Verify);

  // Two keys in one block, and again in two blocks: merged, stored, unchanged.
  // A version 6 signature is salted: the same blocks again, to be unchanged.
  const Block hal_block = hal.block({uid});
  const Block ian_block = ian.block({"Ian <ian@example.org>"});
  // Two separate armored blocks in one keytext. The third upload holds the same keys in a single
  // block, and both are read as two keys.
  const std::string two = hal_block.armored() + "\n" + ian_block.armored();
  Response second = upload(two);
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_NE(second.body.find("key 1: merged " + hal.fingerprint()), std::string::npos) << second.body;
  EXPECT_NE(second.body.find("key 2: stored " + ian.fingerprint()), std::string::npos) << second.body;
  Block both = hal_block;
  both.append(ian_block);
  Response third = upload(both.armored());
  ASSERT_EQ(third.status, 200u) << third.body;
  EXPECT_NE(third.body.find("key 1: unchanged " + hal.fingerprint()), std::string::npos) << third.body;
  EXPECT_NE(third.body.find("key 2: unchanged " + ian.fingerprint()), std::string::npos) << third.body;
  auto stats = store_->stats();
  ASSERT_TRUE(stats.ok());
  // Still two keys after three uploads, since a known key is merged into its record and not added
  // again.
  EXPECT_EQ(stats->keys, 2u);
  EXPECT_EQ(stats->verified_uids, 0u);

  // A good key beside a secret one: 200, the secret one refused.
  StoreKey jo = StoreKey::make(4, 0);
  Block secret;
  // The body is that of a public key. The packet's tag alone marks it as a secret key, so no real
  // secret is needed here.
  secret.packet(openpgp::kTagSecretKey, jo.primary.body()).uid("Jo <jo@example.org>");
  StoreKey kim = StoreKey::make(4, 0);
  Response mixed = upload(kim.block({"Kim <kim@example.org>"}).armored() + "\n" + secret.armored());
  // One stored key is enough for a 200, so a client has to read the lines to learn that another
  // key was refused.
  ASSERT_EQ(mixed.status, 200u) << mixed.body;
  EXPECT_NE(mixed.body.find("key 1: stored " + kim.fingerprint()), std::string::npos);
  EXPECT_NE(mixed.body.find("key 2: refused: holds secret key material"), std::string::npos)
      << mixed.body;
  ASSERT_TRUE(store_->stats().ok());
  EXPECT_EQ(store_->stats()->keys, 3u);
}

// A client that looks only at the status must not take a failed upload for a success. Each row
// ends in a 4xx, and the store is still empty after the last one.
TEST_P(RoutesTest, AddThatStoresNothingIsNeverA200) {
  StoreKey jo = StoreKey::make(4, 0);
  Block secret;
  secret.packet(openpgp::kTagSecretKey, jo.primary.body()).uid("Jo <jo@example.org>");
  std::string over;
  // One key more than the limit of 3 set in SetUp. Each is newly made, so they do not fall
  // together into one.
  for (size_t i = 0; i < 4; ++i) over += StoreKey::make(4, 0).block({"L <l@example.org>"}).armored() + "\n";
  Block broken = jo.block({"Jo <jo@example.org>"});
  // The key is cut before it is armored, so the armor itself decodes and the packets inside are
  // what is refused.
  broken.cut(5);

  struct Case {
    std::string name;
    Request request;
    unsigned status;
    std::string text;
  };
  // The default content type is the right one, so a row names it only where the type is what it
  // tests.
  auto form = [](std::string body, std::string type = "application/x-www-form-urlencoded") {
    Request r;
    r.method = "POST";
    r.target = "/pks/add";
    r.content_type = std::move(type);
    r.body = std::move(body);
    return r;
  };
  // The status tells how far an upload got: 415 for the wrong content type, 400 if no key block
  // could be read from it, 413 for too many keys, and 422 if keys were read but each was refused.
  // The same secret packets give 400 under a private key header and 422 under a public one. In the
  // last row a 400 and not a 415 shows that the type was accepted despite its case and charset.
  const std::vector<Case> cases = {
      {"garbage", form("keytext=" + form_encoded("not a key at all")), 400, "no armored"},
      {"secret block", form("keytext=" + form_encoded(secret.armored("PGP PRIVATE KEY BLOCK"))), 400,
       "secret key block"},
      {"secret packets", form("keytext=" + form_encoded(secret.armored())), 422,
       "holds secret key material"},
      {"cut short", form("keytext=" + form_encoded(broken.armored())), 422, "refused"},
      {"over the limit", form("keytext=" + form_encoded(over)), 413, "at most 3 keys"},
      {"no keytext", form("text=1"), 400, "no keytext"},
      {"bad escape", form("keytext=%G0"), 400, "does not decode"},
      {"not a form", form("keytext=x", "text/plain"), 415, "x-www-form-urlencoded"},
      {"form with charset", form("keytext=x", "Application/X-WWW-Form-Urlencoded; charset=utf-8"),
       400, "no armored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = routes_->handle(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  auto stats = store_->stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->keys, 0u);
}

TEST_P(RoutesTest, AddNamesTheBaseUrlWhereTheAddressesArePublished) {
  server::RouteConfig config;
  config.base_url = "https://keys.example";
  // A second Routes over the same store, because routes_ was made without a base URL. The request
  // is built by hand since upload sends to routes_.
  server::Routes routes(*store_, config);
  Request request;
  request.method = "POST";
  request.target = "/pks/add";
  request.content_type = "application/x-www-form-urlencoded";
  request.body =
      "keytext=" + form_encoded(StoreKey::make(4, 0).block({"M <m@example.org>"}).armored());
  const Response r = routes.handle(request);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("published on https://keys.example once their owner verifies them"),
            std::string::npos)
      << r.body;
}

TEST_P(RoutesTest, AClientPastItsUploadLimitGets429BeforeTheStoreIsTouched) {
  // The limiter reads its time from here through the lambda, so the test moves the clock itself
  // and does not wait.
  auto now = std::make_shared<server::UploadLimiter::Clock::time_point>();
  server::UploadLimit limit;
  // Two keys a minute is one every 30 seconds, which is where the expected Retry-After comes from.
  limit.keys = 2;
  limit.bytes = 64 << 10;
  server::UploadLimiter limiter(limit, [now] { return *now; });
  server::RouteConfig config;
  // Above the limiter's 2, so that an upload of two keys is never stopped by the limit for a
  // single upload.
  config.max_keys_per_upload = 3;
  config.upload_limiter = &limiter;
  // Replaces the one from SetUp, so upload now goes through the limiter, over the same store.
  routes_ = std::make_unique<server::Routes>(*store_, config);
  auto block = [](const char* uid) { return StoreKey::make(4, 0).block({uid}).armored(); };
  const std::string one = block("N <n@example.org>");
  const std::string two = block("O <o@example.org>") + "\n" + block("P <p@example.org>");

  ASSERT_EQ(upload(one, "192.0.2.1").status, 200u);
  // Two more keys do not fit the one left: nothing of them is stored.
  const Response over = upload(two, "192.0.2.1");
  // The first upload used one of the client's two keys. This one needs two with one left, so it
  // lacks a single key, 30 seconds away. It is refused as a whole, not stored in part.
  EXPECT_EQ(over.status, 429u) << over.body;
  EXPECT_NE(over.body.find("too many uploads"), std::string::npos) << over.body;
  EXPECT_EQ(header(over, "Retry-After"), "30");
  auto stats = store_->stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->keys, 1u);
  // Another client, and another /64, are counted apart; the same /64 is
  // the same client.
  EXPECT_EQ(upload(two, "192.0.2.2").status, 200u);
  // This address and the next share their first four groups, 2001:db8:0:1, and so one /64. The two
  // keys here use up its budget, and the single key from the other address no longer fits.
  EXPECT_EQ(upload(two, "2001:db8:0:1::5").status, 200u);
  EXPECT_EQ(upload(one, "2001:db8:0:1:ffff::9").status, 429u);
  // Octets count before anything is read: a body past the octet budget is
  // refused whatever it holds.
  Request big;
  big.method = "POST";
  big.target = "/pks/add";
  big.content_type = "text/plain";
  // 40 KiB of a 64 KiB budget: the first such body leaves 24 KiB, so the second does not fit.
  big.body = std::string(40 << 10, 'x');
  big.client = "192.0.2.3";
  // Refused for its type, yet its octets are charged; otherwise the repeat below would be another
  // 415.
  EXPECT_EQ(routes_->handle(big).status, 415u);
  const Response bytes_over = routes_->handle(big);
  EXPECT_EQ(bytes_over.status, 429u) << bytes_over.body;
  // Once the minute has refilled the budget, the upload goes through.
  *now += std::chrono::seconds(30);
  // One key was left and 30 seconds add one more, just the two needed. This works only because the
  // refused upload was not charged for its keys.
  EXPECT_EQ(upload(two, "192.0.2.1").status, 200u);
  stats = store_->stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->keys, 3u);  // the same two keys each time
}

// A suite with parameters runs only once it is instantiated, and each fixture class is a suite of
// its own. The tests written for RoutesTest are not repeated for LookupTest, though that class
// derives from it.
INSTANTIATE_TEST_SUITE_P(Backends, RoutesTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });
// Without this line the LookupTest cases would not run on any backend.
INSTANTIATE_TEST_SUITE_P(Backends, LookupTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

}  // namespace
