// The verification flow through the routes, in process over a fresh store
// on each backend, with a Maildir in the test's folder and a clock the test
// moves: the JSON API and the pages from upload to a published address and
// back, what a forged, replayed, expired or cross-site request gets (and
// that it changes nothing), the management link, and the Web Key
// Directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/packet.h"
#include "internal/service/mail/transport.h"
#include "internal/service/server/routes.h"
#include "internal/service/server/upload_token.h"
#include "internal/service/server/wkd.h"
#include "internal/service/store/store.h"
#include "tests/keystore/command/store_urls.h"
#include "tests/server/wire.h"
#include "tests/store/backends/store_keys.h"
#include "tests/support/packets.h"
#include "tests/support/temp_dir.h"

namespace {

using server::Request;
using server::Response;
using store_test::StoreKey;
using wire_test::form_encoded;

// Every link in a message must start with this, and post_form and upload_file send it as their
// default Origin. It names https without a port, so the cross-site cases can vary the scheme and
// the port one at a time.
constexpr const char* kBase = "https://keys.example";
// The clock's first value, in seconds. Tests move now_ forward from here and compute expiry times
// against it, so no test depends on the real time.
constexpr int64_t kStart = 1'800'000'000;

// Gives the first field whose name matches exactly, letter case included. A missing field gives
// "<absent>", which keeps it apart from one that is present but empty and reads clearly in a
// failed comparison.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [field, value] : r.headers) {
    if (field == name) return value;
  }
  return "<absent>";
}

// Quotes text as a JSON string. Quotes, backslashes and newlines are escaped; other control
// characters pass through as they are, so callers must not hand in tabs or carriage returns.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
    if (c == '\n') out.back() = 'n', out.insert(out.size() - 1, "\\");
  }
  return out + "\"";
}

// The user IDs of a binary key.
std::vector<std::string> binary_uids(const std::string& octets) {
  // The packets are read in the key's own order, so the result can be compared with an exact list:
  // a user ID too many fails a test just as a missing one does.
  std::vector<std::string> uids;
  for (const test_support::RawPacket& p : test_support::split_packets(openpgp::as_bytes(octets))) {
    if (p.tag == openpgp::kTagUserId) uids.emplace_back(p.text());
  }
  return uids;
}

// FailingTransport takes no message.
class FailingTransport final : public mail::Transport {
 public:
  // Fails without looking at the message, which lets a test reach the routes' 503 answers while
  // the store and the rest of the configuration work as usual.
  openpgp::Status send(std::string_view) override {
    return openpgp::Error{openpgp::ErrorKind::kIo, "the mail system is down"};
  }
};

// Each entry pairs a name, which becomes the suffix of the test's name, with the function that
// makes a store URL for the test's folder. A backend added here runs the whole suite.
const command_test::Backend kBackends[] = {{"sqlite", command_test::sqlite_url},
                                           {"postgres", command_test::postgres_url}};

