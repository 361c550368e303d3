// The store's side of address verification, run on every backend: tokens
// sent to an address and what they do, the mail limits, one key per
// address, unpublishing, blocked keys and the server's secret. Times are
// passed in, so no test waits on a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "internal/openpgp/signature.h"
#include "internal/service/store/store.h"
#include "tests/store/backends/contract.h"
#include "tests/store/backends/store_keys.h"
#include "tests/support/key_builder.h"

namespace store_test {
namespace {

using storage::IssuedToken;
using storage::Match;
using storage::PGPkey;
using storage::PutResult;
using storage::Store;
using storage::TokenKind;
using storage::TokenView;
using Outcome = IssuedToken::Outcome;

constexpr int64_t kNow = 1'900'000'000;

// A failed open is recorded by EXPECT but the test runs on, so the caller gets null and has to
// assert the pointer before using it. Opening the same url again reaches the same contents; the
// tests use that to show what outlives a Store object.
std::unique_ptr<Store> open_store(const std::string& url, storage::KeyPolicy policy = {}) {
  auto store = Store::open(url, policy);
  EXPECT_TRUE(store.ok()) << store.error().text;
  return store.ok() ? std::move(store).value() : nullptr;
}

// Takes the keys by value because Store::put consumes them. A failed put gives an empty list, so
// tests assert the size before they index it; results stand in the order of the keys passed.
std::vector<PutResult> put(Store& store, std::vector<storage::PreparedKey> keys) {
  auto results = store.put(std::move(keys));
  EXPECT_TRUE(results.ok()) << results.error().text;
  return results.ok() ? std::move(results).value() : std::vector<PutResult>{};
}

// A refusal is not an error here: kNone and kRateLimited arrive as an ok result with an empty
// token, while an error records a failure and gives a default IssuedToken. Calls without a policy
// run under MailPolicy's defaults.
IssuedToken issue(Store& store, const std::string& fingerprint, const std::string& address,
                  int64_t now, const storage::MailPolicy& policy = {}) {
  auto issued = store.issue_verification(fingerprint, address, now, policy);
  EXPECT_TRUE(issued.ok()) << issued.error().text;
  return issued.ok() ? *issued : IssuedToken{};
}

IssuedToken manage(Store& store, const std::string& address, int64_t now) {
  auto issued = store.issue_manage(address, now);
  EXPECT_TRUE(issued.ok()) << issued.error().text;
  return issued.ok() ? *issued : IssuedToken{};
}

// nullopt is what a token that does not work gives, be it unknown, used or expired. A failing
// store gives it too, but then EXPECT has already marked the test as failed.
std::optional<TokenView> lookup(Store& store, const std::string& token, int64_t now) {
  auto view = store.lookup_token(token, now);
  EXPECT_TRUE(view.ok()) << view.error().text;
  return view.ok() ? *view : std::nullopt;
}

// Wraps verify_address, which checks the token against `now` and tells what it verified.
// Store::verify, called directly in some tests, takes a token made by a put and no time.
std::optional<TokenView> verify(Store& store, const std::string& token, int64_t now) {
  auto view = store.verify_address(token, now);
  EXPECT_TRUE(view.ok()) << view.error().text;
  return view.ok() ? *view : std::nullopt;
}

// Tells two kinds of nothing apart: nullopt when the token does not work, 0 when it works but
// lists no such key. An empty fingerprint and address ask for whatever the token still lists.
std::optional<size_t> unpublish(Store& store, const std::string& token, const std::string& fpr,
                                const std::string& address, int64_t now) {
  auto n = store.unpublish(token, fpr, address, now);
  EXPECT_TRUE(n.ok()) << n.error().text;
  return n.ok() ? *n : std::nullopt;
}

// published gives the fingerprint of the key that answers `address`, or "".
std::string published(Store& store, const std::string& address) {
  // Two layers have to hold before the key is read: the call succeeded, and it found a key. An
  // address that no key answers is a success holding nothing, so it gives an empty string without
  // a failure.
  auto found = store.find_published(address);
  EXPECT_TRUE(found.ok()) << found.error().text;
  return found.ok() && *found ? (*found)->Fingerprint : std::string();
}

// verified_names gives the names of `fingerprint`'s verified user IDs.
std::vector<std::string> verified_names(Store& store, const std::string& fingerprint) {
  auto keys = store.get(fingerprint);
  EXPECT_TRUE(keys.ok()) << keys.error().text;
  std::vector<std::string> out;
  if (!keys.ok() || keys->size() != 1) return out;
  for (const storage::PGPUid& uid : keys->front().Uids) {
    if (uid.Verify) out.push_back(uid.Name);
  }
  return out;
}

// Counts user IDs over the whole store, not addresses: one key with two verified user IDs for the
// same address adds 2.
uint64_t verified_count(Store& store) {
  auto stats = store.stats();
  EXPECT_TRUE(stats.ok()) << stats.error().text;
  return stats.ok() ? stats->verified_uids : 0;
}

// Tests give this policy both to the store and to prepare. With trust set, a load verifies user
// IDs without a token, unless their address was withdrawn before.
storage::KeyPolicy trusting(bool trust) {
  storage::KeyPolicy policy;
  policy.trust = trust;
  return policy;
}

std::string lowercase(std::string s) {
  // std::tolower is undefined for negative values, which a plain char may hold, hence the step
  // through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// kAlice and kAliceWork name one address once ASCII case is folded, so a token for it covers both;
// kAliceOther differs in its domain and needs a token of its own.
const std::string kAlice = "Alice <alice@example.org>";
const std::string kAliceWork = "Alice at work <Alice@Example.org>";
const std::string kAliceOther = "Alice <alice@other.example>";

TEST_P(StoreContract, AVerificationTokenShowsThenVerifiesItsAddressOnce) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make();
  std::vector<PutResult> stored = put(*store, {prepare(k.block({kAlice, kAliceWork, kAliceOther}))});
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].record.Uids.size(), 3u);
  const std::string put_token = stored[0].record.Uids[0].Token;

