// The verification flow through the built keystore serve, on both
// backends, with curl as the client and the outbox as the mail: upload,
// ask for the message, read it, follow its link, verify, find; the Web Key
// Directory's URL as gpg-wks-client makes it, fetched and imported by gpg;
// and a request log that holds no token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/keystore/command/store_urls.h"
#include "tests/server/command/serving.h"
#include "tests/support/fixtures.h"
#include "tests/support/gpg_home.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using serve_test::curl;
using serve_test::Serving;
using test_support::ProcessResult;

constexpr char kAddress[] = "ed25519@example.org";
constexpr char kUid[] = "Ed Curve (25519) <ed25519@example.org>";
// Looked for before use: where it is not installed, the Web Key Directory steps are left out and
// the rest of the test still runs.
constexpr char kWksClient[] = "/usr/lib/gnupg/gpg-wks-client";

// A file that cannot be opened reads as empty, without a failure here; the checks on the content
// then fail.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Escapes newlines, quotes and backslashes, which is enough for armored keys and tokens. Other
// control characters pass through as they are, so `text` must not hold them.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// Gives the first group of the first match, so `pattern` must have a group. Without a match the
// test is marked as failed but goes on with an empty string.
std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no " << pattern << " in " << text;
    return {};
  }
  return m[1].str();
}

