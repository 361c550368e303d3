// curl, an HTTP client of its own, against keystore serve on both backends:
// every endpoint's status, content type and length over HTTP/1.0 and 1.1, a
// connection kept alive on 1.1 through every kind of answer, the right key
// for each way of naming it, and the oversized requests a real client can
// send. The wire's own rules (a slow client cut, pipelining, malformed
// requests) are held by the server's tests on raw sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/keystore/command/store_urls.h"
#include "tests/server/command/serving.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using command_test::Backend;
using serve_test::keystore;
using serve_test::Serving;
using test_support::ProcessResult;

// The keys the cases name: a version 4 key with an encryption subkey and a
// version 6 key, each with its one address verified, and a key that only
// the upload brings.
constexpr char kV4[] = "1B76678525EF0482A6C7B4263965CAC0A7391A14";
constexpr char kV4Lower[] = "1b76678525ef0482a6c7b4263965cac0a7391a14";
constexpr char kV4KeyId[] = "3965CAC0A7391A14";
constexpr char kV4ShortId[] = "A7391A14";
constexpr char kV4Subkey[] = "ADB8C704C1C22F2E736F829B2EC07A80E663AED1";
constexpr char kV4Address[] = "ed25519@example.org";
constexpr char kV6[] = "D9B123CA393A922F006DEED1CEA6939CC56FF6563FBB79655D1C21FA4A9C2A18";
constexpr char kV6Address[] = "v6@example.org";
constexpr char kUploaded[] = "7952A4741CFF8995A3FB1A77CC8B00E780FF9C7F";
constexpr char kUploadedAddress[] = "first@example.org";

// Case is one request and what its answer must be.
struct Case {
  std::string name;
  std::string target;
  unsigned status;
  std::string content_type;   // the start of the Content-Type
  bool lookup = false;        // carries Access-Control-Allow-Origin: *
  std::string results = {};   // X-HKP-Results-Count; empty for none asked
  std::string body_has = {};  // a text the body holds
  std::string same_as = {};   // the case whose body this one's equals
  std::string method = "GET";
  std::string form_file = {};  // a POST's keytext, read from this file
  std::string allow = {};      // the Allow header of a 405
};

// Answer is what curl saw of one request.
struct Answer {
  std::string status_line;
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connects = -1;  // new connections curl made for it
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// parse_head reads the header block curl wrote with -D.
void parse_head(const std::string& head, Answer& answer) {
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  answer.status_line = line;
  if (line.size() >= 12) answer.status = static_cast<unsigned>(std::stoul(line.substr(9, 3)));
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers[name] = value;
  }
}

class CurlClient : public test_support::TempDirTest, public ::testing::WithParamInterface<Backend> {
 protected:
  CurlClient() : TempDirTest("curl") {}

  void SetUp() override {
    if (!serve_test::curl_installed()) GTEST_SKIP() << "curl is not installed";
    TempDirTest::SetUp();
  }

  // fetch asks for every case in one run of curl with `version` (--http1.0
  // or --http1.1), so that curl keeps the connection where it may; the
  // answers in the cases' order, none when curl fails.
  std::vector<Answer> fetch(unsigned port, const std::string& version,
                            const std::vector<Case>& cases) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string file = (dir_ / (version + "-" + std::to_string(i))).string();
      // Each request after --next is set anew.
      if (i > 0) args.insert(args.end(), {"--next", "-sS", "--noproxy", "*"});
      args.insert(args.end(), {version, "-o", file + ".body", "-D", file + ".head", "-w",
                               "%{num_connects}\\n"});
      if (!c.form_file.empty()) {
        args.insert(args.end(), {"--data-urlencode", "keytext@" + c.form_file});
      } else if (c.method == "POST") {
        args.insert(args.end(), {"--data-binary", ""});
      }
      args.push_back(base + c.target);
    }
    ProcessResult run = serve_test::curl(args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    if (run.exit_status != 0) return {};
    std::vector<Answer> answers(cases.size());
    std::istringstream connects(run.out);
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::filesystem::path file = dir_ / (version + "-" + std::to_string(i));
      parse_head(read_file(file.string() + ".head"), answers[i]);
      answers[i].body = read_file(file.string() + ".body");
      connects >> answers[i].connects;
    }
    return answers;
  }
};

