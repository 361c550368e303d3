// keystore as the built program on the operator's side of address
// verification, on both backends: remove blocks what it removes, so that
// no later load brings the key back until unblock; blocked lists the
// blocked fingerprints; unpublish withdraws an address on every key, and
// no trusting load publishes it again.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/keystore/command/store_command.h"
#include "tests/support/key_builder.h"

namespace {

using test_support::Block;
using test_support::KeyKind;
using test_support::ProcessResult;
using test_support::TestKey;

using command_test::Backend;
using command_test::postgres_url;
using command_test::sqlite_url;

// Key is a key of one primary and the user IDs it was made with.
struct Key {
  std::string fingerprint;
  std::string armored;
};

Key make_key(const std::vector<std::string>& uids) {
  const TestKey primary = TestKey::make(KeyKind::kEd25519);
  Block block;
  block.key(primary);
  // In an OpenPGP key block a signature belongs to the user ID before it, so each user ID is
  // followed at once by its self-certification.
  for (const std::string& uid : uids) block.uid(uid).sig(test_support::certify(primary, primary, uid));
  return {primary.fingerprint_hex(), block.armored()};
}

class KeystoreVerification : public command_test::StoreCommandTest {
 protected:
  KeystoreVerification() : StoreCommandTest("keystore-verification") {}
};

TEST_P(KeystoreVerification, RemoveBlocksTheKeyUntilUnblocked) {
  const Key blocked = make_key({"Mallory <mallory@example.org>"});
  const Key other = make_key({"Olga <olga@example.org>"});
  const std::string dump = write("dump.asc", blocked.armored + "\n" + other.armored);
  ASSERT_EQ(run({"load", dump}).exit_status, 0);
  // Exported before the removal, so the state file still holds the key about to be blocked; the
  // last way in below loads it.
  ASSERT_EQ(run({"export", "--with-state", "-o", (dir_ / "state.jsonl").string()}).exit_status, 0);

  // The key is named by a shortened fingerprint: of 40 hex digits, substr(24) leaves the last 16.
  // The output must still give all of them.
  ProcessResult removed = run({"remove", "0x" + blocked.fingerprint.substr(24)});
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + blocked.fingerprint + "\n");

  // Every way in refuses it, and says why; the other key is stored as ever.
  struct Way {
    std::vector<std::string> args;
    std::string summary;
  };
  // The commands run in turn on one store that already has the other key. The plain load therefore
  // counts that key as skipped and the blocked one as rejected, with nothing inserted.
  for (const Way& way : std::vector<Way>{
           {{"load", dump}, "0 inserted, 0 merged, 0 unchanged, 1 skipped, 0 dropped, 1 rejected"},
           {{"load", "--trust", dump}, "1 rejected"},
           {{"add", dump}, "1 rejected"},
           {{"load", "--with-state", (dir_ / "state.jsonl").string()}, "0 inserted"},
       }) {
    SCOPED_TRACE(way.args[1]);
    ProcessResult r = run(way.args);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("blocked by the store's operator"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(way.summary), std::string::npos) << r.err;
    EXPECT_EQ(run({"get", blocked.fingerprint}).exit_status, 1);
    EXPECT_EQ(run({"get", other.fingerprint}).exit_status, 0);
  }

  ProcessResult list = run({"blocked"});
  EXPECT_EQ(list.exit_status, 0) << list.err;
  // regex_match needs the whole output to fit, so exactly one line may be listed. The time is
  // matched by shape alone, as the moment of removal is not known here.
  EXPECT_TRUE(std::regex_match(
      list.out, std::regex(blocked.fingerprint +
                           " [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z blocked by the store's operator\n")))
      << list.out;