// Each test runs once per backend, with the store, the request bodies and the mail all under its
// own temporary directory.
class VerificationFlow : public test_support::TempDirTest,
                         public ::testing::WithParamInterface<command_test::Backend> {
 protected:
  VerificationFlow() : TempDirTest("verification_flow") {}

  // post posts `json` to `url` as the JSON API takes it.
  ProcessResult post(const std::string& url, const std::string& json) {
    const std::filesystem::path body = dir_ / "body.json";
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // whole when curl reads it. Each call overwrites the file of the one before, whose curl has
    // ended by then.
    std::ofstream(body, std::ios::binary) << json;
    // --data-binary sends the file unchanged, where --data would drop its newlines. The status
    // code goes on a line of its own after the body, which is why the callers test for an ending
    // such as "\n200".
    return curl({"-w", "\n%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                 "@" + body.string(), url});
  }
};

TEST_P(VerificationFlow, UploadAskReadVerifyFind) {
  if (!serve_test::curl_installed()) GTEST_SKIP() << "curl is not installed";
  const std::string store = GetParam().make_url(dir_, "keys");
  const std::filesystem::path outbox = dir_ / "mail";
  Serving serving({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "2",
                   "--outbox", outbox.string(), "--mail-from", "Key server <keys@keys.example>"});
  const unsigned port = serving.port();
  ASSERT_NE(port, 0u) << serving.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const std::string key = read_file(test_support::data_path("keys/ed25519-cv25519.asc"));
  // The upload stores the key but leaves its address "unpublished": a search by address finds
  // nothing until the link in the mail has been used.
  const ProcessResult uploaded =
      post(base + "/vks/v1/upload", "{\"keytext\":" + json_string(key) + "}");
  ASSERT_EQ(uploaded.exit_status, 0) << uploaded.err;
  EXPECT_NE(uploaded.out.find("\"" + std::string(kAddress) + "\":\"unpublished\""),
            std::string::npos)
      << uploaded.out;
  EXPECT_TRUE(uploaded.out.ends_with("\n200")) << uploaded.out;
  // This token entitles its holder to ask for the mail. The one that publishes the address is
  // another, taken from the mail further down.
  const std::string upload_token = first_match(uploaded.out, "\"token\":\"([^\"]+)\"");
  const std::string fingerprint = first_match(uploaded.out, "\"key_fpr\":\"([0-9A-F]+)\"");

  const ProcessResult asked =
      post(base + "/vks/v1/request-verify",
           "{\"token\":" + json_string(upload_token) + ",\"addresses\":[\"" + kAddress + "\"]}");
  ASSERT_EQ(asked.exit_status, 0) << asked.err;
  EXPECT_TRUE(asked.out.ends_with("\n200")) << asked.out;
  EXPECT_NE(asked.out.find("\"pending\""), std::string::npos) << asked.out;

  // One message, whole in new/, whose link names the bound address.
  std::vector<std::filesystem::path> sent;
  // The outbox is laid out like a Maildir, where a finished message stands in new/. All entries
  // are collected so that a second message would be noticed.
  for (const auto& entry : std::filesystem::directory_iterator(outbox / "new")) {
    sent.push_back(entry.path());
  }
  ASSERT_EQ(sent.size(), 1u);
  // A file still in tmp/ would be a message that was begun and never delivered.
  EXPECT_TRUE(std::filesystem::is_empty(outbox / "tmp"));
  const std::string message = read_file(sent[0]);
  EXPECT_NE(message.find("\nTo: "), std::string::npos);
  EXPECT_NE(message.find("<" + std::string(kAddress) + ">\n"), std::string::npos) << message;
  // The link must stand alone on a line indented by two spaces, and must start with the address
  // the server is bound to, as no --base-url is given.
  const std::string link = first_match(message, "\n  (" + base + "/verify/[0-9A-Za-z_-]+)\n");
  // The token is what follows the last slash: "/verify/abc" gives "abc". It is kept for the search
  // of the log at the end.
  const std::string token = link.substr(link.rfind('/') + 1);

  const std::string lookup = base + "/pks/lookup?op=get&search=" + kAddress;
  // Opening the link with GET shows the key's fingerprint and publishes nothing: the lookup by
  // address after it still gives 404. It takes a POST to the same link to publish.
  const ProcessResult page = curl({"-w", "\n%{http_code}", link});
  EXPECT_TRUE(page.out.ends_with("\n200")) << page.out;
  EXPECT_NE(page.out.find(fingerprint), std::string::npos);
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", lookup}).out, "404");
  // A post from another site does nothing; from curl (no Origin) it
  // publishes, once.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                  "Origin: https://evil.example", link})
                .out,
            "403");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", link}).out, "200");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", link}).out, "404");
  // The same lookup that gave 404 before the POST now returns the key.
  const ProcessResult found = curl({"-w", "\n%{http_code}", lookup});
  EXPECT_TRUE(found.out.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----")) << found.out;
  EXPECT_TRUE(found.out.ends_with("\n200"));

  // The Web Key Directory, at the URL gpg-wks-client makes, with the host
  // turned into the server's: gpg takes the key with its one user ID.
  if (std::filesystem::exists(kWksClient)) {
    const ProcessResult url = test_support::run_program(kWksClient, {"--print-wkd-url", kAddress});
    ASSERT_EQ(url.exit_status, 0) << url.err;
    // Keeps the path and drops the host, which does not exist for this test; the path is then
    // fetched from the server under test. The pattern also pins the host gpg-wks-client makes for
    // example.org, with openpgpkey in front.
    const std::string path =
        first_match(url.out, "^https://openpgpkey\\.example\\.org(/\\.well-known/\\S+)\n");
    const std::filesystem::path binary = dir_ / "wkd.bin";
    EXPECT_EQ(curl({"-o", binary.string(), "-w", "%{http_code}", base + path}).out, "200");
    test_support::GpgHome home;
    ASSERT_FALSE(home.path().empty());
    const ProcessResult imported = home.gpg({"--import", binary.string()});
    EXPECT_EQ(imported.exit_status, 0) << imported.err;
    // Listing by the fingerprint from the upload shows that the key gpg imported is the one that
    // was sent.
    const ProcessResult listed = home.gpg({"--with-colons", "--list-keys", fingerprint});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find(kUid), std::string::npos) << listed.out;
  }

  // stop reads standard error to its end, so the checks below that something is absent cover the
  // whole log.
  ASSERT_EQ(serving.stop(SIGTERM), 0) << serving.err();
  // The log has every request, and no token of either kind.
  EXPECT_NE(serving.err().find("POST /verify/* 200"), std::string::npos) << serving.err();
  EXPECT_NE(serving.err().find("POST /vks/v1/request-verify 200"), std::string::npos);
  EXPECT_EQ(serving.err().find(token), std::string::npos) << serving.err();
  // Just the part after the last dot is looked for, so a log that held that part alone would fail
  // too. For a token without a dot, rfind gives npos, npos + 1 is 0, and the whole token is
  // searched for.
  EXPECT_EQ(serving.err().find(upload_token.substr(upload_token.rfind('.') + 1)),
            std::string::npos);
}