// One store, one outbox and one clock per test, with the routes called directly and no socket
// between. Tests send requests through the helpers, read mail with messages(), take tokens out
// with link_token() and move now_ to pass time. A test that changes config_ builds routes_ again
// before its next request.
class FlowTest : public test_support::TempDirTest,
                 public ::testing::WithParamInterface<command_test::Backend> {
 protected:
  FlowTest() : TempDirTest("server_flow") {}

  void SetUp() override {
    // The base class goes first because dir_ is used below for both the store and the outbox. A
    // failed ASSERT here ends SetUp and fails the test before its body runs.
    TempDirTest::SetUp();
    auto opened = storage::Store::open(GetParam().make_url(dir_, "store"));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store_ = std::move(*opened);
    auto outbox = mail::open_maildir(dir_ / "outbox");
    ASSERT_TRUE(outbox.ok()) << outbox.error().text;
    outbox_ = std::move(*outbox);
    config_.base_url = kBase;
    config_.mail_from = "Key server <keys@keys.example>";
    // A plain pointer: outbox_ keeps ownership and must live as long as requests are handled.
    config_.transport = outbox_.get();
    // The lambda reads now_ at each call, so a test moves time for routes already built by
    // assigning to now_, with no rebuild.
    config_.now = [this] { return now_; };
    // Built last, once the store is open and config_ is filled in.
    routes_ = std::make_unique<server::Routes>(*store_, config_);
  }

  // The one way into the routes for all the helpers. A request that names no client gets the same
  // default address, so all requests of a test count as one client for a per-client limit.
  Response handle(Request request) {
    if (request.client.empty()) request.client = "192.0.2.1";
    return routes_->handle(request);
  }

  Response get(const std::string& target) {
    Request request;
    request.method = "GET";
    request.target = target;
    return handle(request);
  }

  // Sends no Origin and no fetch header, unlike the form helpers. `type` is open so that a test
  // can send a body under the wrong content type or under none.
  Response post_json(const std::string& target, const std::string& body,
                     const std::string& type = "application/json") {
    Request request;
    request.method = "POST";
    request.target = target;
    request.content_type = type;
    request.body = body;
    return handle(request);
  }

  // post_form posts `fields` urlencoded, as a page's form does, from this
  // site unless `origin` or `fetch_site` say otherwise.
  Response post_form(const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::string& origin = kBase, const std::string& fetch_site = "") {
    Request request;
    request.method = "POST";
    request.target = target;
    request.content_type = "application/x-www-form-urlencoded";
    for (const auto& [name, value] : fields) {
      // The separator is added only once the body holds something, so two fields give
      // name=value&name=value with no leading "&". Only values are encoded; names must be plain
      // words.
      request.body += (request.body.empty() ? "" : "&") + name + "=" + form_encoded(value);
    }
    // An empty string here stands for a request without the header, which the cross-site tests
    // rely on.
    request.origin = origin;
    request.sec_fetch_site = fetch_site;
    return handle(request);
  }

  // upload_file posts the home page's form with `file` chosen, as a browser
  // sends it.
  Response upload_file(const std::string& file, const std::string& origin = kBase,
                       const std::string& fetch_site = "") {
    Request request;
    request.method = "POST";
    request.target = "/upload";
    request.content_type = "multipart/form-data; boundary=----b0undary";
    // Each delimiter in the body is two dashes and then the boundary, so "----b0undary" from the
    // header appears as "------b0undary", and the last one ends in two more dashes. The keytext
    // part is empty, as when the text box is left blank. The pieces are joined as std::string, so
    // a binary key keeps its zero octets.
    request.body =
        "------b0undary\r\nContent-Disposition: form-data; name=\"keytext\"\r\n\r\n\r\n"
        "------b0undary\r\nContent-Disposition: form-data; name=\"keyfile\"; filename=\"k.asc\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        file + "\r\n------b0undary--\r\n";
    request.origin = origin;
    request.sec_fetch_site = fetch_site;
    return handle(request);
  }

  // Stores the key and gives the upload token, which request_verify needs. A refused upload is
  // reported by the EXPECT, then again by field(), and the caller gets an empty token.
  std::string upload_json(const std::string& armored) {
    const Response r = post_json("/vks/v1/upload", "{\"keytext\":" + json_text(armored) + "}");
    EXPECT_EQ(r.status, 200u) << r.body;
    return field(r.body, "token");
  }

  // field gives the string field `name` of an answer's JSON.
  static std::string field(const std::string& json, const std::string& name) {
    std::smatch m;
    // Takes the first match and reads up to the next quote without undoing escapes, so it suits
    // plain values such as tokens and fingerprints. The name goes into the pattern as it is and
    // must hold no regex characters.
    if (!std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) {
      ADD_FAILURE() << "no " << name << " in " << json;
      // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
      // an empty string handed back; the test goes on and is still marked failed.
      return {};
    }
    return m[1].str();
  }

  // Asks for messages to the addresses through the JSON API. Two addresses give
  // "addresses":["a","b"], and an empty vector gives [], which is still valid JSON.
  Response request_verify(const std::string& token, const std::vector<std::string>& addresses) {
    std::string list;
    for (const std::string& a : addresses) list += (list.empty() ? "" : ",") + json_text(a);
    return post_json("/vks/v1/request-verify",
                     "{\"token\":" + json_text(token) + ",\"addresses\":[" + list + "]}");
  }

  // messages are the messages in the outbox's new/ that were not there at
  // the last call, in the order written.
  std::vector<std::string> messages() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "outbox" / "new")) {
      // Files stay in new/ after they are read, so seen_ is what separates new messages from old
      // ones.
      if (!seen_.count(entry.path().filename().string())) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
    });
    std::vector<std::string> out;
    for (const auto& file : files) {
      // Marking the file as seen makes each message come back once. An empty result therefore
      // means nothing was sent since the last call, and a test must take the expected messages out
      // before it checks that a later request sends none.
      seen_.insert(file.filename().string());
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      out.push_back(text.str());
    }
    return out;
  }

  // link_token gives the token of the link to `kind` ("verify", "manage")
  // in `message`.
  static std::string link_token(const std::string& message, const std::string& kind) {
    std::smatch m;
    // The newline at the end of the pattern makes the link finish its line, so the whole token is
    // captured and not just its first part. `kind` is part of the path, so a manage link never
    // passes for a verify link.
    const std::regex link(std::string(kBase) + "/" + kind + "/([0-9A-Za-z_-]+)\n");
    if (!std::regex_search(message, m, link)) {
      ADD_FAILURE() << "no " << kind << " link in\n" << message;
      return {};
    }
    return m[1].str();
  }

  // Whether a lookup by address serves a key, which is how the tests tell published from merely
  // stored. Any status but 200 counts as not found, and the address goes into the target
  // unencoded.
  bool found(const std::string& address) {
    return get("/pks/lookup?op=get&search=" + address).status == 200;
  }

  // Members are destroyed in reverse order, so routes_ goes before the configuration, the outbox
  // and the store it was built on. Keep it declared after them.
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<mail::Transport> outbox_;
  server::RouteConfig config_;
  std::unique_ptr<server::Routes> routes_;
  int64_t now_ = kStart;
  // File names of the messages that messages() has already returned.
  std::set<std::string> seen_;
};

