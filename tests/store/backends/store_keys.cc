/*
 * Builds OpenPGP test keys and runs scenarios on a store named by its URL. A key goes from fresh
 * pairs in make, through the packets of block, to prepare, which reads those packets back and
 * gives what Store::put takes. The killed-load functions work as a pair: the first returns the
 * batches and the count that the second needs to judge what was left at the same URL. The upgrade
 * checks put keys, let a callback take the store back to an older schema, then open it read-only
 * before read-write, because the read-write open is what upgrades it.
 */
#include "tests/store/backends/store_keys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "internal/openpgp/keyring.h"
#include "internal/openpgp/signature.h"
#include "internal/service/storage/hex.h"
#include "internal/service/store/store.h"

namespace store_test {

using test_support::Block;
using test_support::KeyKind;
using test_support::TestKey;

namespace {

// The flags each subkey is bound with, in order: sign, encrypt, authenticate.
constexpr uint8_t kSubkeyFlags[] = {0x02, 0x0C, 0x20};

// Picks the algorithm from the same repeating flag table that block uses, so a pair can do what it
// is later bound for. Index 4 gives 4 % 3 = 1, flag 0x0C, hence an encryption pair.
KeyKind subkey_kind(uint8_t version, size_t i) {
  const bool encrypts = kSubkeyFlags[i % std::size(kSubkeyFlags)] == 0x0C;
  if (version == 6) return encrypts ? KeyKind::kX25519 : KeyKind::kEd25519;
  return encrypts ? KeyKind::kEcdhLegacy : KeyKind::kEdDsaLegacy;
}

}  // namespace

StoreKey StoreKey::make(uint8_t version, size_t subkey_count) {
  // Any version other than 6 takes the legacy signing kind, and the version itself is passed on
  // unchanged.
  StoreKey key{TestKey::make(version == 6 ? KeyKind::kEd25519 : KeyKind::kEdDsaLegacy, version),
               {}};
  for (size_t i = 0; i < subkey_count; ++i) {
    key.subkeys.push_back(TestKey::make(subkey_kind(version, i), version));
  }
  return key;
}

Block StoreKey::block(const std::vector<std::string>& uids, size_t subkey_count) const {
  Block block;
  block.key(primary);
  // A version 6 key carries its key-wide properties in a direct-key signature, which has to follow
  // the primary key packet directly, ahead of the user IDs.
  if (primary.version() == 6) {
    block.sig(test_support::key_signature(primary, primary, openpgp::kSigDirectKey));
  }
  for (const std::string& uid : uids)
    block.uid(uid).sig(test_support::certify(primary, primary, uid));
  // The cap lets the default of SIZE_MAX mean every subkey, and a count larger than the key holds
  // is no error. Subkeys are taken from the front, so a count of 1 leaves just the signing one.
  for (size_t i = 0; i < std::min(subkey_count, subkeys.size()); ++i) {
    block.subkey(subkeys[i])
        .sig(test_support::bind(primary, subkeys[i], kSubkeyFlags[i % std::size(kSubkeyFlags)]));
  }
  return block;
}

std::string StoreKey::fingerprint() const { return primary.fingerprint_hex(); }

std::string StoreKey::key_id(size_t subkey) const {
  // SIZE_MAX is tested first because at() would throw for it, as it does for any index past the
  // last subkey.
  const TestKey& key = subkey == SIZE_MAX ? primary : subkeys.at(subkey);
  return storage::hex_text(key.pub().key_id, storage::HexCase::kUpper);
}

storage::PreparedKey prepare(const openpgp::Bytes& packets, const storage::KeyPolicy& policy) {
  openpgp::Result<std::vector<openpgp::Entity>> keys = openpgp::read_key_ring_packets(packets);
  EXPECT_TRUE(keys.ok()) << keys.error().text;
  // EXPECT records a failure and goes on, and ASSERT can't be used in a function that returns a
  // value. The explicit returns keep a failed result from being dereferenced; the caller then gets
  // an empty PreparedKey in a test already marked failed.
  if (!keys.ok()) return {};
  EXPECT_EQ(keys->size(), 1u);
  if (keys->size() != 1) return {};
  // The digest is taken over the packets as given, not over the parsed key, which is moved away in
  // the same call.
  openpgp::Result<storage::PreparedKey> prepared =
      storage::prepare_key(std::move(keys->front()), storage::sha256(packets), policy);
  EXPECT_TRUE(prepared.ok()) << prepared.error().text;
  if (!prepared.ok()) return {};
  return std::move(prepared).value();
}

std::vector<std::string> user_ids(const std::string& armored) {
  std::vector<std::string> names;
  openpgp::Result<std::vector<openpgp::Entity>> keys =
      openpgp::read_key_ring(openpgp::as_bytes(armored));
  // Unlike prepare, this records no test failure; a caller sees unreadable input as an empty list.
  // With several keys in the input, their names are joined in key order.
  if (!keys.ok()) return names;
  for (const openpgp::Entity& key : *keys) {
    for (const openpgp::Identity& identity : key.identities) {
      names.emplace_back(identity.name.begin(), identity.name.end());
    }
  }
  return names;
}

KilledLoad kill_writer_mid_load(const std::string& url) {
  KilledLoad load;
  load.batches.resize(KilledLoad::kBatches);
  // All keys are made before the fork, so parent and child hold the same ones. The parent needs
  // them afterwards to load the same input again.
  for (auto& batch : load.batches) {
    for (size_t i = 0; i < KilledLoad::kPerBatch; ++i) {
      batch.push_back(prepare(StoreKey::make().block({"k <k@example.org>"})));
    }
  }
  int ready[2];
  if (pipe(ready) != 0) {
    ADD_FAILURE() << "pipe failed";
    return load;
  }
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return load;
  }
  if (child == 0) {
    // The writer: one put after another, saying after each that it is
    // committed, until it is killed.
    close(ready[0]);
    // The store is opened in the child, after the fork, so the parent shares no open handle with
    // the process it kills. Failures here leave through _exit, which skips the exit handlers and
    // buffered output inherited from the test process.
    auto store = storage::Store::open(url);
    if (!store.ok()) _exit(1);
    for (auto& batch : load.batches) {
      // The move empties the child's copy only; after the fork the parent's batches are separate
      // memory.
      if (!(*store)->put(std::move(batch)).ok()) _exit(1);
      const char committed = 1;
      // One byte stands for one committed batch, and it is sent only after put has returned. A
      // kill between the two leaves a batch committed but not reported.
      if (write(ready[1], &committed, 1) != 1) _exit(1);
    }
    // Keeps a writer that finished all its batches alive until the signal comes, so that the
    // parent still sees it ended by a signal and not by a normal exit.
    pause();
    _exit(0);
  }
  // The parent must drop its own write end, or the reads below would block forever once the child
  // is gone instead of reporting end of file.
  close(ready[1]);
  // Killed in the put after the third, or soon after it.
  constexpr size_t kSeen = 3;
  char committed = 0;
  for (size_t i = 0; i < kSeen; ++i) EXPECT_EQ(read(ready[0], &committed, 1), 1);
  kill(child, SIGKILL);
  int status = 0;
  // Waiting here makes sure that the writer has ended before anyone opens the store again, and
  // that no more bytes can enter the pipe.
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
  // Bytes written between the third read and the kill are still in the pipe. If the writer had
  // reported five batches, three were read above and the loop adds two, giving 5.
  load.told = kSeen;
  while (read(ready[0], &committed, 1) == 1) ++load.told;
  close(ready[0]);
  return load;
}