  // Refused, with nothing changed, for what the store does not hold.
  const StoreKey absent = StoreKey::make();
  struct Refusal {
    std::string fingerprint, address;
  };
  for (const Refusal& r : std::vector<Refusal>{{absent.fingerprint(), "alice@example.org"},
                                               {k.fingerprint(), "bob@example.org"},
                                               {k.fingerprint(), ""}}) {
    SCOPED_TRACE(r.fingerprint + " " + r.address);
    const IssuedToken none = issue(*store, r.fingerprint, r.address, kNow);
    EXPECT_EQ(none.outcome, Outcome::kNone);
    EXPECT_TRUE(none.token.empty());
  }
  // Calls the store directly, as `issue` would record the error as a test failure. A string that
  // is no full fingerprint is an invalid argument rather than kNone.
  auto malformed = store->issue_verification("DF57", "alice@example.org", kNow);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().kind, openpgp::ErrorKind::kInvalidArgument);

  const IssuedToken issued = issue(*store, k.fingerprint(), "ALICE@example.org", kNow);
  ASSERT_EQ(issued.outcome, Outcome::kIssued);
  EXPECT_EQ(issued.token.size(), 32u);
  EXPECT_EQ(issued.expires, kNow + storage::kDefaultVerifyLifetime);
  EXPECT_EQ(issued.fingerprint, k.fingerprint());
  EXPECT_EQ(issued.uids, (std::vector<std::string>{kAlice, kAliceWork}));
  // It replaces the token the put made.
  auto old = store->verify(put_token);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(*old, storage::VerifyResult::kUnknown);

  // Looked up, it shows what it will verify and changes nothing.
  for (int i = 0; i < 2; ++i) {
    std::optional<TokenView> view = lookup(*store, issued.token, kNow + 1);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, TokenKind::kVerify);
    EXPECT_EQ(view->fingerprint, k.fingerprint());
    EXPECT_EQ(view->address, "alice@example.org");
    EXPECT_EQ(view->uids, issued.uids);
  }
  EXPECT_EQ(verified_count(*store), 0u);
  EXPECT_EQ(published(*store, "alice@example.org"), "");
  EXPECT_FALSE(lookup(*store, "0123456789abcdef0123456789abcdef", kNow));

  std::optional<TokenView> verified = verify(*store, issued.token, kNow + 2);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->uids, issued.uids);
  EXPECT_EQ(verified_names(*store, k.fingerprint()), issued.uids);
  EXPECT_EQ(verified_count(*store), 2u);
  EXPECT_EQ(published(*store, "Alice@Example.Org"), k.fingerprint());
  auto found = store->find_published("alice@example.org");
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ(user_ids((*found)->Packet), issued.uids) << "only its verified user IDs";
  // Used: it does nothing more, looked up or used.
  EXPECT_FALSE(lookup(*store, issued.token, kNow + 3));
  EXPECT_FALSE(verify(*store, issued.token, kNow + 3));
  EXPECT_EQ(verified_count(*store), 2u);

  // A token works up to its expiry, not at it.
  const IssuedToken other = issue(*store, k.fingerprint(), "alice@other.example", kNow);
  ASSERT_EQ(other.outcome, Outcome::kIssued);
  // The late calls come before the one in time. They must leave the token in place, as the call at
  // expires - 1 still has to work with it; a store that deleted a token on a late attempt would
  // fail there.
  EXPECT_FALSE(lookup(*store, other.token, other.expires));
  EXPECT_FALSE(verify(*store, other.token, other.expires));
  EXPECT_EQ(verified_count(*store), 2u);
  EXPECT_TRUE(verify(*store, other.token, other.expires - 1));
  EXPECT_EQ(verified_count(*store), 3u);
}