TEST_P(FlowTest, TheJsonApiUploadsAsksAndTheLinkPublishes) {
  StoreKey key = StoreKey::make(4, 1);
  const std::string armored =
      key.block({"Dana <dana@example.org>", "Dana at work <Dana@Work.example>", "Dana"}).armored();
  const Response up = post_json("/vks/v1/upload", "{\"keytext\":" + json_text(armored) + "}");
  ASSERT_EQ(up.status, 200u) << up.body;
  EXPECT_EQ(up.content_type, "application/json");
  EXPECT_EQ(field(up.body, "key_fpr"), key.fingerprint());
  // The third user ID has no address, so the status lists two entries for three user IDs. Each
  // address keeps the spelling of its user ID, capitals included.
  EXPECT_NE(up.body.find("\"status\":{\"dana@example.org\":\"unpublished\","
                         "\"Dana@Work.example\":\"unpublished\"}"),
            std::string::npos)
      << up.body;
  const std::string token = field(up.body, "token");
  // The upload sent nothing, and a token is no verification.
  EXPECT_TRUE(messages().empty());

  // Only one of the two addresses is asked for. The answer still lists both, and the other must
  // stay "unpublished" and get no message.
  const Response asked = request_verify(token, {"dana@example.org"});
  ASSERT_EQ(asked.status, 200u) << asked.body;
  EXPECT_NE(asked.body.find("\"dana@example.org\":\"pending\""), std::string::npos) << asked.body;
  EXPECT_NE(asked.body.find("\"Dana@Work.example\":\"unpublished\""), std::string::npos);
  const std::vector<std::string> sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\nTo: Dana <dana@example.org>\n"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("From: Key server <keys@keys.example>\n"), std::string::npos);
  const std::string verify = link_token(sent[0], "verify");
  // The token is in the message only, never in an answer, and the upload
  // token is not shown again.
  EXPECT_EQ(asked.body.find(verify), std::string::npos);
  EXPECT_EQ(asked.body.find(token), std::string::npos);
  EXPECT_EQ(asked.body.find("\"token\""), std::string::npos);

  // Opening the link publishes nothing; its post does, once.
  const Response page = get("/verify/" + verify);
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("dana@example.org"), std::string::npos);
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");
  EXPECT_FALSE(found("dana@example.org"));
  // The form has no fields: the token in the path is all that the post needs.
  const Response done = post_form("/verify/" + verify, {});
  EXPECT_EQ(done.status, 200u) << done.body;
  EXPECT_NE(done.body.find("Address published"), std::string::npos);
  EXPECT_TRUE(found("dana@example.org"));
  // Verifying one address must not publish the other one on the same key.
  EXPECT_FALSE(found("dana@work.example"));
  const Response lookup = get("/vks/v1/by-email/dana%40example.org");
  ASSERT_EQ(lookup.status, 200u);

  // A replayed link: 404, and nothing changes.
  EXPECT_EQ(post_form("/verify/" + verify, {}).status, 404u);
  EXPECT_EQ(get("/verify/" + verify).status, 404u);
  // A second upload of the same key must keep what was verified: the status now says "published".
  const Response again = post_json("/vks/v1/upload", "{\"keytext\":" + json_text(armored) + "}");
  EXPECT_NE(again.body.find("\"dana@example.org\":\"published\""), std::string::npos) << again.body;
}

TEST_P(FlowTest, AnAddressVerifiedForASecondKeyMovesToIt) {
  // The key stored first is verified last: it is the one found.
  StoreKey first = StoreKey::make(4, 0), second = StoreKey::make(4, 0);
  const std::string first_token = upload_json(first.block({"Ola <ola@example.org>"}).armored());
  const std::string second_token = upload_json(second.block({"Ola <ola@example.org>"}).armored());
  for (const auto& [key, token] :
       {std::pair{&second, second_token}, std::pair{&first, first_token}}) {
    SCOPED_TRACE(key == &first ? "first" : "second");
    // Both keys ask for a message to the same address, so without this step the second round would
    // run into the address's interval and get a 429.
    now_ += config_.mail_policy.interval;
    ASSERT_EQ(request_verify(token, {"ola@example.org"}).status, 200u);
    ASSERT_EQ(post_form("/verify/" + link_token(messages().at(0), "verify"), {}).status, 200u);
    // In the first round the other key is stored but was never verified; in the second it was
    // published a moment ago and must have lost the address. The same checks cover both.
    const std::string other = (key == &first ? second : first).fingerprint();
    const Response listed = get("/pks/lookup?op=index&options=mr&search=ola@example.org");
    EXPECT_NE(listed.body.find("pub:" + key->fingerprint()), std::string::npos) << listed.body;
    EXPECT_EQ(listed.body.find("pub:" + other), std::string::npos) << listed.body;
    const Response searched = get("/search?q=ola%40example.org");
    EXPECT_NE(searched.body.find(key->fingerprint()), std::string::npos);
    EXPECT_EQ(searched.body.find(other), std::string::npos);
  }
  // The second key keeps no published user ID.
  const Response old = get("/pks/lookup?op=index&options=mr&search=0x" + second.fingerprint());
  EXPECT_EQ(old.body.find("uid:"), std::string::npos) << old.body;
}