void expect_killed_load_completes(const std::string& url, KilledLoad& load) {
  auto opened = storage::Store::open(url);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  storage::Store& store = **opened;
  auto stats = store.stats();
  ASSERT_TRUE(stats.ok()) << stats.error().text;
  EXPECT_GE(stats->keys, load.told * KilledLoad::kPerBatch)
      << "every batch committed before the kill";
  // One batch more than reported is allowed, for a put that committed just before its byte could
  // be sent. With told at 3 the count lies between 150 and 200, and the multiple-of-50 check
  // leaves only those two ends.
  EXPECT_LE(stats->keys, (load.told + 1) * KilledLoad::kPerBatch);
  EXPECT_EQ(stats->keys % KilledLoad::kPerBatch, 0u) << "whole batches only";
  // Each key was made with exactly one user ID, so a difference would mean a key stored without
  // its user ID or the reverse.
  EXPECT_EQ(stats->uids, stats->keys);

  // A second load of the same input completes the store.
  std::vector<storage::PreparedKey> all;
  // The batches are copied, not moved, so the caller's load stays whole. Keys already stored are
  // put again here and must not count twice: the total has to be 10 * 50 = 500.
  for (auto& batch : load.batches) all.insert(all.end(), batch.begin(), batch.end());
  auto again = store.put(std::move(all));
  ASSERT_TRUE(again.ok()) << again.error().text;
  stats = store.stats();
  ASSERT_TRUE(stats.ok()) << stats.error().text;
  EXPECT_EQ(stats->keys, KilledLoad::kBatches * KilledLoad::kPerBatch);
}

