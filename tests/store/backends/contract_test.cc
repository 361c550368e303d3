// The store's contract, run on every backend: each test opens fresh stores
// through Store::open, so that it holds for whatever URL a backend gives.
#include "tests/store/backends/contract.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/store_reading.h"
#include "internal/openpgp/verify.h"
#include "internal/service/storage/hex.h"
#include "internal/service/store/store.h"
#include "tests/support/key_builder.h"
#include "tests/store/backends/store_keys.h"

namespace store_test {
namespace {

using storage::Match;
using storage::PGPkey;
using storage::PGPUid;
using storage::PreparedKey;
using storage::PutResult;
using storage::Store;
using storage::VerifyResult;
using test_support::Block;
using Change = PutResult::Change;

// Gives null when the open fails, after recording the failure. EXPECT is used because gtest's
// ASSERT macros return from a void function and this one has a result, so the fatal check is left
// to the test: ASSERT_TRUE(store) before the first dereference. The default policy is a plain
// KeyPolicy; tests about limits or trust pass their own.
std::unique_ptr<Store> open_store(const std::string& url, storage::KeyPolicy policy = {}) {
  auto store = Store::open(url, policy);
  EXPECT_TRUE(store.ok()) << store.error().text;
  return store.ok() ? std::move(store).value() : nullptr;
}

// Takes the keys by value and moves them into the store, so a test that needs a key's packet or
// fingerprint later must copy it first. A failed put records a failure and comes back as an empty
// vector, which a size assertion then catches before any result is indexed.
std::vector<PutResult> put(Store& store, std::vector<PreparedKey> keys) {
  auto results = store.put(std::move(keys));
  EXPECT_TRUE(results.ok()) << results.error().text;
  return results.ok() ? std::move(results).value() : std::vector<PutResult>{};
}

// An empty vector means either that nothing was found or that the lookup failed, and in the second
// case the test has already been marked as failed. Queries that should be refused therefore go to
// store->get directly, since this helper would turn the expected error into a test failure.
std::vector<PGPkey> get(Store& store, const std::string& what) {
  auto keys = store.get(what);
  EXPECT_TRUE(keys.ok()) << what << ": " << keys.error().text;
  return keys.ok() ? std::move(keys).value() : std::vector<PGPkey>{};
}

// Works as get does: an error fails the test and reads as nothing found. That lets a test write
// EXPECT_TRUE(find(...).empty()) and still fail when the store answers with an error instead of an
// empty list.
std::vector<PGPkey> find(Store& store, const std::string& email, Match match) {
  auto keys = store.find(email, match);
  EXPECT_TRUE(keys.ok()) << email << ": " << keys.error().text;
  return keys.ok() ? std::move(keys).value() : std::vector<PGPkey>{};
}

// Keeps the order of the record's user IDs, so comparing the result with a vector checks the order
// in which the store gives them as well as the set.
std::vector<std::string> names(const PGPkey& key) {
  std::vector<std::string> out;
  for (const PGPUid& uid : key.Uids) out.push_back(uid.Name);
  return out;
}

// Keeps the order of the answer, so a comparison with a vector also checks which key comes first
// and that no key comes twice.
std::vector<std::string> fingerprints(const std::vector<PGPkey>& keys) {
  std::vector<std::string> out;
  for (const PGPkey& key : keys) out.push_back(key.Fingerprint);
  return out;
}

// kUnknown stands in for an error, but the recorded failure still fails a test that expects
// kUnknown, so a store that breaks on an odd token does not pass as one that merely does not know
// it.
VerifyResult verify(Store& store, const std::string& token) {
  auto result = store.verify(token);
  EXPECT_TRUE(result.ok()) << result.error().text;
  return result.ok() ? *result : VerifyResult::kUnknown;
}

storage::StoreStats stats(Store& store) {
  auto s = store.stats();
  EXPECT_TRUE(s.ok()) << s.error().text;
  return s.ok() ? *s : storage::StoreStats{};
}

// Reads the three counts with one stats call, so they describe one answer of the store rather than
// three taken at different moments.
void expect_stats(Store& store, uint64_t keys, uint64_t uids, uint64_t verified) {
  const storage::StoreStats s = stats(store);
  EXPECT_EQ(s.keys, keys);
  EXPECT_EQ(s.uids, uids);
  EXPECT_EQ(s.verified_uids, verified);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Puts one key three times: with user ID a, with a again, and with b alone. The three changes
// expected are inserted, unchanged and merged, and the stored key at the end must hold the union
// of the uploads, not the last of them.
TEST_P(StoreContract, PutInsertsMergesAndLeavesUnchanged) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make();
  const std::string a = "Alice <alice@example.org>", b = "Alice Work <alice@work.example>";

  // The result of a put is where a token is handed out: the test takes its tokens from these
  // records, since a later get answers with the Token fields empty.
  std::vector<PutResult> first = put(*store, {prepare(k.block({a}))});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].change, Change::kInserted);
  EXPECT_EQ(first[0].record.Fingerprint, k.fingerprint());
  ASSERT_EQ(first[0].record.Uids.size(), 1u);
  EXPECT_EQ(first[0].record.Uids[0].Name, a);
  EXPECT_EQ(first[0].record.Uids[0].Token.size(), 32u);
  EXPECT_FALSE(first[0].record.Uids[0].Verify);
  expect_stats(*store, 1, 1, 0);

  // A put's record lists just the user IDs that this put added, so an unchanged key answers with
  // no user IDs and no tokens, while its Packet is still the stored text.
  std::vector<PutResult> again = put(*store, {prepare(k.block({a}))});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].change, Change::kUnchanged);
  EXPECT_TRUE(again[0].record.Uids.empty());
  EXPECT_EQ(again[0].record.Packet, first[0].record.Packet);

  // This upload carries b and not a. A store that replaced the key instead of merging would still
  // report one user ID here, so the count of 2 below is what shows that a stayed.
  std::vector<PutResult> merged = put(*store, {prepare(k.block({b}))});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].change, Change::kMerged);
  ASSERT_EQ(merged[0].record.Uids.size(), 1u) << "only the user ID new to the store";
  EXPECT_EQ(merged[0].record.Uids[0].Name, b);
  expect_stats(*store, 1, 2, 0);

  // Both the rows (Uids) and the armored text (Packet) are checked, because they are two records
  // of the same user IDs and must agree in content and in order: a first, then the merged b.
  std::vector<PGPkey> stored = get(*store, k.fingerprint());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Packet, merged[0].record.Packet);
  EXPECT_EQ(names(stored[0]), (std::vector<std::string>{a, b}));
  EXPECT_EQ(user_ids(stored[0].Packet), (std::vector<std::string>{a, b}));
  for (const PGPUid& uid : stored[0].Uids) {
    EXPECT_TRUE(uid.Token.empty()) << "the store holds no token";
    EXPECT_EQ(uid.Fingerprint, k.fingerprint());
  }

  // The first user ID kept its token through the merge, the new one has its own.
  EXPECT_EQ(verify(*store, first[0].record.Uids[0].Token), VerifyResult::kVerified);
  // The second of the two verifications. Together they take the verified count from 0 to 2 with
  // the key and user ID counts unmoved.
  EXPECT_EQ(verify(*store, merged[0].record.Uids[0].Token), VerifyResult::kVerified);
  expect_stats(*store, 1, 2, 2);
}

// A refused merge has to be undone in full: text, user IDs, verification states and tokens. The
// refusal is provoked by a size limit that the merged key alone exceeds.
TEST_P(StoreContract, FailedMergeLeavesTheStoredKeyAsItWas) {
  const StoreKey k = StoreKey::make();
  const std::vector<std::string> mine = {"Mine One <one@example.org>",
                                         "Mine Two <two@example.org>"};
  const std::vector<std::string> theirs = {"Theirs One <three@example.org>",
                                           "Theirs Two <four@example.org>"};
  std::vector<std::string> both = mine;
  both.insert(both.end(), theirs.begin(), theirs.end());
  // A limit that either key fits and their union does not.
  const size_t own = prepare(k.block(mine)).row.packet.size();
  // The sizes are measured on real prepared packets instead of being written as constants, so the
  // test keeps working when the length of keys or signatures changes.
  const size_t union_size = prepare(k.block(both)).row.packet.size();
  // Guards the premise of the test. With both halves smaller than the union, each is at most
  // union_size - 1, which is the limit set below; were it otherwise, a half could be refused on
  // its own and no merge would be tried.
  ASSERT_LT(std::max(own, prepare(k.block(theirs)).row.packet.size()), union_size);
  storage::KeyPolicy policy;
  policy.max_key_text = union_size - 1;
  policy.own_packets_headroom = 0;  // the union's own packets are beyond the limit
  auto store = open_store(GetParam().fresh_url(), policy);
  ASSERT_TRUE(store);

  // The same policy goes to prepare and to the store, so the key is prepared under the limit that
  // the merge will meet.
  std::vector<PutResult> first = put(*store, {prepare(k.block(mine), policy)});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].change, Change::kInserted);
  // Verifying one of the two user IDs before the refused put gives them different states, true and
  // false, so the comparison of Verify flags further down would notice a reset in either
  // direction.
  ASSERT_EQ(verify(*store, first[0].record.Uids[0].Token), VerifyResult::kVerified);
  const std::vector<PGPkey> before = get(*store, k.fingerprint());
  ASSERT_EQ(before.size(), 1u);

  // The upload's user IDs are all new to the store, yet the rejected record must list none of
  // them: no token may be handed out for a user ID that was not stored. merge_failed sets this
  // refusal apart from one where there was no stored key to merge into.
  std::vector<PutResult> rejected = put(*store, {prepare(k.block(theirs), policy)});
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].change, Change::kRejected);
  EXPECT_TRUE(rejected[0].merge_failed);
  EXPECT_FALSE(rejected[0].reason.empty());
  EXPECT_TRUE(rejected[0].record.Uids.empty());

  // Compares with the snapshot taken before the refused put, so the check covers whatever text the
  // store held then, not a text the test builds again itself.
  const std::vector<PGPkey> after = get(*store, k.fingerprint());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Packet, before[0].Packet);
  EXPECT_EQ(names(after[0]), names(before[0]));
  for (size_t i = 0; i < after[0].Uids.size(); ++i) {
    EXPECT_EQ(after[0].Uids[i].Verify, before[0].Uids[i].Verify);
  }
  // The stored user IDs keep their tokens: the second one still verifies.
  EXPECT_EQ(verify(*store, first[0].record.Uids[1].Token), VerifyResult::kVerified);
  // The two verified user IDs are the one verified before the refused put and the one verified
  // after it. Had any of `theirs` slipped in, the user ID count would be 3 or 4.
  expect_stats(*store, 1, 2, 2);
}