TEST_P(FlowTest, TheJsonApiRefusesWhatItCannotTake) {
  StoreKey key = StoreKey::make(4, 0);
  const std::string token = upload_json(key.block({"Eve <eve@example.org>"}).armored());
  ASSERT_FALSE(token.empty());
  std::string forged = token;
  // Swaps the last character for one that is sure to differ: '0' becomes '1' and anything else
  // becomes '0'. The rest of the token stays valid.
  forged.back() = forged.back() == '0' ? '1' : '0';
  // Names the real key and expires 60 seconds from now, so the secret it was made with is the only
  // thing wrong with it.
  const std::string other_key = server::make_upload_token(
      openpgp::as_bytes("not the store's secret, 32 octets"), key.fingerprint(), kStart + 60);
  struct Case {
    std::string what, target, body, type;
    unsigned status;
    std::string text;
  };
  // `text` must appear in the answer's body. For the two 415 rows it is the content type the API
  // wants; for the others it is part of the error message. The two-key body holds two good keys,
  // so it is refused for their number alone.
  const std::vector<Case> cases = {
      {"a form", "/vks/v1/upload", "keytext=x", "application/x-www-form-urlencoded", 415,
       "application/json"},
      {"no type", "/vks/v1/request-verify", "{}", "", 415, "application/json"},
      {"not JSON", "/vks/v1/upload", "keytext", "application/json", 400, "does not read"},
      {"a number", "/vks/v1/upload", "{\"keytext\":1}", "application/json", 400, "does not read"},
      {"nested", "/vks/v1/request-verify", "{\"token\":{\"a\":\"b\"}}", "application/json", 400,
       "does not read"},
      {"no keytext", "/vks/v1/upload", "{\"key\":\"x\"}", "application/json", 400, "no keytext"},
      {"no key in it", "/vks/v1/upload", "{\"keytext\":\"hello\"}", "application/json", 400,
       "no armored public key block"},
      {"two keys", "/vks/v1/upload",
       "{\"keytext\":" +
           json_text(StoreKey::make(4, 0).block({"F <f@example.org>"}).armored() + "\n" +
                     StoreKey::make(4, 0).block({"G <g@example.org>"}).armored()) +
           "}",
       "application/json", 413, "one key per upload"},
      {"a forged token", "/vks/v1/request-verify",
       "{\"token\":" + json_text(forged) + ",\"addresses\":[\"eve@example.org\"]}",
       "application/json", 403, "not valid"},
      {"another secret's token", "/vks/v1/request-verify",
       "{\"token\":" + json_text(other_key) + ",\"addresses\":[\"eve@example.org\"]}",
       "application/json", 403, "not valid"},
      {"no addresses", "/vks/v1/request-verify",
       "{\"token\":" + json_text(token) + ",\"addresses\":[]}", "application/json", 400,
       "no addresses"},
      {"another key's address", "/vks/v1/request-verify",
       "{\"token\":" + json_text(token) + ",\"addresses\":[\"mallory@example.org\"]}",
       "application/json", 400, "holds no such address"},
  };
  // Whatever the reason, a refusal from the API must be JSON with an "error" member, so that
  // clients can parse it like any other answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Response r = post_json(c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_NE(r.body.find("{\"error\":"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  EXPECT_EQ(get("/vks/v1/upload").status, 405u);
  auto stats = store_->stats();
  ASSERT_TRUE(stats.ok());
  // The count is one because upload_json stored a key at the top; a refused upload must not store
  // part of what it held.
  EXPECT_EQ(stats->keys, 1u);  // neither of the two keys
  EXPECT_TRUE(messages().empty());

  // An upload token works for an hour.
  now_ += server::kUploadTokenLifetime;
  // The token was made at kStart and now_ is exactly one lifetime later, so this tests the
  // boundary: at that second the token is already refused.
  const Response expired = request_verify(token, {"eve@example.org"});
  EXPECT_EQ(expired.status, 403u) << expired.body;
  EXPECT_TRUE(messages().empty());
}

TEST_P(FlowTest, MessagesToAnAddressAreRateLimitedAndSaySo) {
  // Small round numbers make the expected waits easy to work out, and the routes are built again
  // to run under them.
  config_.mail_policy.interval = 600;
  config_.mail_policy.per_day = 2;
  routes_ = std::make_unique<server::Routes>(*store_, config_);
  StoreKey key = StoreKey::make(4, 0);
  const std::string token = upload_json(key.block({"Finn <finn@example.org>"}).armored());
  ASSERT_EQ(request_verify(token, {"finn@example.org"}).status, 200u);
  ASSERT_EQ(messages().size(), 1u);

  now_ += 60;
  const Response soon = request_verify(token, {"finn@example.org"});
  EXPECT_EQ(soon.status, 429u) << soon.body;
  // 60 of the 600 seconds have passed, so 540 remain.
  EXPECT_EQ(header(soon, "Retry-After"), "540");
  EXPECT_NE(soon.body.find("try again in 540 s"), std::string::npos) << soon.body;
  // The page says so too, in words.
  const Response page =
      post_form("/upload/request-verify", {{"token", token}, {"address", "finn@example.org"}});
  EXPECT_EQ(page.status, 429u);
  // Still 540: the refused request just before did not start the interval again. The page rounds
  // to words, 540 / 60 = 9 minutes.
  EXPECT_EQ(header(page, "Retry-After"), "540");
  EXPECT_NE(page.body.find("try again in 9 minutes"), std::string::npos) << page.body;
  EXPECT_TRUE(messages().empty());

  // The next message after the interval, and then the day's cap.
  now_ += 540;
  // Exactly 600 seconds after the first message, so the interval is over at its last second. This
  // is the second message of the day.
  EXPECT_EQ(request_verify(token, {"finn@example.org"}).status, 200u);
  now_ += 600;
  // The interval has passed again, but two messages have gone out and per_day is 2, so the daily
  // cap alone refuses this one.
  const Response capped = request_verify(token, {"finn@example.org"});
  EXPECT_EQ(capped.status, 429u) << capped.body;
  const std::vector<std::string> second = messages();
  // Covers both requests above: one message was sent and the capped one was not.
  ASSERT_EQ(second.size(), 1u);
}

