// keystore as the built program on what an upload may not take from a key,
// on both backends: a designated revoker's revocation that could not be
// checked gets in when the same file comes again after the revoker's key,
// a revoker's revocation certificate merges into the stored key that
// designates it, and a flood merged into a stored key reports its trim.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/packet.h"
#include "internal/openpgp/packet_union.h"
#include "internal/openpgp/store_reading.h"
#include "tests/keystore/command/store_command.h"
#include "tests/support/key_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::at;
using test_support::Block;
using test_support::KeyKind;
using test_support::ProcessResult;
using test_support::TestKey;

using command_test::Backend;
using command_test::postgres_url;
using command_test::sqlite_url;

class Revocations : public command_test::StoreCommandTest {
 protected:
  Revocations() : StoreCommandTest("keystore-revocations") {}

  // load loads `path` and expects it to succeed, with `count` keys of each
  // kind in its summary (e.g. "1 merged").
  ProcessResult load(const std::string& path, const std::vector<std::string>& counts) {
    ProcessResult r = run({"load", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const std::string& count : counts) {
      EXPECT_TRUE(std::regex_search(r.err, std::regex("[:,] " + count + "[,\n]")))
          << "wanted " << count << " in: " << r.err;
    }
    return r;
  }

  // stored reads the key `fingerprint` as keystore get gives it, by the
  // store's reading.
  openpgp::Entity stored(const std::string& fingerprint) {
    ProcessResult got = run({"get", fingerprint});
    EXPECT_EQ(got.exit_status, 0) << got.err;
    auto block = openpgp::decode_armor(openpgp::as_bytes(got.out));
    if (!block.ok()) {
      ADD_FAILURE() << "get gave no armor: " << got.out << got.err;
      return {};
    }
    auto keys = openpgp::read_keys_for_store(block->body, test_support::kBaseTime);
    if (!keys.ok() || keys->size() != 1) {
      ADD_FAILURE() << "get gave no one key: " << (keys.ok() ? "" : keys.error().text);
      return {};
    }
    return std::move(keys->front());
  }
};

// designation gives a direct-key self-signature of `owner` that designates
// `revoker` (RFC 9580 §5.2.3.23).
openpgp::Bytes designation(const TestKey& owner, const TestKey& revoker) {
  test_support::SigOptions options = at(1);
  openpgp::Bytes revocation_key = {0x80, revoker.algorithm()};
  revocation_key.insert(revocation_key.end(), revoker.pub().fingerprint.begin(),
                        revoker.pub().fingerprint.end());
  options.hashed.push_back({12, revocation_key});
  return test_support::key_signature(owner, owner, openpgp::kSigDirectKey, options);
}

Block& with_uid(Block& block, const TestKey& key, const std::string& uid) {
  return block.uid(uid).sig(test_support::certify(key, key, uid));
}

Block key_with_uid(const TestKey& key, const std::string& uid) {
  Block block = Block().key(key);
  return with_uid(block, key, uid);
}

// A file whose revoker's revocation could not be checked when it was loaded
// (the revoker's key was not stored) is read again when it comes again.
TEST_P(Revocations, TheSameFileAgainAfterTheRevokerRevokesTheKey) {
  const TestKey owner = TestKey::make(KeyKind::kEd25519);
  const TestKey revoker = TestKey::make(KeyKind::kEd25519);
  Block upload = Block().key(owner).sig(designation(owner, revoker));
  upload.sig(test_support::key_signature(revoker, owner, openpgp::kSigKeyRevocation, at(5)));
  with_uid(upload, owner, "Owner <owner@example.org>");
  const std::string first = write("owner.asc", upload.armored());
  // A revocation certificate of a key not stored is refused as such.
  const Block certificate = Block().key(owner).sig(
      test_support::key_signature(owner, owner, openpgp::kSigKeyRevocation, at(4)));
  ProcessResult refused = run({"load", write("certificate.asc", certificate.armored())});
  EXPECT_EQ(refused.exit_status, 1) << refused.err;
  EXPECT_NE(refused.err.find(owner.fingerprint_hex() + " not stored: no key " +
                             owner.fingerprint_hex() + " is stored"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("stays as it was"), std::string::npos) << refused.err;

  load(first, {"1 inserted"});
  EXPECT_TRUE(stored(owner.fingerprint_hex()).revoker_revocations.empty());

  load(write("revoker.asc", key_with_uid(revoker, "Revoker <r@example.org>").armored()),
       {"1 inserted"});
  load(first, {"1 merged", "0 skipped"});
  EXPECT_EQ(stored(owner.fingerprint_hex()).revoker_revocations.size(), 1u);
  // Now all of it is in: the same file again is skipped.
  load(first, {"1 skipped"});
}

// A revoker's revocation certificate (the owner's key and the revocation
// alone) merges into the stored key whose direct-key signature designates
// the revoker.
TEST_P(Revocations, ARevokersCertificateMergesIntoTheKeyThatDesignatesIt) {
  const TestKey owner = TestKey::make(KeyKind::kEd25519);
  const TestKey revoker = TestKey::make(KeyKind::kEd25519);
  Block designated = Block().key(owner).sig(designation(owner, revoker));
  load(write("owner.asc", with_uid(designated, owner, "Owner <owner@example.org>").armored()),
       {"1 inserted"});
  load(write("revoker.asc", key_with_uid(revoker, "Revoker <r@example.org>").armored()),
       {"1 inserted"});
  const Block certificate = Block().key(owner).sig(
      test_support::key_signature(revoker, owner, openpgp::kSigKeyRevocation, at(5)));
  load(write("certificate.asc", certificate.armored()), {"1 merged"});
  const openpgp::Entity key = stored(owner.fingerprint_hex());
  EXPECT_EQ(key.revoker_revocations.size(), 1u);
  EXPECT_EQ(key.identities.size(), 1u);
}

// A flooded copy of a stored key merges trimmed, and the load says so as it
// does for a key new to the store.
TEST_P(Revocations, AMergeThatTrimsIsReported) {
  const TestKey key = TestKey::make(KeyKind::kEd25519);
  const TestKey flooder = TestKey::make(KeyKind::kEd25519);
  const std::string uid = "Flooded <flooded@example.org>";
  load(write("key.asc", key_with_uid(key, uid).armored()), {"1 inserted"});
  // Some 1.6 MiB of text, beyond the store's limit of 1 MiB.
  Block flood = key_with_uid(key, uid);
  for (uint32_t i = 0; i < 10000; ++i) flood.sig(test_support::certify(flooder, key, uid, at(100 + i)));
  ProcessResult merged = load(write("flood.asc", flood.armored()), {"1 merged", "1 trimmed"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(merged.err, m,
                                std::regex(key.fingerprint_hex() +
                                           ": ([0-9]+) certifications by other keys dropped")))
      << merged.err;
  EXPECT_GT(std::stoul(m[1].str()), 0u);
  EXPECT_LT(std::stoul(m[1].str()), 10000u);
  const openpgp::Entity stored_key = stored(key.fingerprint_hex());
  ASSERT_EQ(stored_key.identities.size(), 1u);
  EXPECT_EQ(stored_key.identities[0].signatures.size(), 1 + 10000 - std::stoul(m[1].str()));
}

// gpg's own revocation, loaded after its key as a revocation certificate
// (the primary key and the revocation), revokes the key that keystore get
// gives, as gpg sees it.
TEST_P(Revocations, AGpgRevocationCertificateRevokesTheStoredKey) {
  if (!std::filesystem::exists("/usr/bin/gpg") || !std::filesystem::exists("/usr/bin/gpgconf")) {
    GTEST_SKIP() << "gpg is not installed";
  }
  const std::filesystem::path maker = dir_ / "maker", user = dir_ / "user";
  std::filesystem::create_directories(maker);
  std::filesystem::create_directories(user);
  std::filesystem::permissions(maker, std::filesystem::perms::owner_all);
  std::filesystem::permissions(user, std::filesystem::perms::owner_all);
  // Every agent started in a home is killed, whatever the test does.
  struct Agents {
    std::vector<std::string> homes;
    ~Agents() {
      for (const std::string& home : homes) {
        (void)test_support::run_program("/usr/bin/gpgconf", {"--homedir", home, "--kill", "all"});
      }
    }
  } agents{{maker.string(), user.string()}};
  auto gpg = [](const std::filesystem::path& home, std::vector<std::string> args) {
    std::vector<std::string> all = {"--homedir", home.string(), "--batch", "--yes"};
    all.insert(all.end(), args.begin(), args.end());
    return test_support::run_program("/usr/bin/gpg", all);
  };

  ProcessResult made = gpg(maker, {"--pinentry-mode", "loopback", "--passphrase", "",
                                   "--quick-gen-key", "Revoked <revoked@example.org>", "ed25519",
                                   "sign", "never"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  ProcessResult listed = gpg(maker, {"--with-colons", "--list-keys"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("\nfpr:+([0-9A-F]{40}):"))) << listed.out;
  const std::string fingerprint = m[1].str();
  ProcessResult exported = gpg(maker, {"--armor", "--export", fingerprint});
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  load(write("key.asc", exported.out), {"1 inserted"});

  // gpg writes the certificate with a colon before its armor line, so that
  // it is not imported by mistake. It holds the revocation alone: the
  // upload is the key's primary key packet and it.
  std::ifstream in(maker / "openpgp-revocs.d" / (fingerprint + ".rev"));
  std::string certificate((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t armor = certificate.find(":-----BEGIN PGP PUBLIC KEY BLOCK-----");
  ASSERT_NE(armor, std::string::npos) << certificate;
  certificate.erase(armor, 1);
  auto revocation = openpgp::decode_armor(openpgp::as_bytes(certificate.substr(armor)));
  auto key = openpgp::decode_armor(openpgp::as_bytes(exported.out));
  ASSERT_TRUE(revocation.ok() && key.ok());
  auto revocation_packets = openpgp::frame_stream(revocation->body, "revocation");
  auto key_packets = openpgp::frame_stream(key->body, "key");
  ASSERT_TRUE(revocation_packets.ok() && key_packets.ok());
  ASSERT_EQ(revocation_packets->packets.size(), 1u);
  ASSERT_EQ(revocation_packets->packets[0].tag, openpgp::kTagSignature);
  const Block upload = Block()
                           .packet(openpgp::kTagPublicKey, key_packets->packets.at(0).body)
                           .packet(openpgp::kTagSignature, revocation_packets->packets[0].body);
  load(write("revocation.asc", upload.armored()), {"1 merged"});

  ProcessResult got = run({"get", fingerprint});
  ASSERT_EQ(got.exit_status, 0) << got.err;
  ProcessResult imported = gpg(user, {"--import", write("got.asc", got.out)});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  ProcessResult seen = gpg(user, {"--with-colons", "--list-keys", fingerprint});
  EXPECT_TRUE(std::regex_search(seen.out, std::regex("(^|\n)pub:r:"))) << seen.out;
}

const Backend kBackends[] = {{"SQLite", sqlite_url}, {"Postgres", postgres_url}};
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Backends, Revocations, ::testing::ValuesIn(kBackends), backend_name);

}  // namespace
