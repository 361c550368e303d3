// gpg as the key server's client, on both backends: keystore serve on a free
// loopback port, and throwaway gpg homes whose dirmngr asks it. The texts
// asserted are what gpg 2.2 prints. The keys are made once, by gpg, and
// shared by the backends' runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/keystore/command/store_urls.h"
#include "tests/server/command/serving.h"
#include "tests/support/gpg_home.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using command_test::Backend;
using serve_test::keystore;
using serve_test::Serving;
using test_support::GpgHome;
using test_support::ProcessResult;

// A run that reaches the server: dirmngr gives up on a connection at 10 s.
constexpr std::chrono::milliseconds kNetworkDeadline = 20s;

class GpgClient : public test_support::TempDirTest, public ::testing::WithParamInterface<Backend> {
 protected:
  GpgClient() : TempDirTest("gpg") {}

  // Alice's key has two user IDs, of which the tests verify the first;
  // Bob's has one that stays unverified, and the revocation certificate gpg
  // made with the key.
  struct Keys {
    std::string alice, alice_text;
    std::string bob, bob_text, bob_revocation;
  };

  static void SetUpTestSuite() {
    if (!test_support::gpg_installed()) return;
    GpgHome maker;
    Keys made;
    made.alice = maker.make_key("Alice <alice@example.org>");
    made.bob = maker.make_key("Bob <bob@example.org>");
    if (made.alice.empty() || made.bob.empty()) return;
    ProcessResult second =
        maker.gpg({"--quick-add-uid", made.alice, "Alice Other <alice.other@example.org>"});
    if (second.exit_status != 0) {
      ADD_FAILURE() << second.err;
      return;
    }
    made.alice_text = maker.exported(made.alice);
    made.bob_text = maker.exported(made.bob);
    // gpg puts a colon before the certificate's armor line, so that it is not
    // imported by mistake.
    std::ifstream in(std::filesystem::path(maker.path()) / "openpgp-revocs.d" /
                     (made.bob + ".rev"));
    made.bob_revocation.assign(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
    const size_t armor = made.bob_revocation.find(":-----BEGIN PGP PUBLIC KEY BLOCK-----");
    if (armor == std::string::npos) {
      ADD_FAILURE() << "no revocation certificate for " << made.bob;
      return;
    }
    made.bob_revocation.erase(0, armor + 1);
    keys_ = new Keys(std::move(made));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    if (!test_support::gpg_installed()) GTEST_SKIP() << "gpg is not installed";
    ASSERT_NE(keys_, nullptr) << "gpg made no keys";
    TempDirTest::SetUp();
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  static Keys* keys_;
};

GpgClient::Keys* GpgClient::keys_ = nullptr;

// uid_lines are the uid records of a --with-colons listing.
std::vector<std::string> uid_lines(const std::string& listing) {
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("uid:")) lines.push_back(line);
  }
  return lines;
}