TEST_P(FlowTest, AClientAskingForManyMessagesIsHeldBack) {
  auto clock = std::make_shared<server::UploadLimiter::Clock::time_point>();
  // The clock is set once and never moved, so no allowance can come back with time during the
  // test. The limiter is a local, and config_ holds only its address, so requests must be handled
  // within this test body.
  server::UploadLimiter limiter(server::UploadLimit{2, 0, 100}, [clock] { return *clock; });
  config_.mail_limiter = &limiter;
  routes_ = std::make_unique<server::Routes>(*store_, config_);
  std::vector<std::string> addresses;
  std::vector<std::string> uids;
  // Three different addresses, so the per-address interval plays no part and only the client's
  // limit can hold a message back.
  for (int i = 0; i < 3; ++i) {
    addresses.push_back("h" + std::to_string(i) + "@example.org");
    uids.push_back("H <" + addresses.back() + ">");
  }
  const std::string token = upload_json(StoreKey::make(4, 0).block(uids).armored());
  const Response r = request_verify(token, addresses);
  // A partial success is a 200: two of the three messages went out and the third was held back.
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(messages().size(), 2u);
  // With the allowance used up and nothing else in the request to succeed, the same refusal
  // becomes a 429.
  const Response more = request_verify(token, {addresses[2]});
  EXPECT_EQ(more.status, 429u) << more.body;
  EXPECT_NE(header(more, "Retry-After"), "<absent>");
  EXPECT_TRUE(messages().empty());
}

TEST_P(FlowTest, TheWebPagesWalkFromUploadToAPublishedAddress) {
  StoreKey key = StoreKey::make(4, 1);
  const std::string file = key.block({"Gus <gus@example.org>"}).armored();
  const Response before = get("/search?q=gus%40example.org");
  // A search without a result is still a page, so it is a 200, not the 404 that a key lookup would
  // give.
  EXPECT_EQ(before.status, 200u);
  EXPECT_NE(before.body.find("No key found"), std::string::npos);
  EXPECT_EQ(header(before, "Cache-Control"), "no-store");

  const Response uploaded = upload_file(file);
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  EXPECT_NE(uploaded.body.find(key.fingerprint()), std::string::npos);
  EXPECT_NE(uploaded.body.find("unpublished"), std::string::npos);
  EXPECT_EQ(header(uploaded, "Cache-Control"), "no-store");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(uploaded.body, m, std::regex("name=\"token\" value=\"([0-9A-Fa-f.]+)\"")))
      << uploaded.body;
  // Taken from the hidden field of the upload page's form and sent back below, the way a browser
  // would carry it to the next step.
  const std::string token = m[1].str();
  EXPECT_TRUE(messages().empty());

  // As Chromium posts a form of a page that sends no Referer.
  const Response asked =
      post_form("/upload/request-verify", {{"token", token}, {"address", "gus@example.org"}},
                "null", "same-origin");
  // The Origin is "null" here, which CrossSitePostsForgedAndUsedTokensChangeNothing expects to be
  // refused on its own. It is the same-origin fetch header that lets this post through.
  ASSERT_EQ(asked.status, 200u) << asked.body;
  EXPECT_NE(asked.body.find("on its way"), std::string::npos);
  const std::vector<std::string> sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  const std::string verify = link_token(sent[0], "verify");

  const Response page = get("/verify/" + verify);
  ASSERT_EQ(page.status, 200u);
  // The page's form must post to the page's own path, since the token travels there and not in a
  // field.
  EXPECT_NE(page.body.find("action=\"/verify/" + verify + "\""), std::string::npos);
  EXPECT_FALSE(found("gus@example.org"));
  ASSERT_EQ(post_form("/verify/" + verify, {}).status, 200u);

  for (const std::string& q :
       {std::string("gus%40example.org"), key.fingerprint(), "0x" + key.key_id()}) {
    SCOPED_TRACE(q);
    // The same key is found by its address, by its fingerprint and by its key ID with 0x in front.
    const Response after = get("/search?q=" + q);
    EXPECT_EQ(after.status, 200u);
    EXPECT_NE(after.body.find("Gus &lt;gus@example.org&gt;"), std::string::npos) << after.body;
    EXPECT_NE(after.body.find(key.fingerprint()), std::string::npos);
  }
  // A name finds nothing, and the page says what a search finds.
  const Response by_name = get("/search?q=Gus");
  EXPECT_NE(by_name.body.find("No key found"), std::string::npos);
  EXPECT_NE(by_name.body.find("whole address"), std::string::npos);

  // A binary key file, and its base64 through the JSON API, read as well.
  StoreKey binary = StoreKey::make(4, 0);
  const auto octets = binary.block({"Hal <hal@example.org>"}).bytes();
  // Built from iterators, so the octets are kept whole, zeros included.
  const Response bin = upload_file(std::string(octets.begin(), octets.end()));
  EXPECT_EQ(bin.status, 200u) << bin.body;
  EXPECT_NE(bin.body.find(binary.fingerprint()), std::string::npos);
  StoreKey base64 = StoreKey::make(4, 0);
  const std::string armored = base64.block({"Ida <ida@example.org>"}).armored();
  // Cuts the base64 out of the armor. The data starts after the blank line that ends the armor
  // headers, hence + 2 for its two newlines, and stops at the newline before the checksum line,
  // which begins with "=". Line breaks inside the data stay, and json_text escapes them.
  const size_t start = armored.find("\n\n") + 2, end = armored.find("\n=");
  std::string b64 = armored.substr(start, end - start);
  const Response b = post_json("/vks/v1/upload", "{\"keytext\":" + json_text(b64) + "}");
  EXPECT_EQ(b.status, 200u) << b.body;
  EXPECT_NE(b.body.find(base64.fingerprint()), std::string::npos);
}