// The trusting load would verify both user IDs; the revocation keeps the first out of issue,
// manage and publishing alike. The last check, on the address that is not revoked, shows that the
// load itself took effect.
TEST_P(StoreContract, ARevokedUserIdIsNeitherSentATokenNorFound) {
  auto store = open_store(GetParam().fresh_url(), trusting(true));
  ASSERT_TRUE(store);
  // No subkeys, so that the block ends with its user IDs and another may follow them.
  const StoreKey k = StoreKey::make(4, 0);
  test_support::Block block = k.block({kAlice, kAliceOther});
  // The user ID is written a second time because a signature belongs to the packet before it:
  // without it the revocation would stand under kAliceOther, which it does not sign.
  block.uid(kAlice).sig(test_support::certify(k.primary, k.primary, kAlice, test_support::at(100),
                                              openpgp::kSigCertRevocation));
  put(*store, {prepare(block, trusting(true))});
  EXPECT_EQ(issue(*store, k.fingerprint(), "alice@example.org", kNow).outcome, Outcome::kNone);
  EXPECT_EQ(manage(*store, "alice@example.org", kNow).outcome, Outcome::kNone);
  EXPECT_EQ(published(*store, "alice@example.org"), "");
  EXPECT_EQ(published(*store, "alice@other.example"), k.fingerprint());
}