// One batch of four: k with a, another key with a, k with a again, k with b. Later entries must
// see what earlier ones in the same put did, although none of it was stored when the put began.
TEST_P(StoreContract, TwoPutsOfOneFingerprintInOneBatch) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make();
  const StoreKey other = StoreKey::make();
  const std::string a = "a <a@example.org>", b = "b <b@example.org>";

  // Kept as named constants because their row.packet is compared with the results; the braced list
  // in the put copies them.
  const PreparedKey first = prepare(k.block({a}));
  const PreparedKey second = prepare(other.block({a}));
  // The optional second argument of put: after the call it holds the batch's keys, so the caller
  // decides when to let them go. The direct call is needed here because the put helper does not
  // pass it on.
  std::vector<PreparedKey> spent;
  auto put_results =
      store->put({first, second, prepare(k.block({a})), prepare(k.block({b}))}, &spent);
  ASSERT_TRUE(put_results.ok()) << put_results.error().text;
  std::vector<PutResult> results = std::move(put_results).value();
  EXPECT_EQ(spent.size(), 4u) << "the keys are left to the caller";
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].change, Change::kInserted);
  EXPECT_EQ(results[1].change, Change::kInserted);
  EXPECT_EQ(results[2].change, Change::kUnchanged);
  EXPECT_EQ(results[3].change, Change::kMerged);
  // Each result shows the key's text as that put left it, though the batch
  // went on to change it.
  EXPECT_EQ(results[0].record.Packet, first.row.packet);
  // Results 0 and 2 must show k's text with a alone, although result 3 then merges b into the same
  // key. A store that filled in the records from the final text would give all three of k's
  // results the same packet.
  EXPECT_EQ(results[1].record.Packet, second.row.packet);
  EXPECT_EQ(results[2].record.Packet, first.row.packet);
  EXPECT_NE(results[3].record.Packet, first.row.packet);
  // Only b is new to k at that point, so only b gets a token in this record; a's token was given
  // in results[0].
  ASSERT_EQ(results[3].record.Uids.size(), 1u);
  EXPECT_EQ(results[3].record.Uids[0].Name, b);
  // Four entries make two keys and three user IDs: a and b on k, and a on the other key. The
  // repeated a on k adds nothing.
  expect_stats(*store, 2, 3, 0);

  std::vector<PGPkey> stored = get(*store, k.fingerprint());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Packet, results[3].record.Packet);
  EXPECT_EQ(names(stored[0]), (std::vector<std::string>{a, b}));
  // Both tokens handed out in the batch are the stored ones.
  EXPECT_EQ(verify(*store, results[0].record.Uids[0].Token), VerifyResult::kVerified);
  // b's token comes from the batch's last entry and a's from its first. Each verifies, so the
  // merge inside the batch neither renewed a's token nor gave out one for b that was not the
  // stored one.
  EXPECT_EQ(verify(*store, results[3].record.Uids[0].Token), VerifyResult::kVerified);
  EXPECT_EQ(verify(*store, results[1].record.Uids[0].Token), VerifyResult::kVerified);
  // The last verification moved a@example.org from k to `other`: one key
  // per address.
  expect_stats(*store, 2, 3, 2);
  // Three tokens were accepted, but the verified count is 2: k's b and the other key's a. Looking
  // the address up therefore gives the other key alone.
  EXPECT_EQ(fingerprints(find(*store, "a@example.org", Match::kVerified)),
            std::vector<std::string>{other.fingerprint()});
}

// A put whose merges run side by side answers and stores exactly what one
// that merges them one after another does. Its batch holds keys that each
// merge alone, a fingerprint that comes twice, a key unchanged, a key whose
// merge is refused (the union is over the size limit) and a new key.
TEST_P(StoreContract, MergesSideBySideAsOneAfterAnother) {
  // Enough separate fingerprints that four threads have merges to run at the same time; the other
  // entries of the batch are the cases that need ordering or refusal.
  constexpr size_t kAlone = 12;
  std::vector<StoreKey> alone;
  for (size_t i = 0; i < kAlone; ++i) alone.push_back(StoreKey::make());
  // What happens to each: `twice` is in the first put once and in the second put twice, `same` is
  // sent again unchanged, `big` goes over the limit when merged, and `fresh` appears in the second
  // put alone.
  const StoreKey twice = StoreKey::make(), same = StoreKey::make(), big = StoreKey::make(),
                 fresh = StoreKey::make();
  // The padding makes the four user IDs of `big` far longer than the others'. The limit is set
  // from the size of that key, so the short-named keys, even `twice` with three user IDs, stay
  // below it and just the one merge is refused.
  const std::string pad(200, 'x');
  const std::vector<std::string> big_mine = {"Mine " + pad + " <m1@example.org>",
                                             "Mine " + pad + " <m2@example.org>"};
  const std::vector<std::string> big_theirs = {"Theirs " + pad + " <t1@example.org>",
                                               "Theirs " + pad + " <t2@example.org>"};
  std::vector<std::string> big_both = big_mine;
  big_both.insert(big_both.end(), big_theirs.begin(), big_theirs.end());
  storage::KeyPolicy policy;
  // One less than the size of the union, so the merged key misses the limit by the smallest step.
  policy.max_key_text = prepare(big.block(big_both)).row.packet.size() - 1;
  policy.own_packets_headroom = 0;
  auto uid = [](const std::string& what, size_t i) {
    return what + " " + std::to_string(i) + " <" + what + std::to_string(i) + "@example.org>";
  };

  // What one run leaves to compare: the answers of the second put, and the stored keys read back
  // in a fixed order.
  struct Outcome {
    std::vector<PutResult> results;
    std::vector<PGPkey> stored;
  };
  // Plays the whole scenario on a new store with the given number of merge threads. The StoreKeys
  // are made outside and shared by both runs, because packets and fingerprints can be compared
  // only when the key material is the same. A store that does not open gives an empty Outcome, and
  // the size assertions below stop the test.
  auto run = [&](unsigned threads) {
    Outcome out;
    auto store = open_store(GetParam().fresh_url(), policy);
    if (!store) {
      ADD_FAILURE() << "no store";
      return out;
    }
    // Set before the first put, so that both puts of the run work with the same number of threads.
    store->set_merge_threads(threads);
    std::vector<PreparedKey> first, second;
    for (size_t i = 0; i < kAlone; ++i) {
      // One user ID in the first put and a different one in the second: each of these twelve keys
      // is a merge that depends on no other entry of the batch.
      first.push_back(prepare(alone[i].block({uid("first", i)}), policy));
      second.push_back(prepare(alone[i].block({uid("second", i)}), policy));
    }
    first.push_back(prepare(twice.block({uid("twice", 0)}), policy));
    first.push_back(prepare(same.block({uid("same", 0)}), policy));
    first.push_back(prepare(big.block(big_mine), policy));
    // The insertions go from front to back, so an earlier one is not moved by a later one. The
    // batch ends with `twice` at 3 and 9, `same` at 7, `big` at 15, `fresh` at 16 and the twelve
    // separate keys in the other places: 17 entries.
    second.insert(second.begin() + 3, prepare(twice.block({uid("twice", 1)}), policy));
    second.insert(second.begin() + 7, prepare(same.block({uid("same", 0)}), policy));
    // The second entry for `twice` must merge into what the entry at index 3 produced, not into
    // the text stored by the first put; otherwise one of its two new user IDs would be lost.
    second.insert(second.begin() + 9, prepare(twice.block({uid("twice", 2)}), policy));
    second.push_back(prepare(big.block(big_theirs), policy));
    second.push_back(prepare(fresh.block({uid("fresh", 0)}), policy));
    const std::vector<PutResult> stored_first = put(*store, std::move(first));
    // Leaves 16 keys: the twelve, `twice`, `same`, `big` and `fresh`. Their user IDs are 24 on the
    // twelve, 3 on `twice`, 1 on `same`, 2 on `big`, whose merge was refused, and 1 on `fresh`,
    // which makes 31.
    out.results = put(*store, std::move(second));
    // What the batch replaced kept its user IDs' tokens and counts.
    expect_stats(*store, kAlone + 4, 2 * kAlone + 3 + 1 + 2 + 1, 0);
    // Entry 5 of the first put is alone[5]. Its token was handed out before the key was merged in
    // the second put, so using it now shows that the merge did not replace the token. The
    // conditions keep the indexing in range if the first put went wrong.
    if (stored_first.size() == kAlone + 3 && !stored_first[5].record.Uids.empty()) {
      EXPECT_EQ(verify(*store, stored_first[5].record.Uids[0].Token), VerifyResult::kVerified);
    } else {
      ADD_FAILURE() << "the first put did not answer as it should";
    }
    // These four go first, so that the twelve separate keys start at index 4 of `stored`; the last
    // loop of the test relies on that.
    for (const StoreKey* k : {&twice, &same, &big, &fresh}) {
      for (PGPkey& key : get(*store, k->fingerprint())) out.stored.push_back(std::move(key));
    }
    for (const StoreKey& k : alone) {
      for (PGPkey& key : get(*store, k.fingerprint())) out.stored.push_back(std::move(key));
    }
    return out;
  };

  // The run with one thread is the reference, and the run with four is held to it entry by entry.
  const Outcome one = run(1), many = run(4);
  ASSERT_EQ(many.results.size(), kAlone + 5);
  ASSERT_EQ(one.results.size(), many.results.size());
  // Counts the kinds of change, because equal runs could still both be wrong. The totals are 14
  // merged (twelve keys and two entries for `twice`), 1 unchanged, 1 rejected and 1 inserted: the
  // 17 entries of the batch.
  std::map<Change, size_t> changes;
  for (size_t i = 0; i < many.results.size(); ++i) {
    const PutResult &a = one.results[i], &b = many.results[i];
    SCOPED_TRACE(i);
    ++changes[b.change];
    EXPECT_EQ(b.change, a.change);
    EXPECT_EQ(b.record.Fingerprint, a.record.Fingerprint);
    EXPECT_EQ(b.record.Packet, a.record.Packet);
    EXPECT_EQ(b.reason, a.reason);
    // The names are compared and not the tokens: each run is a store of its own, and the contract
    // asks for the same user IDs, not the same tokens.
    std::vector<std::string> names_a, names_b;
    for (const PGPUid& u : a.record.Uids) names_a.push_back(u.Name);
    for (const PGPUid& u : b.record.Uids) names_b.push_back(u.Name);
    EXPECT_EQ(names_b, names_a);
  }
  EXPECT_EQ(changes[Change::kMerged], kAlone + 2);
  EXPECT_EQ(changes[Change::kUnchanged], 1u);
  EXPECT_EQ(changes[Change::kRejected], 1u);
  EXPECT_EQ(changes[Change::kInserted], 1u);
  ASSERT_EQ(many.stored.size(), kAlone + 4);
  ASSERT_EQ(one.stored.size(), many.stored.size());
  for (size_t i = 0; i < many.stored.size(); ++i) {
    EXPECT_EQ(many.stored[i].Packet, one.stored[i].Packet) << i;
    EXPECT_EQ(names(many.stored[i]), names(one.stored[i])) << i;
  }
  // Checks the merged content itself, not merely that the runs agree: the user ID of the first put
  // comes before that of the second.
  for (size_t i = 0; i < kAlone; ++i) {
    EXPECT_EQ(names(many.stored[4 + i]),
              (std::vector<std::string>{uid("first", i), uid("second", i)}));
  }
}

// A loader hands over only the rows of its keys: the merge reads the
// incoming packet again and comes to what it comes to with the parsed key.
TEST_P(StoreContract, MergeOfAKeyHandedOverWithoutItsParsedKey) {
  // Two stores start from the same key with user ID a and get the same second upload, one with its
  // parsed key and one without. The first serves as the expected answer for the other.
  const StoreKey k = StoreKey::make();
  const std::string a = "a <a@example.org>", b = "b <b@example.org>";
  auto with = open_store(GetParam().fresh_url());
  auto without = open_store(GetParam().fresh_url());
  ASSERT_TRUE(with && without);
  ASSERT_EQ(put(*with, {prepare(k.block({a}))})[0].change, Change::kInserted);
  ASSERT_EQ(put(*without, {prepare(k.block({a}))})[0].change, Change::kInserted);

  PreparedKey bare = prepare(k.block({b}));
  // Empties the parsed key and leaves the row, with its packet, handles and user IDs, as prepare
  // made it. The merge must then come from row.packet.
  bare.key = openpgp::Entity{};
  std::vector<PutResult> merged = put(*without, {std::move(bare)});
  std::vector<PutResult> expected = put(*with, {prepare(k.block({b}))});
  ASSERT_EQ(merged.size(), 1u);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(merged[0].change, Change::kMerged) << merged[0].reason;
  EXPECT_EQ(merged[0].record.Packet, expected[0].record.Packet);
  ASSERT_EQ(merged[0].record.Uids.size(), 1u);
  EXPECT_EQ(merged[0].record.Uids[0].Name, b);
  // The user ID added by the merge has a working token, so the row's token survives the route
  // without a parsed key too.
  EXPECT_EQ(verify(*without, merged[0].record.Uids[0].Token), VerifyResult::kVerified);
  expect_stats(*without, 1, 2, 1);
}