// The whole life of a key on the server as gpg sees it, one step after the
// other, for each step needs what the one before it stored.
TEST_P(GpgClient, SendsReceivesSearchesLocatesAndRefreshes) {
  const Keys& keys = *keys_;
  const std::string store = GetParam().make_url(dir_, "keys");
  // Alice adds her key as its owner, for her first address's token.
  ProcessResult added = keystore(store, {"add", write("alice.asc", keys.alice_text)});
  ASSERT_EQ(added.exit_status, 0) << added.err;

  Serving serving({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "2"});
  const unsigned port = serving.port();
  ASSERT_NE(port, 0u) << serving.err();
  const std::string keyserver = "hkp://127.0.0.1:" + std::to_string(port);

  // --send-keys of a key new to the store and of one it holds: both are 200.
  GpgHome sender(keyserver);
  ASSERT_EQ(sender.gpg({"--import"}, keys.alice_text + keys.bob_text).exit_status, 0);
  ProcessResult sent = sender.gpg({"--send-keys", keys.alice, keys.bob}, {}, kNetworkDeadline);
  EXPECT_EQ(sent.exit_status, 0) << sent.err << serving.err();
  ProcessResult stored = keystore(store, {"get", "--json", keys.bob});
  EXPECT_EQ(stored.exit_status, 0) << stored.err;
  EXPECT_NE(stored.out.find("\"Fingerprint\":\"" + keys.bob + "\""), std::string::npos)
      << stored.out;

  // --recv-keys of a key with no verified user ID: served without user IDs,
  // which gpg skips for a key it does not hold, and says so.
  GpgHome client(keyserver);
  ProcessResult bob = client.gpg({"--recv-keys", keys.bob}, {}, kNetworkDeadline);
  EXPECT_EQ(bob.exit_status, 0) << bob.err;
  EXPECT_NE(bob.err.find("new key but contains no user ID - skipped"), std::string::npos)
      << bob.err;
  EXPECT_NE(client.gpg({"--list-keys", keys.bob}).exit_status, 0);

  // --search-keys by address finds nothing before the owner verified it...
  ProcessResult before = client.gpg({"--search-keys", "alice@example.org"}, {}, kNetworkDeadline);
  EXPECT_EQ(before.exit_status, 0) << before.err;
  EXPECT_NE(before.err.find("key \"alice@example.org\" not found on keyserver"), std::string::npos)
      << before.err;
  ASSERT_TRUE(serve_test::verify_address(store, added.out, "alice@example.org"));
  // ...and the key after, with only the verified user ID. Without a terminal
  // gpg cannot ask which key to import (it exits 2, "Sorry, we are in
  // batchmode"): a listing with colons is its answer.
  ProcessResult after =
      client.gpg({"--with-colons", "--search-keys", "alice@example.org"}, {}, kNetworkDeadline);
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_NE(after.out.find("info:1:1\n"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("\npub:" + keys.alice + ":"), std::string::npos) << after.out;
  const std::vector<std::string> listed_uids = uid_lines(after.out);
  ASSERT_EQ(listed_uids.size(), 1u) << after.out;
  EXPECT_TRUE(listed_uids[0].starts_with("uid:Alice <alice@example.org>:")) << listed_uids[0];
  EXPECT_EQ(after.out.find("alice.other"), std::string::npos) << after.out;

  // --recv-keys of a key with a verified user ID: imported with that one.
  ProcessResult alice = client.gpg({"--recv-keys", keys.alice}, {}, kNetworkDeadline);
  EXPECT_EQ(alice.exit_status, 0) << alice.err;
  EXPECT_NE(alice.err.find("public key \"Alice <alice@example.org>\" imported"), std::string::npos)
      << alice.err;
  const std::vector<std::string> held =
      uid_lines(client.gpg({"--with-colons", "--list-keys", keys.alice}).out);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find(":Alice <alice@example.org>:"), std::string::npos) << held[0];

  // --locate-keys asks the server by address once gpg holds no key for it.
  ASSERT_EQ(client.gpg({"--delete-keys", keys.alice}).exit_status, 0);
  ProcessResult located = client.gpg(
      {"--auto-key-locate", "clear,nodefault,keyserver", "--locate-keys", "alice@example.org"}, {},
      kNetworkDeadline);
  EXPECT_EQ(located.exit_status, 0) << located.err;
  EXPECT_NE(located.out.find(keys.alice), std::string::npos) << located.out << located.err;

  // --refresh-keys after Bob's revocation reached the server through
  // --send-keys: merged into the key gpg holds, though the server serves it
  // without user IDs.
  ASSERT_EQ(client.gpg({"--import"}, keys.bob_text).exit_status, 0);
  ASSERT_EQ(sender.gpg({"--import"}, keys.bob_revocation).exit_status, 0);
  ProcessResult revoked = sender.gpg({"--send-keys", keys.bob}, {}, kNetworkDeadline);
  EXPECT_EQ(revoked.exit_status, 0) << revoked.err;
  ProcessResult refreshed = client.gpg({"--refresh-keys"}, {}, kNetworkDeadline);
  EXPECT_EQ(refreshed.exit_status, 0) << refreshed.err;
  EXPECT_NE(refreshed.err.find("\"Bob <bob@example.org>\" revocation certificate added"),
            std::string::npos)
      << refreshed.err;
  ProcessResult listed = client.gpg({"--with-colons", "--list-keys", keys.bob});
  EXPECT_TRUE(std::regex_search(listed.out, std::regex("(^|\n)pub:r:"))) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, GpgClient, ::testing::ValuesIn(serve_test::backends()),
                         serve_test::backend_name);

}  // namespace