TEST_P(StoreContract, MessagesToAnAddressAreLimitedAndTheLimitsOutliveTheStore) {
  const std::string url = GetParam().fresh_url();
  auto store = open_store(url);
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make();
  put(*store, {prepare(k.block({kAlice, kAliceOther}))});
  const storage::MailPolicy policy{.interval = 60, .per_day = 3};

  const IssuedToken first = issue(*store, k.fingerprint(), "alice@example.org", kNow, policy);
  ASSERT_EQ(first.outcome, Outcome::kIssued);
  struct Case {
    int64_t at;
    Outcome outcome;
    int64_t retry_after;
  };
  // Another address has limits of its own.
  EXPECT_EQ(issue(*store, k.fingerprint(), "alice@other.example", kNow, policy).outcome,
            Outcome::kIssued);
  // Messages go out at 0, 60 and 120. At 59 the wait is 60 - 59 = 1, at 61 it is 120 - 61 = 59,
  // and at 200 the day is full until 86,400, so it is 86,400 - 200 = 86,200. The refusal at 61
  // does not push the next time back: 120 is still a minute after the message at 60.
  const std::vector<Case> cases = {
      {kNow + 59, Outcome::kRateLimited, 1},
      {kNow + 60, Outcome::kIssued, 0},
      {kNow + 61, Outcome::kRateLimited, 59},
      {kNow + 120, Outcome::kIssued, 0},
      {kNow + 200, Outcome::kRateLimited, 24 * 3600 - 200},  // three in the day
      {kNow + 24 * 3600 - 1, Outcome::kRateLimited, 1},
      {kNow + 24 * 3600, Outcome::kIssued, 0},
  };
  std::string last = first.token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at - kNow);
    // The limits are the store's: a store opened again keeps them.
    store = open_store(url);
    ASSERT_TRUE(store);
    const IssuedToken got = issue(*store, k.fingerprint(), "alice@example.org", c.at, policy);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.retry_after, c.retry_after);
    // At the refusal a second before the day ends, `last` is the token sent at 120, so a token's
    // lifetime must be more than 86,399 - 120 = 86,279 seconds for this loop to hold.
    if (c.outcome == Outcome::kRateLimited) {
      EXPECT_TRUE(got.token.empty());
      // A refusal leaves the token sent before working.
      EXPECT_TRUE(lookup(*store, last, c.at));
    } else {
      EXPECT_FALSE(lookup(*store, last, c.at)) << "a fresh token replaces the one before";
      last = got.token;
    }
  }
}

// The address moves three times over: by a token, past a trusting load that must not move it, and
// by a token a put made. A move clears the other keys' user IDs for that address and leaves their
// other addresses.
TEST_P(StoreContract, AnAddressVerifiedForASecondKeyMoves) {
  const std::string url = GetParam().fresh_url();
  auto store = open_store(url);
  ASSERT_TRUE(store);
  const StoreKey a = StoreKey::make(), b = StoreKey::make(6, 1);
  put(*store, {prepare(a.block({kAlice, kAliceOther})), prepare(b.block({kAliceWork}))});

  const IssuedToken for_a = issue(*store, a.fingerprint(), "alice@example.org", kNow);
  ASSERT_TRUE(verify(*store, for_a.token, kNow));
  const IssuedToken for_a_other = issue(*store, a.fingerprint(), "alice@other.example", kNow);
  ASSERT_TRUE(verify(*store, for_a_other.token, kNow));
  EXPECT_EQ(published(*store, "alice@example.org"), a.fingerprint());

  // The same address was sent a message at kNow, so this one is asked for 600 seconds later to
  // stay clear of the default limit between messages.
  const IssuedToken for_b = issue(*store, b.fingerprint(), "alice@example.org", kNow + 600);
  ASSERT_EQ(for_b.outcome, Outcome::kIssued);
  ASSERT_TRUE(verify(*store, for_b.token, kNow + 601));
  EXPECT_EQ(published(*store, "alice@example.org"), b.fingerprint());
  EXPECT_EQ(verified_names(*store, a.fingerprint()), std::vector<std::string>{kAliceOther})
      << "only the address that moved left the first key";
  EXPECT_EQ(verified_names(*store, b.fingerprint()), std::vector<std::string>{kAliceWork});
  auto found = store->find("alice@example.org", Match::kVerified);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().Fingerprint, b.fingerprint());
  EXPECT_EQ(verified_count(*store), 2u);

  // A trusting load verifies the first key's user ID again; the address
  // still answers with the key its owner verified last.
  auto trusting_store = open_store(url, trusting(true));
  ASSERT_TRUE(trusting_store);
  // Written through a second Store open on the same url and read through the first, so the first
  // may not answer from what it saw earlier.
  put(*trusting_store, {prepare(a.block({kAlice, kAliceOther}), trusting(true))});
  EXPECT_EQ(verified_names(*store, a.fingerprint()), (std::vector<std::string>{kAlice, kAliceOther}));
  // Being verified and being published are separate: both keys now hold a verified user ID for
  // this address, and the one verified by a token goes before the one a trusting load verified
  // later.
  EXPECT_EQ(published(*store, "alice@example.org"), b.fingerprint());

  // A token a put made moves the address as well.
  const StoreKey c = StoreKey::make();
  std::vector<PutResult> added = put(*store, {prepare(c.block({"Alice C <alice@example.org>"}))});
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(added[0].record.Uids.size(), 1u);
  auto by_put_token = store->verify(added[0].record.Uids[0].Token);
  ASSERT_TRUE(by_put_token.ok()) << by_put_token.error().text;
  EXPECT_EQ(*by_put_token, storage::VerifyResult::kVerified);
  EXPECT_EQ(published(*store, "alice@example.org"), c.fingerprint());
  // The move had two holders to clear, a by the trusting load and b by its token. That leaves
  // kAliceOther on a and the new user ID on c, which makes the count of 2 below.
  EXPECT_EQ(verified_names(*store, a.fingerprint()), std::vector<std::string>{kAliceOther});
  EXPECT_TRUE(verified_names(*store, b.fingerprint()).empty());
  EXPECT_EQ(verified_count(*store), 2u);
  auto findings = store->check();
  ASSERT_TRUE(findings.ok()) << findings.error().text;
  // findings->front() is evaluated only when the expectation fails, which is when the list has an
  // entry; gtest does not run the streamed part otherwise.
  EXPECT_TRUE(findings->empty()) << findings->front();
}