TEST_P(FlowTest, AUserIdOfMarkupIsShownAsText) {
  // Holds an address that can be verified followed by a tag and both kinds of quote, so the same
  // user ID can be followed from the upload page to the verify page.
  const std::string hostile = "Evil <x@example.org> <script>alert(1)</script>\"'";
  StoreKey key = StoreKey::make(4, 0);
  const Response uploaded = upload_file(key.block({hostile}).armored());
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  EXPECT_EQ(uploaded.body.find("<script>"), std::string::npos);
  // The user ID ends in these two quotes side by side. Finding them raw would mean that quotes are
  // not escaped, which matters inside attributes.
  EXPECT_EQ(uploaded.body.find("\"'"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(uploaded.body, m, std::regex("name=\"token\" value=\"([0-9A-Fa-f.]+)\"")));
  ASSERT_EQ(
      post_form("/upload/request-verify", {{"token", m[1].str()}, {"address", "x@example.org"}})
          .status,
      200u);
  const std::vector<std::string> sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  const Response page = get("/verify/" + link_token(sent[0], "verify"));
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  // Checks that the text is shown in escaped form and not dropped: < and > as well as both quotes
  // must appear as entities.
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;"), std::string::npos)
      << page.body;
}

TEST_P(FlowTest, CrossSitePostsForgedAndUsedTokensChangeNothing) {
  StoreKey key = StoreKey::make(4, 0);
  const std::string armored = key.block({"Jo <jo@example.org>"}).armored();
  const std::string token = upload_json(armored);
  // Leaves a working link waiting, so a post that got past the site check would publish the
  // address and be caught by found() after the loop.
  ASSERT_EQ(request_verify(token, {"jo@example.org"}).status, 200u);
  const std::string verify = link_token(messages().at(0), "verify");

  struct Case {
    std::string what, origin, fetch_site;
    unsigned status;
  };
  // Each row is wrong in one respect: host, scheme, port, an Origin that says nothing, or the
  // fetch header. In the last row the Origin matches, and the fetch header must still win.
  const std::vector<Case> cases = {
      {"another site's Origin", "https://evil.example", "", 403},
      {"the same host over http", "http://keys.example", "", 403},
      {"another port", "https://keys.example:8443", "", 403},
      {"an opaque origin", "null", "", 403},
      {"an opaque origin from another site", "null", "cross-site", 403},
      {"cross-site fetch", "", "cross-site", 403},
      {"same-site, another subdomain", "", "same-site", 403},
      {"a forged Origin that matches but a cross-site fetch", kBase, "cross-site", 403},
  };
  now_ += 3600;  // past the address's interval, so that only the refusal holds a message back
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The four posts cover each form that changes something: verify, upload, asking for a message,
    // and asking for a management link.
    EXPECT_EQ(post_form("/verify/" + verify, {}, c.origin, c.fetch_site).status, c.status);
    EXPECT_EQ(upload_file(armored, c.origin, c.fetch_site).status, c.status);
    EXPECT_EQ(post_form("/upload/request-verify", {{"token", token}, {"address", "jo@example.org"}},
                        c.origin, c.fetch_site)
                  .status,
              c.status);
    EXPECT_EQ(post_form("/manage", {{"address", "jo@example.org"}}, c.origin, c.fetch_site).status,
              c.status);
  }
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(found("jo@example.org"));

  // Forged and unknown verification tokens: 404, nothing changed.
  std::string forged = verify;
  // Replaces the first character with one that is sure to differ, 'a' by 'b' and anything else by
  // 'a', so the length stays right and only the value is wrong.
  forged[0] = forged[0] == 'a' ? 'b' : 'a';
  // Besides the altered token: one of zeros, one far too short, one far too long, and one that
  // decodes to a path. All must get the plain 404 of an unknown token, for the page and the post
  // alike.
  for (const std::string& t : {forged, std::string(32, '0'), std::string("x"),
                               std::string(200, 'a'), std::string("..%2F..")}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(get("/verify/" + t).status, 404u);
    EXPECT_EQ(post_form("/verify/" + t, {}).status, 404u);
  }
  EXPECT_FALSE(found("jo@example.org"));
  // The real one, from this site (Origin of the default port, or none, as
  // curl sends it), with the same-origin fetch.
  EXPECT_EQ(post_form("/verify/" + verify, {}, "https://KEYS.example:443", "same-origin").status,
            200u);
  // The refused posts did not use the link up. It also shows that the host is compared without
  // regard to case and that :443 is the same as no port under https.
  EXPECT_TRUE(found("jo@example.org"));
  // With neither header the answer is 404 and not 403: the request passed the site check and
  // failed only because the link has been used.
  EXPECT_EQ(post_form("/verify/" + verify, {}, "", "").status, 404u);
}

TEST_P(FlowTest, AVerificationLinkExpires) {
  StoreKey key = StoreKey::make(4, 0);
  const std::string token = upload_json(key.block({"Kit <kit@example.org>"}).armored());
  ASSERT_EQ(request_verify(token, {"kit@example.org"}).status, 200u);
  const std::string verify = link_token(messages().at(0), "verify");
  // Exactly one lifetime after the message was sent, the first second at which the link must be
  // dead.
  now_ += config_.mail_policy.verify_lifetime;
  EXPECT_EQ(get("/verify/" + verify).status, 404u);
  EXPECT_EQ(post_form("/verify/" + verify, {}).status, 404u);
  EXPECT_FALSE(found("kit@example.org"));
}