namespace {

// put_then_downgrade stores `keys` at `url`, has `downgrade` take the store
// back to an older schema version, and checks that a read-only open refuses
// it as older.
void put_then_downgrade(const std::string& url, std::vector<storage::PreparedKey> keys,
                        const std::function<void()>& downgrade) {
  {
    // The inner block ends the store's lifetime before downgrade changes the data beneath it.
    auto store = storage::Store::open(url);
    ASSERT_TRUE(store.ok()) << store.error().text;
    auto put = (*store)->put(std::move(keys));
    ASSERT_TRUE(put.ok()) << put.error().text;
  }
  downgrade();
  auto reader = storage::Store::open(url, {}, storage::Access::kReadOnly);
  ASSERT_FALSE(reader.ok());
  EXPECT_NE(reader.error().text.find("older than this program's"), std::string::npos)
      << reader.error().text;
}

}  // namespace

void expect_upgrade_from_version_1(const std::string& url, const std::function<void()>& downgrade) {
  const StoreKey victim = StoreKey::make(), thief = StoreKey::make(4, 0);
  Block thief_block = thief.block({"Thief"});
  // The victim's subkey is bound here by the thief's primary key, with flag 0x20, while the
  // victim's own block binds the same subkey with 0x02. Both stored keys thus contain it.
  thief_block.subkey(victim.subkeys[0]).sig(test_support::bind(thief.primary, victim.subkeys[0], 0x20));
  const std::string claimed = victim.subkeys[0].fingerprint_hex();
  put_then_downgrade(url, {prepare(victim.block({"Victim"})), prepare(thief_block)}, downgrade);
  // A fatal assertion in put_then_downgrade returns from that helper only, so the caller has to
  // stop by itself.
  if (::testing::Test::HasFatalFailure()) return;
  auto store = storage::Store::open(url);
  ASSERT_TRUE(store.ok()) << store.error().text;
  // Gives the fingerprints of the keys found. A failed lookup also gives an empty list, but it
  // records a failure first, so it can't pass for the expected empty answer.
  auto answer = [&](const std::string& what) {
    auto found = (*store)->get(what);
    EXPECT_TRUE(found.ok()) << found.error().text;
    std::vector<std::string> out;
    if (found.ok()) {
      for (const storage::PGPkey& key : *found) out.push_back(key.Fingerprint);
    }
    return out;
  };
  EXPECT_EQ(answer(victim.fingerprint()), std::vector<std::string>{victim.fingerprint()});
  EXPECT_EQ(answer(thief.fingerprint()), std::vector<std::string>{thief.fingerprint()});
  EXPECT_TRUE(answer(claimed).empty());
  // The added user ID gives the put something new for a key already stored, and the kMerged check
  // confirms that the merge path ran before the claimed subkey is looked up again.
  auto merged = (*store)->put({prepare(victim.block({"Victim", "Victim again"}))});
  ASSERT_TRUE(merged.ok()) << merged.error().text;
  ASSERT_EQ(merged->front().change, storage::PutResult::Change::kMerged);
  EXPECT_EQ(answer(claimed), std::vector<std::string>{victim.fingerprint()});
  auto upgraded = storage::Store::open(url, {}, storage::Access::kReadOnly);
  EXPECT_TRUE(upgraded.ok()) << upgraded.error().text;
}