// Two addresses of one key are verified, then withdrawn through a token sent to the first. Loads
// with and without trust must leave both withdrawn, until a verification token brings one back.
TEST_P(StoreContract, AManageTokenUnpublishesForItsLifetimeAndNoLoadPublishesAgain) {
  const std::string url = GetParam().fresh_url();
  auto store = open_store(url);
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make(), other = StoreKey::make();
  put(*store, {prepare(k.block({kAlice, kAliceOther})), prepare(other.block({"Bob <bob@example.org>"}))});
  ASSERT_TRUE(verify(*store, issue(*store, k.fingerprint(), "alice@example.org", kNow).token, kNow));
  ASSERT_TRUE(verify(*store, issue(*store, k.fingerprint(), "alice@other.example", kNow).token, kNow));

  // Nothing tells an address never stored from one not published.
  EXPECT_EQ(manage(*store, "nobody@example.org", kNow).outcome, Outcome::kNone);
  EXPECT_EQ(manage(*store, "bob@example.org", kNow).outcome, Outcome::kNone);
  EXPECT_EQ(manage(*store, "alice@example.org", kNow).outcome, Outcome::kRateLimited)
      << "a manage message counts as a message";

  const IssuedToken token = manage(*store, "alice@example.org", kNow + 600);
  ASSERT_EQ(token.outcome, Outcome::kIssued);
  EXPECT_EQ(token.expires, kNow + 600 + storage::kDefaultManageLifetime);
  std::optional<TokenView> view = lookup(*store, token.token, kNow + 601);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, TokenKind::kManage);
  ASSERT_EQ(view->published.size(), 1u);
  EXPECT_EQ(view->published[0].fingerprint, k.fingerprint());
  // The token went to one address but lists the key's other published address as well, so whoever
  // holds it can withdraw both.
  EXPECT_EQ(view->published[0].addresses,
            (std::vector<std::string>{"alice@example.org", "alice@other.example"}));
  // A manage token verifies nothing, and a verification token unpublishes nothing.
  EXPECT_FALSE(verify(*store, token.token, kNow + 601));
  EXPECT_FALSE(unpublish(*store, "0123456789abcdef0123456789abcdef", "", "", kNow + 601));

  EXPECT_EQ(unpublish(*store, token.token, other.fingerprint(), "", kNow + 602), size_t{0})
      << "a key the token does not list";
  EXPECT_EQ(unpublish(*store, token.token, k.fingerprint(), "alice@other.example", kNow + 602),
            size_t{1});
  EXPECT_EQ(verified_names(*store, k.fingerprint()), std::vector<std::string>{kAlice});
  EXPECT_EQ(published(*store, "alice@other.example"), "");
  // Until it expires, the token goes on working.
  EXPECT_FALSE(unpublish(*store, token.token, "", "", token.expires));
  EXPECT_EQ(unpublish(*store, token.token, "", "", token.expires - 1), size_t{1});
  EXPECT_EQ(verified_count(*store), 0u);
  EXPECT_FALSE(lookup(*store, token.token, token.expires - 1)) << "nothing left to unpublish";

  // Neither a trusting load nor a later upload publishes it again.
  for (const bool trust : {true, false}) {
    SCOPED_TRACE(trust);
    auto again = open_store(url, trusting(trust));
    ASSERT_TRUE(again);
    // The passes depend on their order. The trusting one verifies the new user ID, whose address
    // was not withdrawn; the one without trust then shows that a plain upload does not take that
    // state away.
    std::vector<PutResult> results =
        put(*again, {prepare(k.block({kAlice, kAliceOther, "Alice <alice@new.example>"}),
                             trusting(trust))});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(verified_names(*again, k.fingerprint()),
              std::vector<std::string>{"Alice <alice@new.example>"})
        << "the new user ID verified by the trusting load alone";
  }
  // Only its owner's token does.
  const IssuedToken back = issue(*store, k.fingerprint(), "alice@other.example", kNow + 7200);
  ASSERT_EQ(back.outcome, Outcome::kIssued);
  ASSERT_TRUE(verify(*store, back.token, kNow + 7200));
  EXPECT_EQ(published(*store, "alice@other.example"), k.fingerprint());
  auto trusting_store = open_store(url, trusting(true));
  put(*trusting_store, {prepare(k.block({kAlice, kAliceOther}), trusting(true))});
  // kAlice stays withdrawn under a trusting load, while kAliceOther has come back by its token.
  // The third user ID was not in this upload and is kept, as a put adds to the stored key.
  EXPECT_EQ(verified_names(*store, k.fingerprint()),
            (std::vector<std::string>{kAliceOther, "Alice <alice@new.example>"}));
  auto findings = store->check();
  ASSERT_TRUE(findings.ok()) << findings.error().text;
  EXPECT_TRUE(findings->empty()) << findings->front();
}