// Lookups by every accepted form of name, for a v4 and a v6 key stored side by side, and then
// names of the wrong form. A well-formed name that matches nothing is an empty answer; a malformed
// one is an error.
TEST_P(StoreContract, GetByFingerprintOrKeyIdOfPrimaryOrSubkey) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  const StoreKey v4 = StoreKey::make(4);
  const StoreKey v6 = StoreKey::make(6);
  put(*store,
      {prepare(v4.block({"four <4@example.org>"})), prepare(v6.block({"six <6@example.org>"}))});
  // 40 and 64 hex digits are the 20 and 32 octets of v4 and v6 fingerprints. The queries below
  // rely on these lengths: the zeros, the f's and the A's are well formed but unknown, while 39,
  // 41 and 15 digits sit just beside a valid length.
  ASSERT_EQ(v4.fingerprint().size(), 40u);
  ASSERT_EQ(v6.fingerprint().size(), 64u);

  // A null `want` means a query that is well formed and finds no key. The other entries vary three
  // things: fingerprint or key ID, primary or subkey, and spelling (upper or lower case, with 0x,
  // 0X or no prefix).
  struct Case {
    std::string query;
    const StoreKey* want;
  } cases[] = {
      {v4.fingerprint(), &v4},
      {lower(v4.fingerprint()), &v4},
      {"0x" + v4.fingerprint(), &v4},
      {v6.fingerprint(), &v6},
      {v6.subkeys[1].fingerprint_hex(), &v6},
      {v4.subkeys[2].fingerprint_hex(), &v4},
      {v4.key_id(), &v4},
      {"0x" + lower(v4.key_id()), &v4},
      {v4.key_id(0), &v4},
      {lower(v4.key_id(1)), &v4},
      {v6.key_id(), &v6},
      {"0X" + v6.key_id(2), &v6},
      {std::string(40, '0'), nullptr},
      {std::string(16, 'f'), nullptr},
      {std::string(64, 'A'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<PGPkey> found = get(*store, c.query);
    if (!c.want) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    // A query by a subkey's fingerprint or key ID still answers with the primary's fingerprint and
    // the key's user ID: the answer is the whole key, not the subkey that matched.
    EXPECT_EQ(found[0].Fingerprint, c.want->fingerprint());
    EXPECT_EQ(found[0].Uids.size(), 1u);
  }

  // Calls the store directly because an error is the expected result. The entry of 39 A's and a G
  // has the right length and one digit that is not hex, so a check of the length alone would let
  // it through.
  for (const std::string& bad :
       std::vector<std::string>{"", "0x", "ABCDEF", std::string(15, 'A'), std::string(41, 'A'),
                                std::string(39, 'A') + "G", "' OR 1=1 --"}) {
    SCOPED_TRACE(bad);
    auto found = store->get(bad);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().kind, openpgp::ErrorKind::kInvalidArgument);
  }
}

// Two keys carry the same address and neither has proved it at first. The default kind of search
// must then show neither of them, while Match::kAll shows both.
TEST_P(StoreContract, FindShowsVerifiedUserIdsOnlyUnlessAskedForAll) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make();
  const StoreKey squatter = StoreKey::make();
  const std::string home = "Alice <Alice@Example.org>", work = "Alice W <alice@work.example>";
  // The squatter is put first, so that it comes first in the kAll answer; kAll gives keys in the
  // order of storing, whatever they claim.
  std::vector<PutResult> results = put(
      *store,
      {prepare(squatter.block({"Not Alice <alice@example.org>"})), prepare(k.block({home, work}))});
  ASSERT_EQ(results.size(), 2u);

  // Nothing is verified yet.
  EXPECT_TRUE(find(*store, "alice@example.org", Match::kVerified).empty());
  EXPECT_EQ(fingerprints(find(*store, "ALICE@EXAMPLE.ORG", Match::kAll)),
            (std::vector<std::string>{squatter.fingerprint(), k.fingerprint()}));

  // results[1] is Alice's key, since the batch began with the squatter's, and its first user ID is
  // `home`. `work` stays unverified, so the rest of the test has one key with both states.
  ASSERT_EQ(verify(*store, results[1].record.Uids[0].Token), VerifyResult::kVerified);
  std::vector<PGPkey> found = find(*store, "alice@EXAMPLE.org", Match::kVerified);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Fingerprint, k.fingerprint());
  // The answer is cut down to the verified user ID in the rows and in the armored text alike. A
  // text left whole would give away the unverified user ID to whoever reads the packet.
  EXPECT_EQ(names(found[0]), std::vector<std::string>{home});
  EXPECT_EQ(user_ids(found[0].Packet), std::vector<std::string>{home})
      << "the unverified user ID is not in the text either";
  EXPECT_TRUE(find(*store, "alice@work.example", Match::kVerified).empty());

  // Under kAll a key comes whole: the search is for the work address, yet `home` is in the answer
  // as well.
  std::vector<PGPkey> all = find(*store, "alice@work.example", Match::kAll);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(names(all[0]), (std::vector<std::string>{home, work}));
  EXPECT_EQ(user_ids(all[0].Packet), (std::vector<std::string>{home, work}));

  // None of these is a full address held by a key. "alice" is just the part before the @, and the
  // percent sign is SQL's LIKE wildcard, which here must count as an ordinary character.
  for (const std::string& none :
       std::vector<std::string>{"", "nobody@example.org", "alice", "%@example.org"}) {
    SCOPED_TRACE(none);
    EXPECT_TRUE(find(*store, none, Match::kAll).empty());
  }
}

// One token belongs to one user ID of one key. The other user ID of that key, and the same user ID
// text on another key, must stay as they were.
TEST_P(StoreContract, ATokenVerifiesItsOneUserIdOnce) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make();
  const StoreKey other = StoreKey::make();
  std::vector<PutResult> results =
      put(*store, {prepare(k.block({"one <one@example.org>", "two <two@example.org>"})),
                   prepare(other.block({"one <one@example.org>"}))});
  ASSERT_EQ(results.size(), 2u);
  // The token of "two", the second user ID, so that a store which marks the first user ID or the
  // whole key is caught by the flags at the end.
  const std::string token = results[0].record.Uids[1].Token;

  std::string wrong = token;
  // Changes one digit to one that surely differs: a leading 0 becomes 1 and anything else becomes
  // 0. The result has the right length and form, so it fails by its value alone.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  // Besides the altered token there are an empty one, one cut short by a character, one with a
  // character added, a well-formed one that was not handed out, and SQL text. Each must be unknown
  // without changing a row, which the stats after the loop confirm.
  for (const std::string& unknown :
       std::vector<std::string>{wrong, std::string(), token.substr(1), token + "0",
                                std::string(32, '0'), "' OR verified = 0 --"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(verify(*store, unknown), VerifyResult::kUnknown);
  }
  expect_stats(*store, 2, 3, 0);

  EXPECT_EQ(verify(*store, token), VerifyResult::kVerified);
  // A second use is told apart from an unknown token, so the store still recognises a token after
  // it has been used. The verified count stays at 1.
  EXPECT_EQ(verify(*store, token), VerifyResult::kAlreadyVerified);
  expect_stats(*store, 2, 3, 1);
  std::vector<PGPkey> stored = get(*store, k.fingerprint());
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].Uids.size(), 2u);
  // Uids[0] is "one", which shares the key but not the token.
  EXPECT_FALSE(stored[0].Uids[0].Verify);
  EXPECT_TRUE(stored[0].Uids[1].Verify);
  // Uses at(), which throws when the key or its user ID is not there, where operator[] would be
  // undefined.
  EXPECT_FALSE(get(*store, other.fingerprint()).at(0).Uids.at(0).Verify);
}

// Removing a key must also take the rows that hang on it: handles of primary and subkeys, user IDs
// with their addresses, tokens and verified states. A second key shows that nothing else goes.
TEST_P(StoreContract, RemoveTakesAllOfAKeyAndOnlyIt) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make();
  const StoreKey kept = StoreKey::make();
  std::vector<PutResult> results = put(*store, {prepare(k.block({"gone <gone@example.org>"})),
                                                prepare(kept.block({"kept <kept@example.org>"}))});
  ASSERT_EQ(results.size(), 2u);
  // Verifies the user ID first, so that the zero verified count after the removal shows that a
  // verified row went with its key.
  ASSERT_EQ(verify(*store, results[0].record.Uids[0].Token), VerifyResult::kVerified);

  // remove accepts the fingerprint in lower case, as get does. Its value tells whether a key was
  // there to remove, and an error is kept for names it does not accept.
  auto removed = store->remove(lower(k.fingerprint()));
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(get(*store, k.fingerprint()).empty());
  EXPECT_TRUE(get(*store, k.key_id(1)).empty());
  EXPECT_TRUE(get(*store, k.subkeys[0].fingerprint_hex()).empty());
  EXPECT_TRUE(find(*store, "gone@example.org", Match::kAll).empty());
  // The token had been used before, so while the key was stored this would have answered
  // kAlreadyVerified; kUnknown shows that the user ID's row is gone.
  EXPECT_EQ(verify(*store, results[0].record.Uids[0].Token), VerifyResult::kUnknown);
  expect_stats(*store, 1, 1, 0);
  EXPECT_EQ(get(*store, kept.key_id(0)).size(), 1u);

  // Removing the same key again is no error: the call succeeds and says false.
  removed = store->remove(k.fingerprint());
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  // A subkey's fingerprint names no stored key to remove.
  removed = store->remove(kept.subkeys[0].fingerprint_hex());
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  // A key ID is good enough for get but not for remove, which answers kInvalidArgument: several
  // keys can share a key ID, and a removal has to name one key exactly.
  removed = store->remove(kept.key_id());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().kind, openpgp::ErrorKind::kInvalidArgument);
  expect_stats(*store, 1, 1, 0);

  // The key can be stored again, as new.
  results = put(*store, {prepare(k.block({"gone <gone@example.org>"}))});
  ASSERT_EQ(results.size(), 1u);
  // Inserted, not merged or unchanged, and with a user ID in the record: nothing of the removed
  // key was left for this put to build on.
  EXPECT_EQ(results[0].change, Change::kInserted);
  EXPECT_EQ(results[0].record.Uids.size(), 1u);
}

// known_inputs lets a loader skip octets it has stored before. It remembers one input for each
// key, the last one put, so an earlier upload of the same key is no longer known after a later
// one.
TEST_P(StoreContract, KnownInputsAreTheLastStoredOnes) {
  const std::string url = GetParam().fresh_url();
  auto store = open_store(url);
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make();
  const PreparedKey first = prepare(k.block({"a <a@example.org>"}));
  const PreparedKey second = prepare(k.block({"b <b@example.org>"}));
  const storage::Digest unknown{};
  std::vector<PutResult> results = put(*store, {first});
  ASSERT_EQ(results.size(), 1u);

  // The answers come in the order of the questions. Asking for a known digest, one that belongs to
  // no key and one that is not stored yet shows that each answer stands at its own place.
  auto known = store->known_inputs(std::vector{first.row.input, unknown, second.row.input});
  ASSERT_TRUE(known.ok()) << known.error().text;
  EXPECT_EQ(*known, (std::vector<bool>{true, false, false}));
  // The put merges b into k and makes its digest the key's input, so the answers for `first` and
  // `second` change places.
  put(*store, {second});
  known = store->known_inputs(std::vector{first.row.input, second.row.input});
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(*known, (std::vector<bool>{false, true}));

  // Under a trusting policy an input counts only once every user ID of its
  // key is verified, which storing it again does.
  storage::KeyPolicy trusting;
  // Opens the same store again under another policy, beside the first one. What is stored is
  // unchanged; the policy decides how it is judged.
  trusting.trust = true;
  auto trusted = open_store(url, trusting);
  ASSERT_TRUE(trusted);
  // This is the last input stored, known under the plain policy, but its key has two unverified
  // user IDs, so the trusting store says no and the loader will send it again.
  known = trusted->known_inputs(std::vector{second.row.input});
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(*known, std::vector<bool>{false});
  std::vector<PutResult> again = put(*trusted, {prepare(k.block({"b <b@example.org>"}), trusting)});
  ASSERT_EQ(again.size(), 1u);
  // The text gains nothing, as b is already there, but the change of verification states is
  // reported as a merge. Both user IDs end up verified, although this upload carries b alone.
  EXPECT_EQ(again[0].change, Change::kMerged);
  expect_stats(*trusted, 1, 2, 2);
  known = trusted->known_inputs(std::vector{second.row.input});
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(*known, std::vector<bool>{true});
}