  struct Unblock {
    std::string arg;
    int status;
    std::string out, err;
  };
  // The rows depend on their order: the third lifts the block, with a space inside the fingerprint
  // to show that spacing is accepted, so the fourth, for the same key, must fail. Status 2 marks
  // an argument that is no fingerprint, 1 a key that is not blocked.
  for (const Unblock& u : std::vector<Unblock>{
           {"ABCD", 2, "", "not a fingerprint (40 or 64 hex digits): ABCD"},
           {other.fingerprint, 1, "", other.fingerprint + " is not blocked"},
           {blocked.fingerprint.substr(0, 4) + " " + blocked.fingerprint.substr(4), 0,
            "unblocked " + blocked.fingerprint + "\n", ""},
           {blocked.fingerprint, 1, "", "is not blocked"},
       }) {
    SCOPED_TRACE(u.arg);
    ProcessResult r = run({"unblock", u.arg});
    EXPECT_EQ(r.exit_status, u.status) << r.err;
    EXPECT_EQ(r.out, u.out);
    EXPECT_NE(r.err.find(u.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(run({"blocked"}).out, "");
  // Only the formerly blocked key counts as inserted, because the other has been in the store
  // since the first load.
  ProcessResult back = run({"load", dump});
  EXPECT_EQ(back.exit_status, 0) << back.err;
  EXPECT_NE(back.err.find("1 inserted"), std::string::npos) << back.err;
  EXPECT_EQ(run({"get", blocked.fingerprint}).exit_status, 0);
}

TEST_P(KeystoreVerification, UnpublishWithdrawsAnAddressOnEveryKeyThroughLaterLoads) {
  const Key first = make_key({"Alice <alice@example.org>", "Alice <alice@other.example>"});
  const Key second = make_key({"Alice (new) <ALICE@example.org>"});
  const std::string dump = write("dump.asc", first.armored + "\n" + second.armored);
  ProcessResult added = run({"add", dump});
  ASSERT_EQ(added.exit_status, 0) << added.err;
  std::smatch token;
  // The match keeps iterators into added.out, so added must live unchanged until token[1] is read
  // for verify.
  ASSERT_TRUE(std::regex_search(added.out, token, std::regex("\"Token\":\"([0-9a-f]{32})\"")));
  ASSERT_EQ(run({"load", "--trust", dump}).exit_status, 0);
  ASSERT_EQ(run({"stats"}).out, "2 keys, 3 user IDs, 3 verified\n");

  ProcessResult unpublished = run({"unpublish", "alice@EXAMPLE.org"});
  EXPECT_EQ(unpublished.exit_status, 0) << unpublished.err;
  EXPECT_EQ(unpublished.out, "unpublished alice@EXAMPLE.org (2 user IDs)\n");
  // Pass 0 checks the unpublish itself; the trusting load at its end is what pass 1 checks. Of 3
  // verified user IDs, the 2 with the withdrawn address, which differ in case, drop out and the
  // one at other.example stays.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(run({"stats"}).out, "2 keys, 3 user IDs, 1 verified\n");
    EXPECT_EQ(run({"find", "alice@example.org"}).exit_status, 1);
    EXPECT_EQ(run({"find", "alice@other.example"}).exit_status, 0);
    // A trusting load of the same dump publishes it no more.
    ASSERT_EQ(run({"load", "--trust", dump}).exit_status, 0);
  }
  // The token add printed for it does nothing now.
  ProcessResult verified = run({"verify", token[1].str()});
  EXPECT_EQ(verified.exit_status, 1);
  EXPECT_NE(verified.err.find("unknown token"), std::string::npos) << verified.err;

  ProcessResult again = run({"unpublish", "alice@example.org"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("no key has alice@example.org published"), std::string::npos)
      << again.err;
}

const Backend kBackends[] = {{"SQLite", sqlite_url}, {"Postgres", postgres_url}};
// GoogleTest puts this name into each test's name and permits only letters, digits and
// underscores, so a Backend's name must keep to those.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Backends, KeystoreVerification, ::testing::ValuesIn(kBackends),
                         backend_name);

}  // namespace