TEST_P(StoreContract, TheOperatorWithdrawsAnAddressOnEveryKey) {
  const std::string url = GetParam().fresh_url();
  auto store = open_store(url, trusting(true));
  ASSERT_TRUE(store);
  const StoreKey a = StoreKey::make(), b = StoreKey::make();
  put(*store, {prepare(a.block({kAlice}), trusting(true)),
               prepare(b.block({kAliceWork, kAliceOther}), trusting(true))});
  ASSERT_EQ(verified_count(*store), 3u);
  // Verified by a trusting load alike, the key stored last answers.
  EXPECT_EQ(published(*store, "alice@example.org"), b.fingerprint());

  auto withdrawn = store->withdraw_address("ALICE@example.org", kNow);
  ASSERT_TRUE(withdrawn.ok()) << withdrawn.error().text;
  // Counts user IDs: kAlice on a and kAliceWork on b, matched without regard to case. Of the 3
  // verified, kAliceOther is left.
  EXPECT_EQ(*withdrawn, 2u);
  EXPECT_EQ(verified_count(*store), 1u);
  EXPECT_EQ(published(*store, "alice@example.org"), "");
  put(*store, {prepare(a.block({kAlice}), trusting(true)),
               prepare(b.block({kAliceWork, kAliceOther}), trusting(true))});
  EXPECT_EQ(published(*store, "alice@example.org"), "");
  EXPECT_EQ(verified_count(*store), 1u);
  EXPECT_EQ(published(*store, "alice@other.example"), b.fingerprint());
}