void expect_upgrade_from_version_2(const std::string& url, size_t fill_page,
                                   const VersionTwoSteps& steps) {
  // Seven keys of bare addresses, so that the pages end in the midst of a
  // key; among them what the fill reads and leaves, and, in the first key,
  // what it passes over for its length.
  constexpr size_t kKeys = 7;
  // The 11 extra addresses outweigh what the division drops, so the total passes two pages. A
  // fill_page of 500 gives 1000 / 7 = 142, plus 11 is 153 for each key, and 1071 over seven keys.
  const size_t per_key = 2 * fill_page / kKeys + 11;
  const std::string long_name(300, 'n');
  std::vector<StoreKey> keys;
  std::vector<std::vector<std::string>> bare(kKeys);
  std::vector<storage::PreparedKey> prepared;
  for (size_t k = 0; k < kKeys; ++k) {
    keys.push_back(StoreKey::make(4, 0));
    std::vector<std::string> uids{"Key " + std::to_string(k) + " <Key" + std::to_string(k) +
                                  "@X.test>"};
    if (k == 0) {
      // These two are bare addresses as well, though one is padded with blanks and the other is
      // not ASCII. They are the 2 added to the expected filled count further down.
      uids.push_back(" \tSpaced@X.test ");
      uids.push_back("Jörg@Bücher.example");
      uids.push_back(long_name + "@x.test");
    }
    for (size_t i = 0; i < per_key; ++i) {
      bare[k].push_back("U" + std::to_string(k) + "." + std::to_string(i) + "@Example.org");
      uids.push_back(bare[k].back());
      // A trailing comment makes this no bare address. Every key gets the same c0 text, so a fill
      // that wrongly took it would show up in the lookups below.
      if (i % 50 == 0) uids.push_back("c" + std::to_string(i) + "@x.test (work)");
    }
    prepared.push_back(prepare(keys[k].block(uids)));
  }
  storage::StoreStats before;
  {
    auto store = storage::Store::open(url);
    ASSERT_TRUE(store.ok()) << store.error().text;
    auto put = (*store)->put(std::move(prepared));
    ASSERT_TRUE(put.ok()) << put.error().text;
    ASSERT_EQ(put->size(), kKeys);
    // Verified while the store was of version 2: the verification stays.
    const auto& uids = put->back().record.Uids;
    // Looks for the last bare address of the last key, searching by name so that the order of Uids
    // doesn't matter.
    auto verify_last = std::find_if(uids.begin(), uids.end(), [&](const storage::PGPUid& uid) {
      return uid.Name == bare.back().back();
    });
    ASSERT_NE(verify_last, uids.end());
    auto verified = (*store)->verify(verify_last->Token);
    ASSERT_TRUE(verified.ok()) << verified.error().text;
    ASSERT_EQ(*verified, storage::VerifyResult::kVerified);
    auto stats = (*store)->stats();
    ASSERT_TRUE(stats.ok()) << stats.error().text;
    before = *stats;
  }
  steps.downgrade();
  // Proves that the downgrade really removed the addresses; otherwise the later counts would say
  // nothing about the fill.
  ASSERT_EQ(steps.filled(), "0");
  auto reader = storage::Store::open(url, {}, storage::Access::kReadOnly);
  ASSERT_FALSE(reader.ok());
  EXPECT_NE(reader.error().text.find("older than this program's"), std::string::npos)
      << reader.error().text;

  const auto fingerprints = [](storage::Store& store, const std::string& address,
                               storage::Match match) {
    auto found = store.find(address, match);
    EXPECT_TRUE(found.ok()) << found.error().text;
    std::vector<std::string> out;
    if (found.ok()) {
      for (const storage::PGPkey& key : *found) out.push_back(key.Fingerprint);
    }
    return out;
  };
  // The upgrade is one transaction: a fill that fails at the last key
  // leaves the pages before it unwritten, and the version as it was.
  steps.break_fill();
  auto failed = storage::Store::open(url);
  EXPECT_FALSE(failed.ok());
  steps.mend_fill();
  // Zero shows that pages handled before the failure were rolled back too, not just the last
  // key's.
  EXPECT_EQ(steps.filled(), "0");
  reader = storage::Store::open(url, {}, storage::Access::kReadOnly);
  ASSERT_FALSE(reader.ok()) << "the failed upgrade was kept";
  EXPECT_NE(reader.error().text.find("older than this program's"), std::string::npos)
      << reader.error().text;

  auto store = storage::Store::open(url);
  ASSERT_TRUE(store.ok()) << store.error().text;
  // Counts the bare addresses plus the two special ones in the first key: 7 * 153 + 2 = 1073 for a
  // fill_page of 500. The overlong name, the commented ones and the names with an address in angle
  // brackets stay out.
  EXPECT_EQ(steps.filled(), std::to_string(kKeys * per_key + 2));
  for (size_t k = 0; k < kKeys; ++k) {
    for (const std::string& address : bare[k]) {
      SCOPED_TRACE(address);
      // The lookup must give exactly one key. A fatal check ends the run at the first wrong
      // address, which the trace names, instead of repeating the failure for a thousand others.
      ASSERT_EQ(fingerprints(**store, address, storage::Match::kAll),
                std::vector<std::string>{keys[k].fingerprint()});
    }
    EXPECT_EQ(fingerprints(**store, "key" + std::to_string(k) + "@x.test", storage::Match::kAll),
              std::vector<std::string>{keys[k].fingerprint()});
  }
  const std::vector<std::string> first{keys[0].fingerprint()};
  EXPECT_EQ(fingerprints(**store, "spaced@x.test", storage::Match::kAll), first);
  EXPECT_EQ(fingerprints(**store, "jörg@bücher.example", storage::Match::kAll), first);
  EXPECT_TRUE(fingerprints(**store, long_name + "@x.test", storage::Match::kAll).empty());
  EXPECT_TRUE(fingerprints(**store, "c0@x.test", storage::Match::kAll).empty());
  EXPECT_TRUE(fingerprints(**store, "c0@x.test (work)", storage::Match::kAll).empty());
  EXPECT_EQ(fingerprints(**store, bare.back().back(), storage::Match::kVerified),
            std::vector<std::string>{keys.back().fingerprint()});
  // Another address of the same key must not answer here, which shows that verification belongs to
  // the single user ID and did not spread during the fill.
  EXPECT_TRUE(fingerprints(**store, bare.back().front(), storage::Match::kVerified).empty());
  auto stats = (*store)->stats();
  ASSERT_TRUE(stats.ok()) << stats.error().text;
  EXPECT_EQ(stats->keys, before.keys);
  EXPECT_EQ(stats->uids, before.uids);
  EXPECT_EQ(stats->verified_uids, before.verified_uids);
  auto upgraded = storage::Store::open(url, {}, storage::Access::kReadOnly);
  EXPECT_TRUE(upgraded.ok()) << upgraded.error().text;
}