// User IDs are octets and not necessarily text, so quotes, SQL, pattern characters, NULs, invalid
// UTF-8 and parameter markers must all come back as they went in, from the rows and from the
// packet.
TEST_P(StoreContract, UserIdOctetsRoundTripUnchanged) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  const StoreKey k = StoreKey::make();
  // The entry with the NULs gives its length, because a std::string made from a plain literal
  // stops at the first NUL. In the entry after it, 0xC3 starts a two-octet UTF-8 sequence and 0x28
  // cannot continue one, so that address is not valid UTF-8.
  const std::vector<std::string> uids = {
      "Robert'); DROP TABLE keys; -- <bobby@tables.example>",
      "\"quoted\" \\ back; <semi;colon@example.org>",
      "percent <%_@example.org>",
      std::string("nul\0inside <nul\0@example.org>", 29),
      "bad \xff\xfe\xc3 utf-8 <\xc3\x28@example.org>",
      "$1 ?1 :name @p <params@example.org>",
      "no address at all",
  };
  // Checks the hand-counted length: 3 + 1 + 6 + 1 octets up to the space, 1 for the bracket, 3 + 1
  // for the second nul and its NUL, 12 for @example.org and 1 for the closing bracket make 29.
  ASSERT_EQ(uids[3].size(), 29u);
  std::vector<PutResult> results = put(*store, {prepare(k.block(uids))});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].change, Change::kInserted);

  std::vector<PGPkey> stored = get(*store, k.fingerprint());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(names(stored[0]), uids);
  EXPECT_EQ(user_ids(stored[0].Packet), uids);
  EXPECT_EQ(stored[0].Packet, results[0].record.Packet);
  // The address keeps its embedded NUL: 3 + 1 + 12 = 16 octets. A C string on the way to or from
  // the database would cut it down to "nul".
  EXPECT_EQ(stored[0].Uids[3].Email, std::string("nul\0@example.org", 16));
  // A user ID without an address is stored like the others, with an empty Email.
  EXPECT_EQ(stored[0].Uids[6].Email, "");

  // One query for each user ID that has an address, apart from the quoted spelling differences:
  // the capitals in "NUL" and "EXAMPLE" show that ignoring case still works next to a NUL or an
  // invalid octet.
  const std::string by_address[] = {"bobby@tables.example", "semi;colon@example.org",
                                    "%_@example.org",       std::string("NUL\0@example.org", 16),
                                    "\xc3\x28@EXAMPLE.org", "params@example.org"};
  for (size_t i = 0; i < std::size(by_address); ++i) {
    SCOPED_TRACE(i);
    std::vector<PGPkey> found = find(*store, by_address[i], Match::kAll);
    ASSERT_EQ(found.size(), 1u);
    // Every one of these searches finds the same key, and under kAll it comes with all seven user
    // IDs in order, not just the one that matched.
    EXPECT_EQ(names(found[0]), uids);
  }
  // Neither the NUL nor a pattern character shortens or widens an address.
  for (const std::string& none :
       {std::string("nul"), std::string("%"), std::string("_@example.org"), std::string("nul\0", 4),
        std::string("%@example.org")}) {
    EXPECT_TRUE(find(*store, none, Match::kAll).empty());
  }

  // Verifies the user ID with the NULs and searches for it again, because the verified search
  // builds a smaller text; the NUL must survive that step too.
  ASSERT_EQ(verify(*store, results[0].record.Uids[3].Token), VerifyResult::kVerified);
  std::vector<PGPkey> verified =
      find(*store, std::string("nul\0@example.org", 16), Match::kVerified);
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(names(verified[0]), std::vector<std::string>{uids[3]});
  EXPECT_EQ(user_ids(verified[0].Packet), std::vector<std::string>{uids[3]});
}

// Servers started together on a new store: each opens it, and the one
// schema they agree on is made once, whoever comes first.
TEST_P(StoreContract, StoresOpenedTogetherOnANewStoreAllOpen) {
  const std::string url = GetParam().fresh_url();
  // Six threads each open the store on their own, as separate processes would, instead of sharing
  // one Store.
  constexpr int kOpeners = 6;
  std::atomic<int> ready{0};
  // One slot for each thread, sized before they start: each thread writes its own element, so no
  // lock is needed.
  std::vector<std::string> failures(kOpeners);
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; ++i) {
    // Captures i by value because the loop goes on changing it while the threads run; by
    // reference, two threads could use the same slot.
    openers.emplace_back([&, i] {
      // Each thread counts itself in and then spins until all six have, so the opens start as
      // close together as possible and do compete for making the schema.
      ready.fetch_add(1);
      while (ready.load() < kOpeners) std::this_thread::yield();
      auto store = Store::open(url);
      if (!store) {
        failures[i] = store.error().text;
        return;
      }
      // An open that succeeds is not enough: reading the counts shows that the tables are there
      // for this opener as well.
      auto stats = (*store)->stats();
      if (!stats) failures[i] = stats.error().text;
    });
  }
  // All threads are joined before `failures` is read, which makes their writes visible here.
  for (std::thread& t : openers) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

// A reader and a writer work on the same store through separate handles. The writer commits 4
// batches of 40 keys, and the reader keeps looking and must never see a count or a key that lies
// between two commits.
TEST_P(StoreContract, ReadersDuringAWriteSeeWholeKeysOnly) {
  const std::string url = GetParam().fresh_url();
  auto writer = open_store(url);
  auto reader = open_store(url);
  ASSERT_TRUE(writer && reader);

  // Batches of keys that share a user ID's address; each batch is one put,
  // so a reader sees whole batches of whole keys or nothing of them.
  constexpr size_t kBatches = 4, kPerBatch = 40;
  // Two user IDs on every key give the test a fixed relation to check: the store must count
  // exactly twice as many user IDs as keys.
  const std::vector<std::string> uids = {"Shared <shared@example.org>",
                                         "Second <second@example.org>"};
  std::vector<std::vector<PreparedKey>> batches(kBatches);
  std::vector<std::string> packets;
  for (auto& batch : batches) {
    for (size_t i = 0; i < kPerBatch; ++i) {
      batch.push_back(prepare(StoreKey::make().block(uids)));
      // The packet is copied before the batch is moved into the put, so the reader can compare
      // what it finds with what was sent.
      packets.push_back(batch.back().row.packet);
    }
  }
  // Sorted for the binary_search in the reader's loop.
  std::sort(packets.begin(), packets.end());

  // The writer starts once the reader has read: on a busy machine it could
  // otherwise be done before the reader's first look.
  std::atomic<bool> reading{false}, done{false};
  // The writer runs on its own thread and sets `done` after the last put has returned, so a reader
  // that sees `done` can count on every batch being committed.
  std::thread write([&] {
    while (!reading.load()) std::this_thread::yield();
    for (auto& batch : batches) {
      auto results = writer->put(std::move(batch));
      EXPECT_TRUE(results.ok()) << results.error().text;
    }
    done = true;
  });
  size_t reads = 0;
  std::string failure;
  // `last` is read before the lookups and not after them. If the writer was done by then, this
  // round must show all 160 keys, and the loop ends with that check; read afterwards, `done` could
  // have become true behind an answer that was already out of date.
  for (bool last = false; !last; ++reads) {
    last = done.load();
    auto found = reader->find("shared@example.org", Match::kAll);
    auto counts = reader->stats();
    // Set before any of the breaks below can be reached. The writer waits for it, so leaving the
    // loop without it would make write.join() wait for ever.
    reading = true;
    if (!found.ok() || !counts.ok()) {
      failure = found.ok() ? counts.error().text : found.error().text;
      break;
    }
    // The keys found and the keys counted are each tested on their own against 40, not against
    // each other, because a batch may commit between the two calls: 40 found and 80 counted is
    // correct, 57 found is not.
    if (found->size() % kPerBatch != 0 || counts->keys % kPerBatch != 0 ||
        counts->uids != 2 * counts->keys) {
      failure = "a part of a batch: " + std::to_string(found->size()) + " keys found, " +
                std::to_string(counts->keys) + " counted with " + std::to_string(counts->uids) +
                " user IDs";
      break;
    }
    for (const PGPkey& key : *found) {
      // A key is whole when it has both user IDs and its text is one of those prepared, octet for
      // octet.
      if (key.Uids.size() != 2 || !std::binary_search(packets.begin(), packets.end(), key.Packet)) {
        failure = "a key not whole: " + key.Fingerprint;
        break;
      }
    }
    // The break inside the loop over the keys leaves that loop alone; this one ends the reading.
    if (!failure.empty()) break;
    if (last) {
      EXPECT_EQ(found->size(), kBatches * kPerBatch);
    }
  }
  write.join();
  EXPECT_EQ(failure, "");
  // The first round runs before the writer starts, so `last` is false in it and at least one more
  // round follows. A count of 1 or less means the loop broke off early.
  EXPECT_GT(reads, 1u);
}

// ---- Revocations and floods: what an upload may not take from a key -------

// prepare_upload reads `packets` by the store's reading at kBaseTime, as
// keystore reads an upload, and prepares it under `policy`.
PreparedKey prepare_upload(const test_support::Block& block, storage::KeyPolicy policy = {}) {
  // Fixes the policy's clock to the time the test signatures are dated from, so what counts as a
  // future date does not depend on when the test runs.
  policy.now = test_support::kBaseTime;
  auto keys = openpgp::read_keys_for_store(block.bytes(), *policy.now);
  EXPECT_TRUE(keys.ok() && keys->size() == 1) << (keys.ok() ? "" : keys.error().text);
  // The digest is taken from the binary octets of the block and becomes the row's input. Tests
  // that ask known_inputs about an upload compute the same sha256 over the same octets.
  auto prepared = storage::prepare_key(std::move(keys->front()), storage::sha256(block.bytes()), policy);
  EXPECT_TRUE(prepared.ok()) << prepared.error().text;
  return std::move(prepared).value();
}

// revocations_of counts the key's own revocations that the armored text
// holds, read as the store reads it.
size_t revocations_of(const std::string& armored) {
  auto block = openpgp::decode_armor(openpgp::as_bytes(armored));
  // SIZE_MAX stands for a text that cannot be read; it equals no count a test expects, so it shows
  // as a failure and not as "no revocations".
  if (!block.ok()) return SIZE_MAX;
  auto keys = openpgp::read_keys_for_store(block->body, test_support::kBaseTime);
  if (!keys.ok() || keys->size() != 1) return SIZE_MAX;
  return keys->front().revocations.size();
}

// designation gives a direct-key self-signature of `owner` that designates
// `revoker` (RFC 9580 §5.2.3.23).
openpgp::Bytes designation(const StoreKey& owner, const StoreKey& revoker) {
  // at(n) dates a signature n seconds after kBaseTime.
  test_support::SigOptions options = test_support::at(1);
  // The value of the designation: a class octet with its top bit set, the revoker's algorithm, and
  // then the revoker's fingerprint.
  openpgp::Bytes revocation_key = {0x80, revoker.primary.algorithm()};
  revocation_key.insert(revocation_key.end(), revoker.primary.pub().fingerprint.begin(),
                        revoker.primary.pub().fingerprint.end());
  // Subpacket type 12 names a revocation key. It goes into the hashed part, which the owner's
  // signature covers; in the unhashed part anyone could add it.
  options.hashed.push_back({12, revocation_key});
  return test_support::key_signature(owner.primary, owner.primary, openpgp::kSigDirectKey, options);
}