TEST_P(FlowTest, TheManageLinkUnpublishesAndTellsNobodyWhatIsStored) {
  StoreKey key = StoreKey::make(4, 0);
  const std::string token =
      upload_json(key.block({"Lou <lou@example.org>", "Lou <lou@work.example>"}).armored());
  ASSERT_EQ(request_verify(token, {"lou@example.org", "lou@work.example"}).status, 200u);
  // Each message carries its own link, so it does not matter in which order the two are posted.
  for (const std::string& message : messages()) {
    ASSERT_EQ(post_form("/verify/" + link_token(message, "verify"), {}).status, 200u);
  }
  ASSERT_TRUE(found("lou@example.org"));
  StoreKey stored = StoreKey::make(4, 0);
  // Uploaded but never verified: this gives the stored but unpublished case in the loop below.
  upload_json(stored.block({"Unpublished <stored@example.org>"}).armored());
  // Past the interval of the verification messages, which the management
  // messages share.
  now_ += config_.mail_policy.interval;

  EXPECT_EQ(get("/manage").status, 200u);
  // The same answer for an address published, one stored but not
  // published, and one never stored; a message only for the first.
  std::string answer;
  for (const std::string address : {"lou@example.org", "stored@example.org", "never@example.org"}) {
    SCOPED_TRACE(address);
    const Response r = post_form("/manage", {{"address", address}});
    EXPECT_EQ(r.status, 200u) << r.body;
    std::string body = r.body;
    // The page repeats the address it was given, so that is replaced by a fixed word before
    // comparing. The first answer becomes the model for the others; any other difference would
    // tell a stranger whether the address is known.
    body.replace(body.find(address), address.size(), "ADDRESS");
    if (answer.empty()) answer = body;
    EXPECT_EQ(body, answer);
  }
  EXPECT_EQ(post_form("/manage", {{"address", "Lou"}}).status, 400u);
  // A second link within the interval is refused, and says when to ask.
  const Response soon = post_form("/manage", {{"address", "lou@example.org"}});
  EXPECT_EQ(soon.status, 429u);
  // The clock has not moved since the link was sent, so the whole interval remains: 600 seconds,
  // or 10 minutes in the page's words.
  EXPECT_EQ(header(soon, "Retry-After"), "600");
  EXPECT_NE(soon.body.find("ask again in 10 minutes"), std::string::npos) << soon.body;
  const std::vector<std::string> sent = messages();
  // Of all the posts to /manage above, only the first one for the published address sent mail.
  ASSERT_EQ(sent.size(), 1u);
  // The bare address, without the user ID's name, unlike the To line of a verification message.
  EXPECT_NE(sent[0].find("To: lou@example.org\n"), std::string::npos) << sent[0];
  const std::string manage = link_token(sent[0], "manage");

  const Response page = get("/manage/" + manage);
  ASSERT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find(key.fingerprint()), std::string::npos);
  EXPECT_NE(page.body.find("lou@example.org"), std::string::npos);
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");
  // A manage token does nothing at /verify, a verification token nothing here.
  EXPECT_EQ(post_form("/verify/" + manage, {}).status, 404u);
  // A fingerprint alone does not say what to unpublish: the form needs an address with it, or
  // "all". The link is good, so this is a 400 and not a 404.
  EXPECT_EQ(post_form("/manage/" + manage, {{"fingerprint", key.fingerprint()}}).status, 400u);
  EXPECT_EQ(post_form("/manage/" + manage,
                      {{"fingerprint", key.fingerprint()}, {"address", "lou@example.org"}},
                      "https://evil.example")
                .status,
            403u);
  // None of the three refused posts above may have unpublished anything.
  EXPECT_TRUE(found("lou@example.org"));

  // Each of the key's published addresses may go, while the link's own
  // address is published; then all that are left.
  const Response one = post_form(
      "/manage/" + manage, {{"fingerprint", key.fingerprint()}, {"address", "lou@work.example"}});
  EXPECT_EQ(one.status, 200u) << one.body;
  EXPECT_NE(one.body.find("1 user ID is unpublished"), std::string::npos) << one.body;
  EXPECT_FALSE(found("lou@work.example"));
  EXPECT_TRUE(found("lou@example.org"));
  const Response all = post_form("/manage/" + manage, {{"all", "1"}});
  EXPECT_EQ(all.status, 200u) << all.body;
  EXPECT_NE(all.body.find("Nothing is published"), std::string::npos) << all.body;
  EXPECT_FALSE(found("lou@example.org"));
  // They stay unpublished when the key is uploaded again.
  upload_json(key.block({"Lou <lou@example.org>", "Lou <lou@work.example>"}).armored());
  EXPECT_FALSE(found("lou@example.org"));
  EXPECT_FALSE(found("lou@work.example"));
  // The link has not expired here. It fails because its own address is no longer published.
  EXPECT_EQ(post_form("/manage/" + manage, {{"all", "1"}}).status, 404u);
  // Past its hour the link is gone.
  now_ += config_.mail_policy.manage_lifetime;
  EXPECT_EQ(get("/manage/" + manage).status, 404u);
  EXPECT_EQ(get("/manage/" + std::string(32, 'f')).status, 404u);
}

TEST_P(FlowTest, AMessageThatCannotBeSentIsAFailure) {
  FailingTransport down;
  // `down` is a local, so it must stay in scope for each request below that uses it. The routes
  // are built again to send through it.
  config_.transport = &down;
  routes_ = std::make_unique<server::Routes>(*store_, config_);
  StoreKey key = StoreKey::make(4, 0);
  const std::string token = upload_json(key.block({"Max <max@example.org>"}).armored());
  const Response r = request_verify(token, {"max@example.org"});
  // The JSON API reports the failure and does not show the address as pending, so a client knows
  // to ask again.
  EXPECT_EQ(r.status, 503u) << r.body;
  EXPECT_NE(r.body.find("could not be sent"), std::string::npos);
  // The message that failed counted for the address's interval.
  now_ += config_.mail_policy.interval;
  const Response page =
      post_form("/upload/request-verify", {{"token", token}, {"address", "max@example.org"}});
  EXPECT_EQ(page.status, 503u);
  // The page must not claim a message that never left.
  EXPECT_EQ(page.body.find("on its way"), std::string::npos);

  // Without a transport nothing is sent and nothing is said to be.
  config_.transport = nullptr;
  routes_ = std::make_unique<server::Routes>(*store_, config_);
  // The clock has not moved since the last failed message, and the answer is still 503 and not
  // 429: a server without a transport says so before it counts intervals.
  EXPECT_EQ(request_verify(token, {"max@example.org"}).status, 503u);
  // This address was never published, so the 503 does not depend on what is stored.
  EXPECT_EQ(post_form("/manage", {{"address", "max@example.org"}}).status, 503u);
}