// A block removes the key and its tokens and keeps the key from coming back, also by a trusting
// load. Once unblocked, the key is stored as a new one.
TEST_P(StoreContract, ABlockedKeyIsRemovedAndRefusedUntilUnblocked) {
  const std::string url = GetParam().fresh_url();
  auto store = open_store(url);
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make(), other = StoreKey::make(6, 1);
  put(*store, {prepare(k.block({kAlice})), prepare(other.block({kAliceOther}))});
  const IssuedToken token = issue(*store, k.fingerprint(), "alice@example.org", kNow);
  ASSERT_EQ(token.outcome, Outcome::kIssued);

  // Blocked without a reason, the key is listed with kBlockedReason, the same text a put gives
  // when it refuses it.
  auto blocked = store->block(k.fingerprint(), "", kNow);
  ASSERT_TRUE(blocked.ok()) << blocked.error().text;
  EXPECT_TRUE(*blocked);
  // The fingerprint is taken in lower case too, and the list further down gives it back as
  // fingerprint() writes it.
  auto absent = store->block(lowercase(other.fingerprint()), "asked by mail", kNow + 1);
  ASSERT_TRUE(absent.ok()) << absent.error().text;
  EXPECT_TRUE(*absent);
  auto gone = store->get(k.fingerprint());
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());
  EXPECT_FALSE(lookup(*store, token.token, kNow)) << "its tokens went with it";
  EXPECT_EQ(store->block("0x1234", "", kNow).error().kind, openpgp::ErrorKind::kInvalidArgument);

  for (const bool trust : {false, true}) {
    SCOPED_TRACE(trust);
    auto again = open_store(url, trusting(trust));
    ASSERT_TRUE(again);
    std::vector<PutResult> results = put(
        *again, {prepare(k.block({kAlice}), trusting(trust)), prepare(StoreKey::make().block({"C <c@x.test>"}), trusting(trust))});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].change, PutResult::Change::kRejected);
    EXPECT_EQ(results[0].reason, storage::kBlockedReason);
    EXPECT_NE(results[1].change, PutResult::Change::kRejected) << "the others are stored";
  }
  auto list = store->blocked();
  ASSERT_TRUE(list.ok()) << list.error().text;
  ASSERT_EQ(list->size(), 2u);
  std::vector<std::string> fingerprints = {(*list)[0].fingerprint, (*list)[1].fingerprint};
  // Both lists are sorted because the test does not count on the order in which blocked() gives
  // its entries.
  std::sort(fingerprints.begin(), fingerprints.end());
  std::vector<std::string> expected = {k.fingerprint(), other.fingerprint()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fingerprints, expected);
  for (const storage::BlockedFingerprint& b : *list) {
    EXPECT_EQ(b.reason, b.fingerprint == k.fingerprint() ? std::string(storage::kBlockedReason)
                                                         : "asked by mail");
  }

  auto unblocked = store->unblock(k.fingerprint());
  ASSERT_TRUE(unblocked.ok());
  EXPECT_TRUE(*unblocked);
  unblocked = store->unblock(k.fingerprint());
  ASSERT_TRUE(unblocked.ok());
  EXPECT_FALSE(*unblocked);
  std::vector<PutResult> back = put(*store, {prepare(k.block({kAlice}))});
  ASSERT_EQ(back.size(), 1u);
  // kInserted and not a change to a stored key: the block deleted the key, and unblocking alone
  // does not bring it back.
  EXPECT_EQ(back[0].change, PutResult::Change::kInserted);
}

TEST_P(StoreContract, TheUploadSecretIsMadeOnceAndShared) {
  const std::string url = GetParam().fresh_url();
  auto store = open_store(url);
  ASSERT_TRUE(store);
  auto first = store->upload_secret();
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->size(), storage::kUploadSecretSize);
  EXPECT_NE(*first, openpgp::Bytes(storage::kUploadSecretSize, 0));
  auto again = open_store(url)->upload_secret();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  // Opened after the secret exists: a read-only store can then give it without having to write
  // one.
  auto reader = Store::open(url, {}, storage::Access::kReadOnly);
  ASSERT_TRUE(reader.ok()) << reader.error().text;
  auto read = (*reader)->upload_secret();
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, *first);
  auto other = open_store(GetParam().fresh_url())->upload_secret();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first) << "each store makes its own";
}

}  // namespace
}  // namespace store_test