TEST_P(StoreContract, RevocationCertificatesAndDesignatedRevokersReachTheStore) {
  using test_support::Block;
  using test_support::at;
  // Three keys with separate parts: the owner whose key is revoked, the revoker the owner names,
  // and a stranger nobody names. The test walks through what the store can and cannot check as it
  // comes to know more of them.
  const StoreKey owner = StoreKey::make(4, 0);
  const StoreKey revoker = StoreKey::make(4, 0);
  const StoreKey stranger = StoreKey::make(4, 0);
  const std::vector<std::string> uid = {"Owner <owner@example.org>"};
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  // A certificate of the plainest form: the primary key and its own revocation, without a user ID.
  // It is put twice, once before the owner's key is stored and once after.
  const Block certificate = Block().key(owner.primary).sig(test_support::key_signature(
      owner.primary, owner.primary, openpgp::kSigKeyRevocation, at(5)));

  // A revocation certificate alone, for a key not stored, is refused.
  std::vector<PutResult> alone = put(*store, {prepare_upload(certificate)});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].change, Change::kRejected);
  EXPECT_FALSE(alone[0].merge_failed) << "there was nothing to merge into";
  // The reason names the fingerprint, so whoever sent the certificate can tell which key has to be
  // there first.
  EXPECT_NE(alone[0].reason.find("no key " + owner.fingerprint() + " is stored"), std::string::npos)
      << alone[0].reason;
  EXPECT_TRUE(get(*store, owner.fingerprint()).empty());

  // The owner designates `revoker` on a direct-key self-signature.
  const openpgp::Bytes direct = designation(owner, revoker);
  // The owner's key is stored without the designation, which then comes in a second upload that
  // holds nothing but the primary key and the direct-key signature. That it merges shows that an
  // upload without user IDs can add to a stored key.
  ASSERT_EQ(put(*store, {prepare_upload(owner.block(uid, 0))})[0].change, Change::kInserted);
  std::vector<PutResult> designating = put(*store, {prepare_upload(Block().key(owner.primary).sig(direct))});
  ASSERT_EQ(designating.size(), 1u);
  EXPECT_EQ(designating[0].change, Change::kMerged) << designating[0].reason;

  // A revocation by the designated revoker, whose key is not stored, cannot
  // be checked: that packet is lost, not the upload; by a stranger, never kept.
  const openpgp::Bytes by_revoker = test_support::key_signature(
      revoker.primary, owner.primary, openpgp::kSigKeyRevocation, at(6));
  const openpgp::Bytes by_stranger = test_support::key_signature(
      stranger.primary, owner.primary, openpgp::kSigKeyRevocation, at(6));
  // The designation is in this upload as well as in the store. Since it is already stored and
  // neither revocation can be accepted yet, nothing new remains and the put must answer
  // kUnchanged.
  const Block with_revocations = Block().key(owner.primary).sig(direct).sig(by_revoker).sig(by_stranger);
  std::vector<PutResult> unchecked = put(*store, {prepare_upload(with_revocations)});
  ASSERT_EQ(unchecked.size(), 1u);
  EXPECT_EQ(unchecked[0].change, Change::kUnchanged) << unchecked[0].reason;
  // Those octets are not known as stored whole: sent again, they are read again.
  const storage::Digest upload_digest = storage::sha256(with_revocations.bytes());
  auto known = store->known_inputs(std::vector{upload_digest});
  ASSERT_TRUE(known.ok()) << known.error().text;
  // If the digest were recorded as known, a loader would skip the same octets later, and the
  // revocation would be lost even after the revoker's key had arrived.
  EXPECT_FALSE(known->at(0));

  // With the revoker's key stored, the very same octets again: the
  // revocation verifies and is kept.
  ASSERT_EQ(put(*store, {prepare_upload(revoker.block({"Revoker <r@example.org>"}, 0))})[0].change,
            Change::kInserted);
  // The octets are the same as in the earlier put, so what changed the answer from unchanged to
  // merged is the revoker's key in the store.
  std::vector<PutResult> revoked = put(*store, {prepare_upload(with_revocations)});
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].change, Change::kMerged) << revoked[0].reason;
  std::vector<PGPkey> now = get(*store, owner.fingerprint());
  ASSERT_EQ(now.size(), 1u);
  // Reads the stored text back with the store's own reading, which keeps revocations by others
  // (revoker_revocations) apart from those by the key itself (revocations).
  auto stored = openpgp::read_keys_for_store(
      openpgp::decode_armor(openpgp::as_bytes(now[0].Packet))->body, test_support::kBaseTime);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->front().revoker_revocations.size(), 1u) << "the stranger's is not kept";
  EXPECT_EQ(stored->front().direct_signatures.size(), 1u);

  // The owner's own revocation certificate is merged: the key is revoked.
  std::vector<PutResult> merged = put(*store, {prepare_upload(certificate)});
  // The certificate that was refused at the start is now accepted, because there is a key to merge
  // it into. The owner's user ID is still there afterwards: a revocation adds to a key and takes
  // nothing from it.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].change, Change::kMerged) << merged[0].reason;
  EXPECT_EQ(revocations_of(get(*store, owner.fingerprint())[0].Packet), 1u);
  EXPECT_EQ(names(get(*store, owner.fingerprint())[0]), uid);
}

// A revoker's revocation certificate holds the owner's key and the
// revocation alone: the designation is in the stored key.
TEST_P(StoreContract, ARevokersCertificateMergesIntoTheStoredKeyThatDesignatesIt) {
  using test_support::Block;
  using test_support::at;
  // The same three parts as in the test before, but the uploads with the revocation do not repeat
  // the designation, so the store has to find it in its own copy of the owner's key.
  const StoreKey owner = StoreKey::make(4, 0);
  const StoreKey revoker = StoreKey::make(4, 0);
  const StoreKey stranger = StoreKey::make(4, 0);
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  // The designation is stored from the start, in the same upload as the user ID and its
  // self-signature.
  Block designated = Block().key(owner.primary).sig(designation(owner, revoker));
  designated.uid("Owner <owner@example.org>")
      .sig(test_support::certify(owner.primary, owner.primary, "Owner <owner@example.org>", at(0)));
  ASSERT_EQ(put(*store, {prepare_upload(designated)})[0].change, Change::kInserted);
  const Block by_revoker = Block().key(owner.primary).sig(test_support::key_signature(
      revoker.primary, owner.primary, openpgp::kSigKeyRevocation, at(6)));
  const Block by_stranger = Block().key(owner.primary).sig(test_support::key_signature(
      stranger.primary, owner.primary, openpgp::kSigKeyRevocation, at(6)));
  // Reads the stored key anew at each call, so the test can ask before and after each put. A text
  // that does not read gives SIZE_MAX, which matches none of the expected counts.
  auto revoker_revocations = [&] {
    auto stored = openpgp::read_keys_for_store(
        openpgp::decode_armor(openpgp::as_bytes(get(*store, owner.fingerprint()).at(0).Packet))->body,
        test_support::kBaseTime);
    EXPECT_TRUE(stored.ok() && stored->size() == 1);
    return stored.ok() && stored->size() == 1 ? stored->front().revoker_revocations.size() : SIZE_MAX;
  };

  // Before the revoker's key is stored the certificate cannot be checked:
  // nothing changes, and its octets are not known as stored.
  std::vector<PutResult> early = put(*store, {prepare_upload(by_revoker)});
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].change, Change::kUnchanged) << early[0].reason;
  // As long as the certificate could not be checked, its octets must stay unknown, so that sending
  // them again is not skipped as already done.
  EXPECT_FALSE(store->known_inputs(std::vector{storage::sha256(by_revoker.bytes())})->at(0));
  EXPECT_EQ(revoker_revocations(), 0u);

  ASSERT_EQ(put(*store, {prepare_upload(revoker.block({"Revoker <r@example.org>"}, 0))})[0].change,
            Change::kInserted);
  // By now the revoker's key is stored, yet the stranger's certificate still changes nothing: it
  // takes a designation, not just some signature over the owner's key.
  std::vector<PutResult> stranger_result = put(*store, {prepare_upload(by_stranger)});
  ASSERT_EQ(stranger_result.size(), 1u);
  EXPECT_EQ(stranger_result[0].change, Change::kUnchanged) << "no designation names the stranger";
  std::vector<PutResult> revoked = put(*store, {prepare_upload(by_revoker)});
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].change, Change::kMerged) << revoked[0].reason;
  EXPECT_EQ(revoker_revocations(), 1u);
  EXPECT_EQ(names(get(*store, owner.fingerprint())[0]),
            std::vector<std::string>{"Owner <owner@example.org>"});
}

TEST_P(StoreContract, AnUploadKeepsEveryCopyOfAUserIdAndNoFutureSignature) {
  using test_support::Block;
  using test_support::at;
  // The upload holds one user ID twice with four signatures between the copies: two by the owner,
  // one certification that counts and one dated too far ahead.
  const StoreKey k = StoreKey::make(4, 0);
  const StoreKey friend_key = StoreKey::make(4, 0);
  const std::string uid = "Twice <twice@example.org>";
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  const openpgp::Bytes cert = test_support::certify(friend_key.primary, k.primary, uid, at(3));
  // Dated ten seconds beyond the leeway, measured from kBaseTime, which prepare_upload uses as the
  // present. A date within the leeway would be kept.
  const openpgp::Bytes future = test_support::certify(
      friend_key.primary, k.primary, uid, at(openpgp::kFutureLeeway + 10));
  const openpgp::Bytes newer_self = test_support::certify(k.primary, k.primary, uid, at(7));
  // The user ID twice, as concatenated exports give it: the first copy with
  // a certification and a newer self-signature, the second with the old one.
  Block upload = Block().key(k.primary).uid(uid).sig(newer_self).sig(cert).sig(future);
  // The second copy carries the older self-signature. A reader that kept just the first copy would
  // lose it, and one that kept just the last would lose the certification.
  upload.uid(uid).sig(test_support::certify(k.primary, k.primary, uid, at(0)));
  std::vector<PutResult> first = put(*store, {prepare_upload(upload)});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].change, Change::kInserted);
  auto keys = openpgp::read_key_ring(openpgp::as_bytes(get(*store, k.fingerprint())[0].Packet));
  ASSERT_TRUE(keys.ok());
  // The two copies have become one identity. Its signatures are the self-signatures dated 0 and 7
  // and the certification dated 3; the future one is gone.
  const openpgp::Identity& identity = keys->front().identities.at(0);
  EXPECT_EQ(identity.signatures.size(), 3u) << "both self-signatures and the certification";
  // self_signature gives the place, among the signatures, of the self-signature in force. The
  // newer one wins, although the older one came later in the upload.
  EXPECT_EQ(identity.signatures[*identity.self_signature].created, test_support::kBaseTime + 7);
  for (const openpgp::Signature& sig : identity.signatures) {
    EXPECT_LE(sig.created, test_support::kBaseTime + openpgp::kFutureLeeway) << "no future date";
  }
}