TEST_P(FlowTest, TheWebKeyDirectoryServesTheDomainsVerifiedUserIdsInBinary) {
  StoreKey key = StoreKey::make(4, 1);
  // One user ID for each outcome: verified in the domain asked for, verified in another domain,
  // and in the right domain but never verified.
  const std::string token = upload_json(
      key.block({"Nia <Nia@Example.org>", "Nia <nia@other.example>", "Nia <nia2@example.org>"})
          .armored());
  ASSERT_EQ(request_verify(token, {"Nia@Example.org", "nia@other.example"}).status, 200u);
  for (const std::string& message : messages()) {
    ASSERT_EQ(post_form("/verify/" + link_token(message, "verify"), {}).status, 200u);
  }
  // Hashed from the lower-case local part, while the user ID spells it "Nia". The lookups below
  // succeed only if the server ignores case too.
  const std::string hash = server::wkd_hash("nia");
  struct Case {
    std::string what, target, host;
    unsigned status;
  };
  // The advanced form names the domain in the path. The direct form leaves it to the Host header,
  // whose port must be ignored. The `l` parameter must be there and must hash to the name in the
  // path, or the answer is 404.
  const std::vector<Case> cases = {
      {"advanced", "/.well-known/openpgpkey/example.org/hu/" + hash + "?l=nia", "", 200},
      {"advanced, the domain in capitals",
       "/.well-known/openpgpkey/EXAMPLE.org/hu/" + hash + "?l=Nia", "", 200},
      {"direct", "/.well-known/openpgpkey/hu/" + hash + "?l=nia", "example.org:8080", 200},
      {"no l", "/.well-known/openpgpkey/example.org/hu/" + hash, "", 404},
      {"an l of another hash", "/.well-known/openpgpkey/example.org/hu/" + hash + "?l=nia2", "",
       404},
      {"an unverified address",
       "/.well-known/openpgpkey/example.org/hu/" + server::wkd_hash("nia2") + "?l=nia2", "", 404},
      {"another domain's", "/.well-known/openpgpkey/third.example/hu/" + hash + "?l=nia", "", 404},
      {"not a hash", "/.well-known/openpgpkey/example.org/hu/xyz?l=nia", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request request;
    request.method = "GET";
    request.target = c.target;
    request.host = c.host;
    const Response r = handle(request);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) continue;
    EXPECT_EQ(r.content_type, "application/octet-stream");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    // Binary, with only the domain's verified user ID.
    ASSERT_FALSE(r.body.empty());
    // An OpenPGP packet header has its top bit set. Armored text starts with '-', which is 0x2D,
    // so this tells binary from armor.
    EXPECT_NE(static_cast<uint8_t>(r.body[0]) & 0x80, 0);
    // One of the three user IDs is left. The address at other.example is verified too, but must
    // not be given to someone asking about example.org.
    EXPECT_EQ(binary_uids(r.body), std::vector<std::string>{"Nia <Nia@Example.org>"});
  }
  for (const auto& [target, host] : std::vector<std::pair<std::string, std::string>>{
           {"/.well-known/openpgpkey/example.org/policy", ""},
           {"/.well-known/openpgpkey/policy", "openpgpkey.example.org"}}) {
    Request request;
    request.method = "GET";
    request.target = target;
    request.host = host;
    const Response r = handle(request);
    // An empty policy file is enough: its presence shows that the domain has a directory. Both the
    // path form and the Host form must serve it.
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_P(FlowTest, ThePagesAndTheirMethods) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string text;
  };
  // The last three rows use paths that exist under a method they do not take. "abc" is no real
  // token, yet PUT gets 405 and not 404, so the method is judged before the token.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "Upload your key"},
      {"GET", "/about", 200, "no search by name"},
      {"GET", "/assets/style.css", 200, "font"},
      {"GET", "/manage", 200, "Send the link"},
      {"POST", "/", 405, "Method not allowed"},
      {"GET", "/upload", 405, "Method not allowed"},
      {"PUT", "/verify/abc", 405, "Method not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request request;
    request.method = c.method;
    request.target = c.target;
    const Response r = handle(request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  const Response home = get("/");
  // The home page holds nothing personal and may be cached for five minutes, unlike the search,
  // upload, verify and manage pages, which are no-store.
  EXPECT_EQ(header(home, "Cache-Control"), "public, max-age=300");
  // With this default the browser loads nothing that another directive does not allow by name. If
  // the header is missing, the search runs over "<absent>" and the check fails.
  EXPECT_NE(header(home, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
}

// Runs each TEST_P once per entry in kBackends. The name function ends the test names in "sqlite"
// or "postgres" instead of a number, so a failure shows its backend. gtest requires these names to
// be unique.
INSTANTIATE_TEST_SUITE_P(Backends, FlowTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

}  // namespace