void expect_upgrade_from_version_3(const std::string& url, const std::function<void()>& downgrade) {
  const StoreKey k = StoreKey::make();
  // One fixed time is handed to issuing, verifying and blocking, so no time passes between the
  // token's issue and its use.
  const int64_t now = 1'900'000'000;
  put_then_downgrade(url, {prepare(k.block({"Alice <alice@example.org>"}))}, downgrade);
  if (::testing::Test::HasFatalFailure()) return;
  auto store = storage::Store::open(url);
  ASSERT_TRUE(store.ok()) << store.error().text;
  auto issued = (*store)->issue_verification(k.fingerprint(), "alice@example.org", now);
  ASSERT_TRUE(issued.ok()) << issued.error().text;
  ASSERT_EQ(issued->outcome, storage::IssuedToken::Outcome::kIssued);
  auto verified = (*store)->verify_address(issued->token, now);
  ASSERT_TRUE(verified.ok()) << verified.error().text;
  EXPECT_TRUE(*verified);
  auto found = (*store)->find_published("alice@example.org");
  ASSERT_TRUE(found.ok()) << found.error().text;
  // The lookup can succeed and still find nothing, so the inner value is checked separately before
  // it is dereferenced.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Fingerprint, k.fingerprint());
  auto blocked = (*store)->block(k.fingerprint(), "", now);
  ASSERT_TRUE(blocked.ok()) << blocked.error().text;
  EXPECT_TRUE(*blocked);
  auto upgraded = storage::Store::open(url, {}, storage::Access::kReadOnly);
  ASSERT_TRUE(upgraded.ok()) << upgraded.error().text;
  // The list is read through a second, read-only handle, so the block made through the first must
  // have reached the store itself.
  auto list = (*upgraded)->blocked();
  ASSERT_TRUE(list.ok()) << list.error().text;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().fingerprint, k.fingerprint());
}

}  // namespace store_test