TEST_P(StoreContract, AFloodNeverPushesOutWhatWasStoredAndAMergeReportsItsTrim) {
  using test_support::Block;
  using test_support::at;
  // A key that others flood with certifications must not lose the ones it already had, even when
  // those are older. The limit is chosen so that some of the flood fits and some does not.
  const StoreKey k = StoreKey::make(4, 0);
  const std::string uid = "Flooded <flooded@example.org>";
  const StoreKey genuine = StoreKey::make(4, 0);
  std::vector<StoreKey> flooders;
  for (int i = 0; i < 12; ++i) flooders.push_back(StoreKey::make(4, 0));
  // The genuine certification is stored first, and older than the flood's.
  Block stored_block = k.block({uid}, 0);
  // Dated 1 against 1000 and up for the flood, so a trim that simply kept the newest signatures
  // would drop this one.
  stored_block.sig(test_support::certify(genuine.primary, k.primary, uid, at(1)));
  Block flood = k.block({uid}, 0);
  for (size_t i = 0; i < flooders.size(); ++i)
    flood.sig(test_support::certify(flooders[i].primary, k.primary, uid, at(1000 + i)));
  storage::KeyPolicy policy;
  // Leaves 600 characters above the stored text: room for some of the flood, but not for its
  // twelve certifications, as the assertion on trimmed_alone confirms.
  policy.max_key_text = prepare_upload(stored_block).row.packet.size() + 600;
  auto store = open_store(GetParam().fresh_url(), policy);
  ASSERT_TRUE(store);
  ASSERT_EQ(put(*store, {prepare_upload(stored_block, policy)})[0].change, Change::kInserted);

  // The flood is trimmed on its own, and the merge trims it again: the
  // result says how many of the upload's certifications were dropped.
  PreparedKey incoming = prepare_upload(flood, policy);
  // Read before `incoming` is moved into the put.
  const size_t trimmed_alone = incoming.dropped_certifications;
  ASSERT_GT(trimmed_alone, 0u);
  std::vector<PutResult> merged = put(*store, {std::move(incoming)});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].change, Change::kMerged) << merged[0].reason;
  // The result counts both trims: what prepare dropped and what the merge dropped after it. The
  // merge has to drop more, since the genuine certification now takes up room that the upload had
  // to itself while it was trimmed alone.
  EXPECT_GT(merged[0].dropped_certifications, trimmed_alone);
  const std::string text = get(*store, k.fingerprint())[0].Packet;
  EXPECT_LE(text.size(), policy.max_key_text);
  auto keys = openpgp::read_key_ring(openpgp::as_bytes(text));
  ASSERT_TRUE(keys.ok());
  bool genuine_kept = false;
  // Looks for the genuine certification by its issuer in the text read back from the store, so
  // what is checked is what others would download.
  for (const openpgp::Signature& sig : keys->front().identities.at(0).signatures)
    genuine_kept = genuine_kept || sig.issued_by(genuine.primary.pub());
  EXPECT_TRUE(genuine_kept) << "the stored certification stays";
}

// A key flooded to its limit is certified by a stored key with a verified
// user ID: that certification is kept, and pushes out the flood's; one by
// a stored key with none, or one that only names the trusted issuer, is not.
TEST_P(StoreContract, ATrimKeepsFirstWhatAStoredKeyWithAVerifiedUserIdCertified) {
  using test_support::Block;
  using test_support::at;
  // Here the stored certifications are the flood and the newcomer is the one worth keeping, the
  // reverse of the test before. A certifier counts when its key is stored and has a verified user
  // ID.
  const StoreKey k = StoreKey::make(4, 0);
  const std::string uid = "Flooded <flooded@example.org>";
  const StoreKey trusted = StoreKey::make(4, 0);
  const StoreKey unverified = StoreKey::make(4, 0);
  std::vector<StoreKey> flooders;
  for (int i = 0; i < 12; ++i) flooders.push_back(StoreKey::make(4, 0));
  storage::KeyPolicy policy;
  // The limit is taken from the bare key plus 600 characters, so the flood alone fills it.
  policy.max_key_text = prepare_upload(k.block({uid}, 0)).row.packet.size() + 600;
  auto store = open_store(GetParam().fresh_url(), policy);
  ASSERT_TRUE(store);
  std::vector<PutResult> certifier = put(*store, {prepare_upload(trusted.block({"T <t@example.org>"}, 0), policy)});
  ASSERT_EQ(certifier.size(), 1u);
  // This verification is the one difference between `trusted` and `unverified`: both keys are
  // stored, and just this one has a user ID that was confirmed by its token.
  ASSERT_EQ(verify(*store, certifier[0].record.Uids.at(0).Token), VerifyResult::kVerified);
  ASSERT_EQ(put(*store, {prepare_upload(unverified.block({"U <u@example.org>"}, 0), policy)})[0].change,
            Change::kInserted);

  Block flood = k.block({uid}, 0);
  for (size_t i = 0; i < flooders.size(); ++i)
    flood.sig(test_support::certify(flooders[i].primary, k.primary, uid, at(1000 + i)));
  // Inserted at once with part of the flood dropped, so the key has no spare room when the
  // certifications to be compared arrive.
  std::vector<PutResult> flooded = put(*store, {prepare_upload(flood, policy)});
  ASSERT_EQ(flooded.size(), 1u);
  ASSERT_EQ(flooded[0].change, Change::kInserted);
  ASSERT_GT(flooded[0].dropped_certifications, 0u) << "the key is at its limit";

  // The trusted certification comes last, after one by the unverified key
  // and one by a flooder that names the trusted key as its issuer.
  test_support::SigOptions impostor = at(20);
  // The signature is made by a flooder but names the trusted key as its issuer. It can be told
  // from a real one by verifying it, not by reading the issuer it claims.
  impostor.named_issuer = &trusted.primary;
  Block upload = k.block({uid}, 0);
  // Dated 10, 20 and 30, all older than the flood's 1000 and up, and with the real one last.
  // Neither a newer date nor an earlier place can then explain why the trusted certification
  // stays.
  upload.sig(test_support::certify(unverified.primary, k.primary, uid, at(10)))
      .sig(test_support::certify(flooders[0].primary, k.primary, uid, impostor))
      .sig(test_support::certify(trusted.primary, k.primary, uid, at(30)));
  PreparedKey incoming = prepare_upload(upload, policy);
  // Shows that nothing was cut before the put, so the certifications that are gone afterwards were
  // dropped by the merge.
  ASSERT_EQ(incoming.dropped_certifications, 0u) << "the upload alone fits";
  std::vector<PutResult> merged = put(*store, {std::move(incoming)});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].change, Change::kMerged) << merged[0].reason;
  EXPECT_GT(merged[0].dropped_certifications, 0u);

  const std::string text = get(*store, k.fingerprint())[0].Packet;
  EXPECT_LE(text.size(), policy.max_key_text);
  auto keys = openpgp::read_key_ring(openpgp::as_bytes(text));
  ASSERT_TRUE(keys.ok());
  size_t naming_trusted = 0, by_trusted = 0, by_unverified = 0, by_flooders = 0;
  const openpgp::Identity& identity = keys->front().identities.at(0);
  for (const openpgp::Signature& sig : identity.signatures) {
    // issued_by goes by the issuer that a signature names, so this would count the impostor too,
    // while the verification after it counts what the trusted key really signed. One of each means
    // that the single signature left under that name is the real one.
    naming_trusted += sig.issued_by(trusted.primary.pub());
    by_trusted += openpgp::verify_signature(
                      trusted.primary.pub(), sig,
                      openpgp::SignedData{&keys->front().primary, nullptr, &identity.name})
                      .ok();
    by_unverified += sig.issued_by(unverified.primary.pub());
    for (const StoreKey& flooder : flooders) by_flooders += sig.issued_by(flooder.primary.pub());
  }
  EXPECT_EQ(naming_trusted, 1u) << "the trusted certification, not the impostor's";
  EXPECT_EQ(by_trusted, 1u);
  EXPECT_EQ(by_unverified, 0u);
  EXPECT_GT(by_flooders, 0u) << "the flood keeps what room is left";
}

// Subkey theft: anyone can bind another person's public key, its primary
// key or a subkey, as a subkey of a key of their own, with a valid binding
// by their own key. A lookup answers the right key or none, in whatever
// order the keys arrive.
struct Theft {
  // Both halves of the scenario sit in one object, because a test needs the victim's subkeys to
  // build the thieves' keys, and later the fingerprints of both to look them up.
  StoreKey victim = StoreKey::make();
  std::vector<StoreKey> thieves;

  // thief makes a key of "Thief" binding `stolen` as its subkey with
  // `flags`: a thief cannot grant signing, which takes the stolen key's
  // back-signature.
  PreparedKey thief(const test_support::TestKey& stolen, uint8_t flags) {
    // The StoreKey is kept in `thieves` for later lookups. emplace_back may move the vector's
    // elements, so this reference holds until the next call and is not used beyond this one. The
    // thief has no subkeys of its own, so any subkey found on it is the stolen one.
    const StoreKey& key = thieves.emplace_back(StoreKey::make(4, 0));
    Block block = key.block({"Thief"});
    // The binding is signed by the thief's primary over the victim's public key, which is all a
    // thief needs and has.
    block.subkey(stolen).sig(test_support::bind(key.primary, stolen, flags));
    return prepare(block);
  }
  PreparedKey victim_key() const { return prepare(victim.block({"Victim <v@example.org>"})); }
};

// Counts the subkeys in the stored text rather than in the answer's rows, since the text is what
// others import. An unreadable text fails the test and counts as 0.
size_t subkeys_of(const PGPkey& key) {
  auto read = openpgp::read_key_ring(openpgp::as_bytes(key.Packet));
  EXPECT_TRUE(read.ok() && read->size() == 1);
  return read.ok() && read->size() == 1 ? read->front().subkeys.size() : 0;
}

TEST_P(StoreContract, AKeyBindingAStoredPrimaryAsItsSubkeyLosesThatSubkey) {
  // The thief binds the victim's primary key. Whether the store can know that depends on what it
  // has seen, so the two keys are put in either order, in separate puts and in one.
  enum class Order { kVictimFirst, kThiefFirst, kOnePutVictimFirst, kOnePutThiefFirst };
  for (const Order order :
       {Order::kVictimFirst, Order::kThiefFirst, Order::kOnePutVictimFirst, Order::kOnePutThiefFirst}) {
    SCOPED_TRACE(static_cast<int>(order));
    auto store = open_store(GetParam().fresh_url());
    ASSERT_TRUE(store);
    Theft theft;
    PreparedKey thief = theft.thief(theft.victim.primary, 0x20);
    // Copied now because the prepared key is moved into the put.
    const std::string thief_fingerprint = thief.row.fingerprint;
    std::vector<PutResult> thief_results, victim_results;
    switch (order) {
      case Order::kVictimFirst:
        victim_results = put(*store, {theft.victim_key()});
        thief_results = put(*store, {std::move(thief)});
        break;
      case Order::kThiefFirst:
        thief_results = put(*store, {std::move(thief)});
        victim_results = put(*store, {theft.victim_key()});
        break;
      case Order::kOnePutVictimFirst: {
        // Results come in the order of the batch, so here the victim's is first; in the last case
        // the two are swapped.
        std::vector<PutResult> both = put(*store, {theft.victim_key(), std::move(thief)});
        ASSERT_EQ(both.size(), 2u);
        victim_results = {both[0]};
        thief_results = {both[1]};
        break;
      }
      case Order::kOnePutThiefFirst: {
        // The thief comes first in the batch but is refused the subkey all the same: the store has
        // to look at the primaries of the whole batch, not just at those it has stored already.
        std::vector<PutResult> both = put(*store, {std::move(thief), theft.victim_key()});
        ASSERT_EQ(both.size(), 2u);
        thief_results = {both[0]};
        victim_results = {both[1]};
        break;
      }
    }
    ASSERT_EQ(thief_results.size(), 1u);
    ASSERT_EQ(victim_results.size(), 1u);
    // Losing the subkey does not cost the thief the rest of its key, and the victim's key is
    // inserted without a refusal in every order.
    EXPECT_EQ(thief_results[0].change, Change::kInserted);
    EXPECT_EQ(victim_results[0].change, Change::kInserted);
    EXPECT_TRUE(victim_results[0].refused_subkeys.empty());
    const std::vector<PGPkey> thief_keys = get(*store, thief_fingerprint);
    ASSERT_EQ(fingerprints(thief_keys), std::vector<std::string>{thief_fingerprint});
    if (order == Order::kThiefFirst) {
      // Nothing told the store then that the subkey is someone's primary:
      // the thief keeps it, and never answers for it.
      EXPECT_TRUE(thief_results[0].refused_subkeys.empty());
      EXPECT_EQ(subkeys_of(thief_keys[0]), 1u);
    } else {
      // The refusal names the subkey's fingerprint and gives a reason, so the sender can see what
      // was left out.
      ASSERT_EQ(thief_results[0].refused_subkeys.size(), 1u);
      EXPECT_EQ(thief_results[0].refused_subkeys[0].fingerprint, theft.victim.fingerprint());
      EXPECT_NE(thief_results[0].refused_subkeys[0].reason.find("primary key of"),
                std::string::npos);
      EXPECT_EQ(subkeys_of(thief_keys[0]), 0u) << "the refused subkey is not in the stored text";
      EXPECT_EQ(thief_keys[0].Uids.size(), 1u) << "the rest of the key is stored";
    }
    // The fingerprint and the key ID must each lead to the victim's key alone, also in the order
    // where the thief's text still holds the subkey.
    for (const std::string& name : {theft.victim.fingerprint(), theft.victim.key_id()}) {
      SCOPED_TRACE(name);
      const std::vector<PGPkey> found = get(*store, name);
      ASSERT_EQ(fingerprints(found), std::vector<std::string>{theft.victim.fingerprint()});
      EXPECT_EQ(names(found[0]), std::vector<std::string>{"Victim <v@example.org>"});
    }
    // remove by the victim's fingerprint removes the victim's key only.
    auto removed = store->remove(theft.victim.fingerprint());
    // A removal that followed the subkey's fingerprint to the thief's key would take that key as
    // well; the thief's key must still be there and be the one key left.
    ASSERT_TRUE(removed.ok() && *removed);
    EXPECT_EQ(fingerprints(get(*store, thief_fingerprint)),
              std::vector<std::string>{thief_fingerprint});
    EXPECT_EQ(stats(*store).keys, 1u);
  }
}