TEST_P(CurlClient, EveryEndpointOverHttp10And11) {
  const std::string store = GetParam().make_url(dir_, "keys");
  ProcessResult added = keystore(store, {"add", test_support::data_path("keys/ed25519-cv25519.asc"),
                                         test_support::data_path("v6/ed25519-x25519.asc")});
  ASSERT_EQ(added.exit_status, 0) << added.err;
  ASSERT_TRUE(serve_test::verify_address(store, added.out, kV4Address));
  ASSERT_TRUE(serve_test::verify_address(store, added.out, kV6Address));
  // The text a lookup must give, as keystore itself publishes it (find ends
  // it with a line feed of its own).
  auto published = [&store](const std::string& address) {
    std::string text = keystore(store, {"find", address}).out;
    if (text.ends_with('\n')) text.pop_back();
    return text;
  };
  const std::string v4_text = published(kV4Address);
  const std::string v6_text = published(kV6Address);
  ASSERT_NE(v4_text, v6_text);

  Serving serving({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "2"});
  const unsigned port = serving.port();
  ASSERT_NE(port, 0u) << serving.err();

  const std::string upload = test_support::data_path("keys/two-uids.asc");
  const std::string get = "/pks/lookup?op=get&options=mr&search=";
  const std::string v4 = kV4;
  const std::string pgp = "application/pgp-keys", text = "text/plain";
  const std::vector<Case> cases = {
      {"get by fingerprint", get + "0x" + v4, 200, pgp, true, "1", "", ""},
      {"get by key ID", get + "0x" + kV4KeyId, 200, pgp, true, "1", "", "get by fingerprint"},
      {"get by lower case without 0x", get + kV4Lower, 200, pgp, true, "1", "",
       "get by fingerprint"},
      {"get by subkey", get + "0x" + kV4Subkey, 200, pgp, true, "1", "", "get by fingerprint"},
      {"get by v6 fingerprint", get + "0x" + kV6, 200, pgp, true, "1", "", ""},
      {"get by address", get + kV4Address + "&exact=on", 200, pgp, true, "1", "",
       "get by fingerprint"},
      {"get a miss", get + "0x" + std::string(40, '0'), 404, text, true, "0", "", ""},
      {"get by short ID", get + "0x" + kV4ShortId, 400, text, true, "", "fingerprint", ""},
      {"index, mr",
       "/pks/lookup?op=index&options=mr&fingerprint=on&search=" + std::string(kV4Address), 200,
       text, true, "1", "info:1:1\npub:" + v4 + ":", ""},
      {"index, a page", "/pks/lookup?op=index&search=0x" + v4, 200, "text/html", true, "1", v4, ""},
      {"vindex, mr", "/pks/lookup?op=vindex&options=mr&search=0x" + v4, 200, text, true, "1",
       "pub:" + v4 + ":", ""},
      {"index by name", "/pks/lookup?op=index&search=Ed%20Curve", 400, text, true, "", "name", ""},
      {"unknown op", "/pks/lookup?op=stats&search=0x" + v4, 501, text, true, "", "", ""},
      {"add", "/pks/add", 200, text, false, "", kUploaded, "", "POST", upload},
      {"get the upload", get + "0x" + kUploaded, 200, pgp, true, "1", "", ""},
      {"get the upload by its unverified address", get + kUploadedAddress, 404, text, true, "0", "",
       ""},
      {"add by GET", "/pks/add", 405, text, false, "", "", "", "GET", "", "POST"},
      {"lookup by POST", "/pks/lookup?op=get&search=0x" + v4, 405, text, false, "", "", "", "POST",
       "", "GET"},
      {"by-fingerprint", "/vks/v1/by-fingerprint/" + v4, 200, pgp, true, "1", "",
       "get by fingerprint"},
      {"by-keyid", "/vks/v1/by-keyid/" + std::string(kV4KeyId), 200, pgp, true, "1", "",
       "get by fingerprint"},
      {"by-email", "/vks/v1/by-email/ed25519%40example.org", 200, pgp, true, "1", "",
       "get by fingerprint"},
      {"by-email, a miss", "/vks/v1/by-email/nobody%40example.org", 404, text, true, "0", "", ""},
      {"unknown path", "/nowhere", 404, text, false, "", "", ""},
  };

  for (const std::string version : {"--http1.0", "--http1.1"}) {
    SCOPED_TRACE(version);
    const bool http11 = version == "--http1.1";
    const std::vector<Answer> answers = fetch(port, version, cases);
    ASSERT_EQ(answers.size(), cases.size());
    std::map<std::string, const Answer*> by_name;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const Answer& a = answers[i];
      SCOPED_TRACE(c.name);
      by_name[c.name] = &a;
      EXPECT_TRUE(a.status_line.starts_with(http11 ? "HTTP/1.1 " : "HTTP/1.0 ")) << a.status_line;
      EXPECT_EQ(a.status, c.status) << a.body;
      EXPECT_TRUE(a.headers.contains("content-type") &&
                  a.headers.at("content-type").starts_with(c.content_type))
          << a.status_line;
      ASSERT_TRUE(a.headers.contains("content-length"));
      EXPECT_EQ(a.headers.at("content-length"), std::to_string(a.body.size()));
      EXPECT_FALSE(a.headers.contains("transfer-encoding"));
      if (c.lookup) {
        EXPECT_TRUE(a.headers.contains("access-control-allow-origin") &&
                    a.headers.at("access-control-allow-origin") == "*");
      }
      if (!c.results.empty()) {
        EXPECT_TRUE(a.headers.contains("x-hkp-results-count") &&
                    a.headers.at("x-hkp-results-count") == c.results);
      }
      if (!c.allow.empty()) {
        EXPECT_TRUE(a.headers.contains("allow") && a.headers.at("allow") == c.allow);
      }
      if (c.content_type == pgp) {
        EXPECT_TRUE(a.body.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----")) << a.body;
      }
      EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
      if (!c.same_as.empty()) {
        EXPECT_EQ(a.body, by_name.at(c.same_as)->body);
      }
      // 1.1 keeps the one connection through every answer; 1.0 closes each.
      EXPECT_EQ(a.connects, http11 && i > 0 ? 0 : 1);
      const auto connection = a.headers.find("connection");
      if (connection != a.headers.end()) {
        EXPECT_EQ(connection->second, http11 ? "keep-alive" : "close");
      }
    }
    EXPECT_EQ(by_name.at("get by fingerprint")->body, v4_text);
    EXPECT_EQ(by_name.at("get by v6 fingerprint")->body, v6_text);
  }

  // A body past --max-body (8 MiB by default) and a header past 8 KiB, as
  // curl sends them: refused with a length, and the server goes on.
  const std::string big_body = (dir_ / "big.form").string();
  std::ofstream(big_body) << "keytext=" << std::string(9 << 20, 'a');
  const std::string big_header = "X-Big: " + std::string(9 * 1024, 'a');
  struct Oversized {
    std::string name;
    std::vector<std::string> args;
    unsigned status;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<Oversized> oversized = {
      {"9 MiB body, 1.0", {"--http1.0", "--data-binary", "@" + big_body, base + "/pks/add"}, 413},
      {"9 MiB body, 1.1 (Expect: 100-continue)",
       {"--http1.1", "--data-binary", "@" + big_body, base + "/pks/add"},
       413},
      {"9 KiB header", {"--http1.1", "-H", big_header, base + get + "0x" + v4}, 431},
  };
  for (const Oversized& o : oversized) {
    SCOPED_TRACE(o.name);
    std::vector<std::string> args = {"-D", (dir_ / "over.head").string(), "-o",
                                     (dir_ / "over.body").string()};
    args.insert(args.end(), o.args.begin(), o.args.end());
    ProcessResult run = serve_test::curl(args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    Answer a;
    parse_head(read_file(dir_ / "over.head"), a);
    a.body = read_file(dir_ / "over.body");
    EXPECT_EQ(a.status, o.status) << a.status_line << a.body;
    EXPECT_FALSE(a.body.empty());
    EXPECT_TRUE(a.headers.contains("content-length") &&
                a.headers.at("content-length") == std::to_string(a.body.size()));
  }
  ProcessResult after =
      serve_test::curl({"-o", "/dev/null", "-w", "%{http_code}", base + get + "0x" + v4});
  EXPECT_EQ(after.out, "200") << after.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, CurlClient, ::testing::ValuesIn(serve_test::backends()),
                         serve_test::backend_name);

}  // namespace