TEST_P(VerificationFlow, AMailCommandTakesTheMessageOrTheRequestFails) {
  if (!serve_test::curl_installed()) GTEST_SKIP() << "curl is not installed";
  const std::string key = read_file(test_support::data_path("keys/ed25519-cv25519.asc"));
  const std::filesystem::path taken = dir_ / "taken.eml";
  struct Case {
    std::string command;
    std::string status;
  };
  // The first command saves the message and succeeds. The second reads all of it and then exits
  // with 3, so the failure comes from the status and not from a message left unread.
  for (const Case& c : std::vector<Case>{{"cat > '" + taken.string() + "'", "200"},
                                         {"cat > /dev/null; exit 3", "503"}}) {
    SCOPED_TRACE(c.command);
    // A store for each case, keys200 and keys503, so that the second upload does not meet the key
    // and the request of the first.
    const std::string store = GetParam().make_url(dir_, "keys" + c.status);
    Serving serving({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "1",
                     "--mail-command", c.command});
    const unsigned port = serving.port();
    ASSERT_NE(port, 0u) << serving.err();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const ProcessResult uploaded =
        post(base + "/vks/v1/upload", "{\"keytext\":" + json_string(key) + "}");
    const std::string upload_token = first_match(uploaded.out, "\"token\":\"([^\"]+)\"");
    const ProcessResult asked =
        post(base + "/vks/v1/request-verify",
             "{\"token\":" + json_string(upload_token) + ",\"addresses\":[\"" + kAddress + "\"]}");
    // The answer depends on how the command ended: 200 when it took the message, 503 when it
    // failed.
    EXPECT_TRUE(asked.out.ends_with("\n" + c.status)) << asked.out;
    ASSERT_EQ(serving.stop(SIGTERM), 0);
    if (c.status == "200") {
      EXPECT_NE(read_file(taken).find(base + "/verify/"), std::string::npos);
    } else {
      // The failure is told twice, to the client in the answer and to the operator in the log.
      EXPECT_NE(asked.out.find("could not be sent"), std::string::npos) << asked.out;
      EXPECT_NE(serving.err().find("a message could not be sent"), std::string::npos)
          << serving.err();
    }
  }
}

TEST_P(VerificationFlow, MailOptionsAreCheckedAtTheStart) {
  const std::string store = GetParam().make_url(dir_, "keys");
  struct Case {
    std::vector<std::string> options;
    std::string said;
  };
  // Each case pairs bad options with a piece of the message expected. /dev/null stands for a path
  // that exists but cannot be a directory.
  const std::vector<Case> cases = {
      {{"--outbox", (dir_ / "o").string(), "--mail-command", "cat"}, "give one"},
      {{"--outbox", (dir_ / "o").string(), "--mail-from", "not an address"}, "--mail-from"},
      {{"--outbox", (dir_ / "o").string(), "--base-url", "ftp://keys.example"}, "--base-url"},
      {{"--outbox", "/dev/null"}, "outbox"},
      {{"--mail-interval", "0"}, "--mail-interval"},
      {{"--mails-per-day", "x"}, "--mails-per-day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    // The listening address is a good one, so what is refused can only be the options added after
    // it.
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The keystore helper kills the run after a minute, so a server that accepted the options and
    // began to serve would fail the test and not hang it.
    const ProcessResult run = serve_test::keystore(store, args);
    EXPECT_EQ(run.exit_status, 2) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

// Runs the three tests on each backend, with the backend's name at the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, VerificationFlow, ::testing::ValuesIn(serve_test::backends()),
                         serve_test::backend_name);

}  // namespace