TEST_P(StoreContract, ASubkeyClaimedBySeveralKeysAnswersOnlyTheOneThatProvedIt) {
  // Each case says which subkey is stolen, how many thieves bind it, who comes first, and whether
  // the owner should answer for it. A signing subkey has its own back-signature on the owner's key
  // as proof; an encryption subkey cannot sign one, so the claims on it are equal.
  struct Case {
    std::string name;
    size_t stolen;            // the victim's subkey the thieves bind
    uint8_t flags;            // what the thieves' bindings grant it
    size_t thieves;
    bool victim_stored;
    bool victim_answers;      // else no key answers for the subkey
    bool thief_first;
  } cases[] = {
      {"a signing subkey, proved by its owner alone", 0, 0x20, 1, true, true, false},
      {"the same, the thief stored first", 0, 0x20, 1, true, true, true},
      {"the same, three thieves", 0, 0x20, 3, true, true, true},
      {"an encryption subkey, which nobody can prove", 1, 0x0C, 1, true, false, false},
      {"the same, the thief stored first", 1, 0x0C, 1, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open_store(GetParam().fresh_url());
    ASSERT_TRUE(store);
    Theft theft;
    std::vector<PreparedKey> thieves;
    // The thieves' keys are built before the first put, so the order of storing depends on
    // thief_first and on nothing else.
    for (size_t t = 0; t < c.thieves; ++t) {
      thieves.push_back(theft.thief(theft.victim.subkeys[c.stolen], c.flags));
    }
    if (!c.thief_first) put(*store, {theft.victim_key()});
    for (PreparedKey& thief : thieves) {
      std::vector<PutResult> results = put(*store, {std::move(thief)});
      ASSERT_EQ(results.size(), 1u);
      // A stolen subkey is left in the thief's key, unlike a stolen primary: what protects the
      // owner here is the answer to a lookup, not a refusal at the put.
      EXPECT_TRUE(results[0].refused_subkeys.empty()) << "only primaries are refused";
    }
    if (c.thief_first) put(*store, {theft.victim_key()});
    // An empty list is the expected answer for an encryption subkey that two keys claim: with no
    // way to tell who owns it, no key is given rather than a wrong one.
    const std::vector<std::string> wanted =
        c.victim_answers ? std::vector<std::string>{theft.victim.fingerprint()}
                         : std::vector<std::string>{};
    EXPECT_EQ(fingerprints(get(*store, theft.victim.subkeys[c.stolen].fingerprint_hex())), wanted);
    EXPECT_EQ(fingerprints(get(*store, theft.victim.key_id(c.stolen))), wanted);
    // The dispute is about the subkey alone. Each key, the victim's and every thief's, is still
    // found by its own primary fingerprint.
    EXPECT_EQ(fingerprints(get(*store, theft.victim.fingerprint())),
              std::vector<std::string>{theft.victim.fingerprint()});
    for (const StoreKey& thief : theft.thieves) {
      EXPECT_EQ(fingerprints(get(*store, thief.fingerprint())),
                std::vector<std::string>{thief.fingerprint()});
    }
  }
  // A subkey only one stored key holds answers for that key, proved or not.
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  Theft theft;
  // The victim is not stored here, so the thief's is the one claim on the encryption subkey and
  // there is nothing to dispute.
  put(*store, {theft.thief(theft.victim.subkeys[1], 0x0C)});
  EXPECT_EQ(fingerprints(get(*store, theft.victim.subkeys[1].fingerprint_hex())),
            std::vector<std::string>{theft.thieves[0].fingerprint()});
}

// Two stored primaries of one key ID (a collision of 64 bits, which can be
// computed): a lookup by that key ID answers none, by either fingerprint
// its own key.
TEST_P(StoreContract, TwoPrimariesOfOneKeyIdAnswerNoneByIt) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  // Finding two real keys with one key ID takes far too much work for a test, so b's rows are
  // edited to look like the result of such a search.
  const StoreKey a = StoreKey::make(), b = StoreKey::make();
  PreparedKey colliding = prepare(b.block({"b <b@example.org>"}));
  // b's rows under a fingerprint that ends in a's key ID, as a collision's.
  storage::KeyHandle& primary = colliding.row.handles.front();
  // Writes a's key ID, 8 octets, over the last 8 octets of b's fingerprint. The rest remains b's,
  // so the two fingerprints still differ.
  std::copy(a.primary.pub().key_id.begin(), a.primary.pub().key_id.end(),
            primary.fingerprint.end() - 8);
  // The handle's fingerprint, its key ID and the row's fingerprint text are changed together,
  // because the store looks a key up by each of them and they must name the same key.
  primary.key_id = a.primary.pub().key_id;
  colliding.row.fingerprint = storage::fingerprint_text(primary.fingerprint);
  const std::string colliding_fingerprint = colliding.row.fingerprint;
  put(*store, {prepare(a.block({"a <a@example.org>"})), std::move(colliding)});
  // Two keys match, and the store gives neither rather than picking one.
  EXPECT_TRUE(get(*store, a.key_id()).empty());
  EXPECT_EQ(fingerprints(get(*store, a.fingerprint())), std::vector<std::string>{a.fingerprint()});
  EXPECT_EQ(fingerprints(get(*store, colliding_fingerprint)),
            std::vector<std::string>{colliding_fingerprint});
}

// A store opened read-only answers lookups and refuses writes.
TEST_P(StoreContract, AReadOnlyStoreAnswersLookupsAndRefusesWrites) {
  const std::string url = GetParam().fresh_url();
  const StoreKey k = StoreKey::make();
  {
    // The inner block closes the writing store before the read-only one is opened, so what that
    // one answers comes from the stored data.
    auto store = open_store(url);
    ASSERT_TRUE(store);
    put(*store, {prepare(k.block({"k <k@example.org>"}))});
  }
  auto opened = Store::open(url, {}, storage::Access::kReadOnly);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  // Unwraps the result and the pointer in it, so that the helpers, which take a Store&, can be
  // used as on a writable store.
  Store& store = **opened;
  EXPECT_EQ(fingerprints(get(store, k.fingerprint())), std::vector<std::string>{k.fingerprint()});
  EXPECT_EQ(find(store, "k@example.org", Match::kAll).size(), 1u);
  EXPECT_EQ(stats(store).keys, 1u);
  // Both writes must come back as errors, and the count read afterwards must still be 1, so a
  // refusal that had written something first would show.
  EXPECT_FALSE(store.put({prepare(StoreKey::make().block({"n <n@example.org>"}))}).ok());
  EXPECT_FALSE(store.remove(k.fingerprint()).ok());
  EXPECT_EQ(stats(store).keys, 1u);
}


// ---- Scan, check and backup: the store as an operator moves and inspects it

// row_text gives everything a stored key's row holds, for comparisons.
std::string row_text(const storage::KeyRow& row) {
  // Joins the fields of a row into one string, so that two rows are compared with a single
  // EXPECT_EQ, which prints both when they differ. Handles and user IDs keep their order, so a
  // different order counts as a difference.
  std::string out = row.fingerprint + "\n" + row.packet + "\n" +
                    storage::hex_text(row.input, storage::HexCase::kLower) + "\n";
  for (const storage::KeyHandle& h : row.handles) {
    out += storage::hex_text(h.fingerprint, storage::HexCase::kLower) + " " +
           storage::hex_text(h.key_id, storage::HexCase::kLower) + (h.proven ? " proven\n" : "\n");
  }
  for (const storage::UidRow& u : row.uids) {
    out += u.name + "|" + u.email + "|" + u.email_key + "|" + (u.verified ? "1|" : "0|") +
           storage::hex_text(u.token_digest, storage::HexCase::kLower) + "|" + u.token + "\n";
  }
  return out;
}

// scanned gives what Store::scan gives of `store`: each key's id and row.
std::vector<storage::StoredKey> scanned(Store& store) {
  std::vector<storage::StoredKey> keys;
  openpgp::Status s = store.scan([&](const storage::StoredKey& key) {
    // Copies each key, as the reference is handed to the callback for the length of that call.
    // Returning success asks the scan to go on.
    keys.push_back(key);
    return openpgp::Status::success();
  });
  EXPECT_TRUE(s.ok()) << s.error().text;
  return keys;
}

std::vector<std::string> check(Store& store, unsigned threads = 1) {
  auto findings = store.check(threads);
  EXPECT_TRUE(findings.ok()) << findings.error().text;
  // A failed check gives a list with one entry, because an empty list means that every key is
  // sound; the failure cannot be taken for a good answer.
  return findings.ok() ? std::move(findings).value() : std::vector<std::string>{"check failed"};
}

