// Two keystore serve processes on one PostgreSQL database, as an operator
// runs them behind one name: what is uploaded through either is served by
// the other at once, for neither keeps a copy of its own. curl is the
// client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "internal/openpgp/signature.h"
#include "tests/keystore/command/store_urls.h"
#include "tests/server/command/serving.h"
#include "tests/support/key_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using serve_test::Serving;
using test_support::Block;
using test_support::ProcessResult;
using test_support::TestKey;

class TwoServers : public test_support::TempDirTest {
 protected:
  TwoServers() : TempDirTest("two-servers") {}

  void SetUp() override {
    if (!serve_test::curl_installed()) GTEST_SKIP() << "curl is not installed";
    TempDirTest::SetUp();
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }
};

// get is curl's answer to op=`op` for `fingerprint` from the server on
// `port`: the status code on the first line, then the body.
std::string get(unsigned port, const std::string& op, const std::string& fingerprint) {
  ProcessResult run =
      serve_test::curl({"-w", "%{http_code}\n", "-o", "-",
                        "http://127.0.0.1:" + std::to_string(port) + "/pks/lookup?op=" + op +
                            "&options=mr&search=0x" + fingerprint});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // -w writes after the body; the code goes first for the reader.
  const size_t code = run.out.size() >= 4 ? run.out.size() - 4 : 0;
  return run.out.substr(code, 3) + "\n" + run.out.substr(0, code);
}

// add posts `file` as /pks/add's keytext to the server on `port` and gives
// the status code and the answer's text.
std::string add(unsigned port, const std::string& file) {
  ProcessResult run = serve_test::curl({"-w", "%{http_code}", "--data-urlencode", "keytext@" + file,
                                        "http://127.0.0.1:" + std::to_string(port) + "/pks/add"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.out;
}

TEST_F(TwoServers, ServeWhatTheOtherTookAtOnce) {
  const std::string store = command_test::postgres_url(dir_, "shared");
  Serving first({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "2"});
  Serving second({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "2"});
  const unsigned first_port = first.port(), second_port = second.port();
  ASSERT_NE(first_port, 0u) << first.err();
  ASSERT_NE(second_port, 0u) << second.err();

  const TestKey key = TestKey::make(test_support::KeyKind::kEd25519);
  const std::string fingerprint = key.fingerprint_hex();
  const std::string uid = "Shared <shared@example.org>";
  const Block whole = Block().key(key).uid(uid).sig(test_support::certify(key, key, uid));
  const Block revocation = Block().key(key).sig(
      test_support::key_signature(key, key, openpgp::kSigKeyRevocation, test_support::at(10)));

  // Neither has it; uploaded through the first, the second serves it.
  EXPECT_TRUE(get(second_port, "get", fingerprint).starts_with("404\n"));
  const std::string stored = add(first_port, write("key.asc", whole.armored()));
  EXPECT_NE(stored.find("key 1: stored " + fingerprint), std::string::npos) << stored;
  EXPECT_TRUE(stored.ends_with("200")) << stored;
  const std::string served = get(second_port, "get", fingerprint);
  EXPECT_TRUE(served.starts_with("200\n-----BEGIN PGP PUBLIC KEY BLOCK-----")) << served;
  EXPECT_EQ(get(first_port, "get", fingerprint), served);

  // A revocation through the second: the first lists the key as revoked.
  const std::string merged = add(second_port, write("revocation.asc", revocation.armored()));
  EXPECT_NE(merged.find("key 1: merged " + fingerprint), std::string::npos) << merged;
  EXPECT_TRUE(merged.ends_with("200")) << merged;
  const std::string listed = get(first_port, "index", fingerprint);
  EXPECT_TRUE(
      std::regex_search(listed, std::regex("\npub:" + fingerprint + ":[^\n]*:[a-z]*r[a-z]*\n")))
      << listed;
  const std::string revoked = get(first_port, "get", fingerprint);
  EXPECT_TRUE(revoked.starts_with("200\n")) << revoked;
  EXPECT_NE(revoked, served);
  EXPECT_EQ(get(second_port, "get", fingerprint), revoked);
}

}  // namespace