// A scan crosses pages of both kinds: more keys than a page holds
// (kScanPage), and keys whose texts together pass a page's text bound
// (kScanText), one of them alone beyond it. It gives every key once, in
// the order of first storing, whole: the rows get would answer, with the
// user IDs' states and token digests and never a token.
TEST_P(StoreContract, AScanGivesEveryKeyOnceInOrderWholeAcrossPages) {
  storage::KeyPolicy policy;
  // Leaves room for the largest key below, whose text alone is larger than kScanText.
  policy.max_key_text = 3 * storage::kScanText;
  auto store = open_store(GetParam().fresh_url(), policy);
  ASSERT_TRUE(store);
  std::vector<std::string> fingerprints_in_order;
  std::vector<std::string> tokens;
  // Records fingerprints before the keys are moved into the put, and tokens from the results after
  // it. Every key in this test has one user ID, so tokens[i] and fingerprints_in_order[i] belong
  // to the same key.
  const auto add = [&](std::vector<PreparedKey> keys) {
    for (const PreparedKey& key : keys) fingerprints_in_order.push_back(key.row.fingerprint);
    for (const PutResult& result : put(*store, std::move(keys))) {
      ASSERT_EQ(result.change, Change::kInserted);
      for (const PGPUid& uid : result.record.Uids) tokens.push_back(uid.Token);
    }
  };
  // Large keys first and among the small ones: a user ID of 5 MiB gives
  // some 7 MiB of armored text, a user ID of 20 MiB more than a page's bound.
  const auto large = [&](size_t octets) {
    const StoreKey k = StoreKey::make(4, 1);
    // Armor writes 3 octets as 4 characters: 5 MiB, 5,242,880 octets, becomes some 6,990,000
    // characters before line breaks, and 20 MiB four times that.
    return prepare(k.block({"Large <large@example.org> " + std::string(octets, 'x')}), policy);
  };
  // The keys are laid out as follows: large ones at 0 to 2, 1500 small ones at 3 to 1502, the 20
  // MiB one at 1503 and a last large one at 1504. The scan therefore meets the text bound at the
  // start, the key count in the middle, and both kinds of key at the end.
  add({large(5 << 20), large(5 << 20), large(5 << 20)});
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<PreparedKey> keys;
    for (int i = 0; i < 500; ++i) {
      // Numbers the small keys through all three batches: batch 1, i = 7 gives 507.
      const std::string n = std::to_string(batch * 500 + i);
      keys.push_back(prepare(StoreKey::make(4, i % 2).block({"Small " + n + " <s" + n + "@example.org>"}),
                             policy));
    }
    add(std::move(keys));
  }
  add({large(20 << 20)});
  add({large(5 << 20)});
  // The token of key 4, the second small one, so that one row among the 1505 has a different state
  // to carry through the scan.
  ASSERT_EQ(verify(*store, tokens[4]), VerifyResult::kVerified);

  const std::vector<storage::StoredKey> keys = scanned(*store);
  ASSERT_EQ(keys.size(), fingerprints_in_order.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(keys[i].row.fingerprint, fingerprints_in_order[i]) << "key " << i;
    if (i > 0) {
      // Ids rise strictly from key to key, also across a page's end, so no key is given twice.
      ASSERT_LT(keys[i - 1].id, keys[i].id);
    }
    // Whole: the rows a lookup reads, the same ones.
    const std::vector<PGPkey> got = get(*store, keys[i].row.fingerprint);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].Packet, keys[i].row.packet) << "key " << i;
    ASSERT_FALSE(keys[i].row.handles.empty());
    ASSERT_EQ(keys[i].row.uids.size(), 1u);
    EXPECT_TRUE(keys[i].row.uids[0].token.empty()) << "a scan never gives a token";
    // True for the key verified above and false for the others: a scan that paired user IDs with
    // the wrong key at a page's end would fail here.
    EXPECT_EQ(keys[i].row.uids[0].verified, i == 4);
    // The scan gives the sha256 of the token where a put's answer gave the token itself. Comparing
    // the two shows that the digest belongs to the token that was handed out.
    EXPECT_EQ(keys[i].row.uids[0].token_digest,
              storage::sha256(openpgp::as_bytes(tokens[i])));
  }
  EXPECT_GT(keys.front().row.packet.size() * 3, storage::kScanText) << "three large keys pass a page";
  // The last key but one is the 20 MiB key at 1503: a single text beyond the page's bound must
  // still be given, not skipped or refused.
  EXPECT_GT(keys[keys.size() - 2].row.packet.size(), storage::kScanText);
}

// A scan is one committed state: a key put during it, or removed during
// it, is as it was when the scan began; and a failure of `each` ends the
// scan with that failure.
TEST_P(StoreContract, AScanIsOneSnapshotWhileOthersWrite) {
  const std::string url = GetParam().fresh_url();
  auto store = open_store(url);
  ASSERT_TRUE(store);
  std::vector<PreparedKey> keys;
  // Ten keys more than a page holds, so the scan has to read a second page after the writes made
  // during the first.
  for (size_t i = 0; i < storage::kScanPage + 10; ++i) {
    keys.push_back(prepare(StoreKey::make(4, 0).block({"K " + std::to_string(i)})));
  }
  // The last key put is on the second page, and its removal is therefore committed before the scan
  // gets there.
  const std::string last = keys.back().row.fingerprint;
  put(*store, std::move(keys));
  // A second handle on the same store, because the first is busy with the scan while these writes
  // are made from inside its callback.
  auto writer = open_store(url);
  ASSERT_TRUE(writer);
  const StoreKey added = StoreKey::make();
  size_t seen = 0;
  bool last_seen = false;
  openpgp::Status s = store->scan([&](const storage::StoredKey& key) {
    // True for the first key alone: the test is made before the increment, so the writes happen
    // once, and `seen` still ends as the number of keys.
    if (seen++ == 0) {
      // The first page is read; the rest is read after these writes commit.
      EXPECT_EQ(put(*writer, {prepare(added.block({"Added <added@example.org>"}))}).size(), 1u);
      auto removed = writer->remove(last);
      EXPECT_TRUE(removed.ok() && *removed);
    }
    EXPECT_NE(key.row.fingerprint, added.fingerprint()) << "a put after the scan began";
    last_seen = last_seen || key.row.fingerprint == last;
    return openpgp::Status::success();
  });
  ASSERT_TRUE(s.ok()) << s.error().text;
  // The full count of the starting state: the removed key is still in it and the added one is not.
  EXPECT_EQ(seen, storage::kScanPage + 10);
  EXPECT_TRUE(last_seen) << "a key removed after the scan began";
  // A new scan sees the writes. Its count is the same, as one key came and one went, so it shows
  // that the first scan left nothing behind that holds later ones to the old state.
  EXPECT_EQ(scanned(*store).size(), storage::kScanPage + 10) << "one added, one removed";

  size_t calls = 0;
  s = store->scan([&](const storage::StoredKey&) {
    // Succeeds twice and fails at the third key. The count of 3 checked below shows that the scan
    // does not call again after a failure, and the text shows that the error comes back unchanged.
    return ++calls == 3 ? openpgp::Status(openpgp::Error::io("stop here")) : openpgp::Status::success();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "stop here");
  EXPECT_EQ(calls, 3u);
}

// check reads every stored text against its rows. Rows that say other than
// their text can only come from behind the store's back; here they are
// put as a store's caller never makes them, one kind of difference each.
TEST_P(StoreContract, CheckFindsRowsThatAreNotTheirText) {
  auto store = open_store(GetParam().fresh_url());
  ASSERT_TRUE(store);
  // One sound key, one (`other`) that lends its text, and three that are altered: a in its text, b
  // in its handles, c in its user IDs.
  const StoreKey sound = StoreKey::make(), other = StoreKey::make(), a = StoreKey::make(),
                 b = StoreKey::make(), c = StoreKey::make();
  put(*store, {prepare(sound.block({"Sound <sound@example.org>"}))});
  // First shows that a sound store has no findings, so the findings later come from the altered
  // rows.
  EXPECT_EQ(check(*store), std::vector<std::string>{});

  PreparedKey another_text = prepare(a.block({"A <a@example.org>"}));
  // Keeps a's fingerprint, handles and user IDs but takes the text of `other`. The user ID is the
  // same in both, so the key itself is what differs.
  another_text.row.packet = prepare(other.block({"A <a@example.org>"})).row.packet;
  PreparedKey other_handles = prepare(b.block({"B <b@example.org>"}));
  // Drops the last handle, so one of the text's keys is no longer in the rows.
  other_handles.row.handles.pop_back();
  PreparedKey other_uids = prepare(c.block({"C <c@example.org>", "C2 <c2@example.org>"}));
  // The same two user IDs in the other order: the rows must match the text's order, not just its
  // set of names.
  std::swap(other_uids.row.uids[0], other_uids.row.uids[1]);
  // Among sound keys, so that threads reading a page side by side each
  // meet some of them.
  std::vector<PreparedKey> keys;
  // Thirty sound keys go before each altered one, which places the three at positions 30, 61 and
  // 92 of the batch.
  for (PreparedKey* damaged : {&another_text, &other_handles, &other_uids}) {
    for (int i = 0; i < 30; ++i) keys.push_back(prepare(StoreKey::make().block({"Sound too"})));
    keys.push_back(std::move(*damaged));
  }
  put(*store, std::move(keys));

  const std::vector<std::string> findings = check(*store);
  // Four threads may finish in any order, but the findings have to come out as they do on one
  // thread, which is the order the keys were stored in.
  EXPECT_EQ(check(*store, 4), findings) << "the same findings, in order, on four threads";
  ASSERT_EQ(findings.size(), 3u) << ::testing::PrintToString(findings);
  const struct {
    std::string fingerprint;
    std::string text;
  } wanted[] = {
      {a.fingerprint(), "its text is the key " + other.fingerprint()},
      {b.fingerprint(), "its handles are not its text's key and subkeys"},
      {c.fingerprint(), "its user IDs are not its text's"},
  };
  for (size_t i = 0; i < std::size(wanted); ++i) {
    SCOPED_TRACE(findings[i]);
    // A finding starts with the key it is about and ends with what is wrong; the id between them
    // is the store's own number, so the test does not fix it.
    EXPECT_TRUE(findings[i].starts_with("key " + wanted[i].fingerprint + " (id "));
    EXPECT_TRUE(findings[i].ends_with(wanted[i].text));
  }
}

// backup on SQLite copies the store into a file that opens as a store of
// the same keys, rows and all; PostgreSQL refuses it and names pg_dump.
TEST_P(StoreContract, ABackupIsTheSameStoreOrRefusedWithPgDump) {
  const std::string url = GetParam().fresh_url();
  auto store = open_store(url);
  ASSERT_TRUE(store);
  std::vector<PreparedKey> keys;
  for (int i = 0; i < 20; ++i) {
    keys.push_back(prepare(StoreKey::make().block({"B " + std::to_string(i) + " <b@example.org>"})));
  }
  std::vector<PutResult> results = put(*store, std::move(keys));
  // One verified user ID among the twenty, so that the comparison of rows also covers a verified
  // state.
  ASSERT_EQ(verify(*store, results[3].record.Uids[0].Token), VerifyResult::kVerified);
  std::string copy = (std::filesystem::temp_directory_path() / "backup-XXXXXX").string();
  // mkstemp fills in the X's in place, so it needs the string's own writable buffer, and it
  // creates the file. The descriptor is not used and is closed at once; what the test wants is a
  // fresh name with an empty file behind it.
  const int fd = mkstemp(copy.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  openpgp::Status backed = store->backup(copy, copy);
  // The URL's scheme decides which half of the contract applies. On a backend other than SQLite
  // the call must fail as unsupported, say what to use instead, and leave the target file empty.
  if (!url.starts_with("sqlite:")) {
    ASSERT_FALSE(backed.ok());
    EXPECT_EQ(backed.error().kind, openpgp::ErrorKind::kUnsupported);
    EXPECT_NE(backed.error().text.find("pg_dump"), std::string::npos) << backed.error().text;
    EXPECT_EQ(std::filesystem::file_size(copy), 0u) << "nothing written";
    std::filesystem::remove(copy);
    return;
  }
  ASSERT_TRUE(backed.ok()) << backed.error().text;
  // The store's own file is never the target.
  EXPECT_FALSE(store->backup(copy, url.substr(7)).ok());
  {
    // The inner block closes the copy before its files are deleted at the end.
    auto restored = open_store("sqlite:" + copy);
    ASSERT_TRUE(restored);
    // Compares ids as well as rows: a backup is the same store, not the same keys put into a new
    // one, which could number them differently.
    const std::vector<storage::StoredKey> want = scanned(*store), got = scanned(*restored);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(row_text(got[i].row), row_text(want[i].row));
    }
    // The counts and the check are asked of the copy itself: 20 keys with one user ID each, one of
    // them verified, and every row in agreement with its text.
    expect_stats(*restored, 20, 20, 1);
    EXPECT_EQ(check(*restored), std::vector<std::string>{});
  }
  // SQLite can leave a write-ahead log and a shared-memory file beside the database.
  // filesystem::remove just returns false for a file that is not there, so the loop needs no test
  // for them.
  for (const char* beside : {"", "-wal", "-shm"}) std::filesystem::remove(copy + beside);
}

}  // namespace
}  // namespace store_test
