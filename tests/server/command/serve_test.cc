// keystore serve as the built program, on both backends: it listens on a
// free loopback port that it names on standard error, answers on the wire,
// logs a line per request without the search term, and on SIGTERM answers
// the request in flight before it exits with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/keystore/command/store_urls.h"
#include "tests/server/command/serving.h"
#include "tests/server/wire.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using command_test::Backend;
using serve_test::Serving;

// Joins a temporary directory with a backend as parameter. Each TEST_P here runs once per entry of
// serve_test::backends() and makes its store URL from the two.
class Serve : public test_support::TempDirTest,
              public ::testing::WithParamInterface<Backend> {
 protected:
  Serve() : TempDirTest("serve") {}
};

TEST_P(Serve, AnswersLogsAndStopsAfterTheRequestInFlight) {
  const std::string store = GetParam().make_url(dir_, "keys");
  // Port 0 lets the kernel pick a free port, so servers of tests that run at the same time do not
  // collide. The number is then known from the log line alone.
  Serving serving({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "2"});
  ASSERT_TRUE(serving.wait_for("listening on 127.0.0.1:")) << serving.err();
  // The first wait can return when the pipe has brought the prefix but not yet the digits after
  // it, so the end of the line is awaited too before the port is parsed.
  ASSERT_TRUE(serving.wait_for("\n")) << serving.err();
  const unsigned port = wire_test::port_of(serving.err());
  ASSERT_NE(port, 0u) << serving.err();

  // gpg's kind of request: HTTP/1.0, answered as 1.0 with a length, closed.
  const int gpg = wire_test::connect_to(port);
  ASSERT_GE(gpg, 0);
  ASSERT_TRUE(wire_test::send_text(
      gpg, "GET /pks/lookup?op=get&options=mr&search=alice@example.org HTTP/1.0\r\n"
           "Host: localhost\r\n\r\n"));
  std::optional<wire_test::Reply> reply = wire_test::read_reply(gpg, 10s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->status_line.starts_with("HTTP/1.0 ")) << reply->status_line;
  EXPECT_EQ(reply->content_length, reply->body.size());
  EXPECT_TRUE(wire_test::closed_within(gpg, 5s));
  ::close(gpg);
  // One line for it, without the address searched for.
  ASSERT_TRUE(serving.wait_for(" 127.0.0.1 GET /pks/lookup?op=get " +
                               std::to_string(reply->status) + " "))
      << serving.err();

  // A request begun before SIGTERM and finished after it is answered.
  const int late = wire_test::connect_to(port);
  ASSERT_GE(late, 0);
  // The blank line that ends the headers is held back, so the server has a request it cannot
  // answer yet.
  ASSERT_TRUE(wire_test::send_text(late, "GET /vks/v1/by-email/bob@example.org HTTP/1.1\r\n"));
  // Leaves the server time to accept the connection and read the first part, so that SIGTERM meets
  // a request in flight and not a connection still waiting to be accepted.
  std::this_thread::sleep_for(200ms);
  const Clock::time_point stopped = Clock::now();
  // stop blocks until the process has exited, so the rest of the request has to come from another
  // thread. The 300 ms put it after the signal, which is sent as soon as stop is called.
  std::thread finish([late] {
    std::this_thread::sleep_for(300ms);
    (void)wire_test::send_text(late, "Host: x\r\n\r\n");
  });
  const int status = serving.stop(SIGTERM);
  // Joined before the next ASSERT, which may return from the test: destroying a std::thread that
  // is still joinable ends the whole test program.
  finish.join();
  EXPECT_EQ(status, 0) << serving.err();
  // Tighter than the 10 s stop allows by default: once the late request is answered, the server
  // has to go without waiting out a long timeout.
  EXPECT_LT(Clock::now() - stopped, 6s);
  // The process is already gone here. The reply is read from what the kernel still holds for this
  // socket, which works because it was sent before the exit.
  std::optional<wire_test::Reply> last = wire_test::read_reply(late, 2s);
  ASSERT_TRUE(last) << serving.err();
  EXPECT_EQ(last->content_length, last->body.size());
  ::close(late);
  EXPECT_NE(serving.err().find(" GET /vks/v1/by-email/* "), std::string::npos) << serving.err();
  // Both addresses asked for, alice's in a query and bob's in a path, end in example.org, so one
  // search covers the two.
  EXPECT_EQ(serving.err().find("example.org"), std::string::npos) << serving.err();
  EXPECT_NE(serving.err().find("stopped by SIGTERM"), std::string::npos) << serving.err();
}

TEST_P(Serve, LogsJsonLines) {
  const std::string store = GetParam().make_url(dir_, "keys");
  Serving serving({"--store", store, "--log-format", "json", "serve", "--listen", "127.0.0.1:0",
                   "--threads", "1"});
  ASSERT_TRUE(serving.wait_for("listening on 127.0.0.1:")) << serving.err();
  // A JSON record ends in a brace, so this waits for the end of the record and with it for all
  // digits of the port.
  ASSERT_TRUE(serving.wait_for("}\n")) << serving.err();
  const unsigned port = wire_test::port_of(serving.err());
  const int fd = wire_test::connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wire_test::send_text(fd, "GET /pks/lookup?op=index&search=carol HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(wire_test::read_reply(fd, 10s));
  ::close(fd);
  ASSERT_TRUE(serving.wait_for("GET /pks/lookup?op=index ")) << serving.err();
  // SIGINT has to end the server with status 0 just as SIGTERM does in the test above.
  EXPECT_EQ(serving.stop(SIGINT), 0) << serving.err();
  const std::string& err = serving.err();
  // Searches backwards from the request's text to the nearest start of a record, which skips the
  // records logged before it. wait_for has made sure that the text is there; without it the inner
  // find would give npos and the last record would be taken.
  const size_t line_start = err.rfind("{\"time\":\"", err.find("GET /pks/lookup?op=index "));
  ASSERT_NE(line_start, std::string::npos) << err;
  const std::string line = err.substr(line_start, err.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("\"program\":\"keystore\""), std::string::npos) << line;
  // The message starts with the client's address, since the time has a field of its own in this
  // format.
  EXPECT_NE(line.find("\"message\":\"127.0.0.1 GET /pks/lookup?op=index "), std::string::npos)
      << line;
  EXPECT_EQ(err.find("carol"), std::string::npos) << err;
}

// No case names a store, so the backend makes no difference and a plain TEST is enough.
TEST(ServeOptions, RefusesBadValuesAndMisplacedOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"serve", "--listen", "localhost"}, "--listen needs ADDR:PORT or [IPV6]:PORT"},
      {{"serve", "--threads", "0"}, "--threads needs a number from 1 to 1024"},
      {{"serve", "--max-connections", "x"}, "--max-connections needs a number"},
      {{"serve", "--max-body", "10"}, "--max-body needs a size from 1K to 1G"},
      {{"serve", "--request-timeout", "0s"}, "--request-timeout needs a duration"},
      {{"serve", "extra"}, "serve takes no argument"},
      {{"stats", "--threads", "2"}, "--threads is for serve, not stats"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its second argument. The case of "extra" has just two arguments,
    // so nothing past args[1] may be read here.
    SCOPED_TRACE(c.args[1]);
    test_support::ProcessResult result = test_support::run_program(KEYSTORE_PATH, c.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

TEST_P(Serve, AnAddressInUseEndsWithStatus2) {
  const std::string store = GetParam().make_url(dir_, "keys");
  Serving first({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "1"});
  ASSERT_TRUE(first.wait_for("listening on 127.0.0.1:")) << first.err();
  ASSERT_TRUE(first.wait_for("\n"));
  const unsigned port = wire_test::port_of(first.err());
  test_support::ProcessOptions options;
  options.args = {"--store", store, "serve", "--listen",
                  "127.0.0.1:" + std::to_string(port)};
  // A second server that did get the port would run on until killed, so the deadline turns that
  // into a failure instead of a hang.
  options.deadline = 20s;
  test_support::ProcessResult second = test_support::run_program_with(KEYSTORE_PATH, options);
  EXPECT_EQ(second.exit_status, 2);
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << second.err;
  // The failed start on the same store and port must leave the first server able to stop normally.
  EXPECT_EQ(first.stop(SIGTERM), 0) << first.err();
}

// upload_request is a /pks/add of `keytext` as gpg sends it, with `headers`.
std::string upload_request(const std::string& keytext, const std::string& headers) {
  // Encoded before the headers are put together, because Content-Length counts the encoded bytes.
  // The armor's "+" would be read as a space if it were sent as it is.
  const std::string body = "keytext=" + wire_test::form_encoded(keytext);
  // `headers` goes in between two header lines as it stands, so it must be empty or whole lines
  // that each end in CRLF.
  return "POST /pks/add HTTP/1.0\r\nHost: localhost\r\n" + headers +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_P(Serve, LimitsUploadsPerClientAsATrustedProxyNamesIt) {
  const std::string store = GetParam().make_url(dir_, "keys");
  Serving serving({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "2",
                   "--upload-keys", "2", "--trusted-proxy", "127.0.0.1",
                   "--base-url", "https://keys.example"});
  ASSERT_TRUE(serving.wait_for("listening on 127.0.0.1:")) << serving.err();
  ASSERT_TRUE(serving.wait_for("\n")) << serving.err();
  const unsigned port = wire_test::port_of(serving.err());
  ASSERT_NE(port, 0u) << serving.err();
  std::ifstream in(std::string(TEST_DATA_DIR) + "/builtin/key.asc");
  const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened gives an empty string without an error, and the uploads would
  // then fail for the wrong reason.
  ASSERT_FALSE(key.empty());

  // Checks with EXPECT, since ASSERT returns without a value and so does not compile in a lambda
  // that returns one. The caller asserts that there is a reply.
  auto post = [&](const std::string& forwarded_for) {
    const int fd = wire_test::connect_to(port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(wire_test::send_text(
        fd, upload_request(key, "X-Forwarded-For: " + forwarded_for + "\r\n")));
    std::optional<wire_test::Reply> reply = wire_test::read_reply(fd, 10s);
    ::close(fd);
    return reply;
  };
  // The same key is sent each time, so the limit counts uploads and not distinct keys: the first
  // two use up the budget of 2, and the third gets 429.
  for (int i = 0; i < 2; ++i) {
    std::optional<wire_test::Reply> ok = post("192.0.2.1");
    ASSERT_TRUE(ok) << serving.err();
    EXPECT_EQ(ok->status, 200u) << ok->body;
    EXPECT_NE(ok->body.find("published on https://keys.example once"), std::string::npos)
        << ok->body;
  }
  std::optional<wire_test::Reply> over = post("192.0.2.1");
  ASSERT_TRUE(over) << serving.err();
  EXPECT_EQ(over->status, 429u) << over->body;
  EXPECT_EQ(over->content_length, over->body.size());
  const std::string retry = wire_test::header(*over, "retry-after");
  // The budget is per minute, so the wait lies between 1 and 60 seconds. The test for empty comes
  // first because std::stoi throws on an empty string.
  EXPECT_TRUE(!retry.empty() && std::stoi(retry) >= 1 && std::stoi(retry) <= 60) << retry;
  // Another client behind the same proxy has a budget of its own.
  std::optional<wire_test::Reply> other = post("198.51.100.7");
  ASSERT_TRUE(other) << serving.err();
  EXPECT_EQ(other->status, 200u) << other->body;
  // The log names the client that was forwarded, not the proxy's 127.0.0.1.
  ASSERT_TRUE(serving.wait_for(" 198.51.100.7 POST /pks/add 200 ")) << serving.err();
  EXPECT_NE(serving.err().find(" 192.0.2.1 POST /pks/add 429 "), std::string::npos)
      << serving.err();
  EXPECT_EQ(serving.stop(SIGTERM), 0) << serving.err();
}

TEST_P(Serve, RaisesItsOpenFileLimitOrSaysItIsTooLow) {
  const std::string store = GetParam().make_url(dir_, "keys");
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The first half needs room for 1500 connections under the hard limit. The second asks for
  // rlim_max + 1, which would wrap to 0 from RLIM_INFINITY, the largest value of the type.
  if (files.rlim_max == RLIM_INFINITY || files.rlim_max < 2048) {
    GTEST_SKIP() << "the hard limit of open files leaves nothing to raise to or warn of";
  }
  {
    // Started with a soft limit of 256: raised, silently.
    const rlimit kept = files;
    rlimit low = files;
    low.rlim_cur = 256;
    // Lowers the limit of the test process itself, because the server inherits it when it is
    // spawned.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Serving serving({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "1",
                     "--max-connections", "1500"});
    // The server has its own copy of the limit by now. This process needs the old one back to open
    // the 400 connections below.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &kept), 0);
    ASSERT_TRUE(serving.wait_for("listening on 127.0.0.1:")) << serving.err();
    ASSERT_TRUE(serving.wait_for("\n")) << serving.err();
    const unsigned port = wire_test::port_of(serving.err());
    ASSERT_NE(port, 0u) << serving.err();
    // Past 256 descriptors the server still accepts, and answers.
    std::vector<int> idle;
    // With the limit still at 256 these would use up the server's descriptors. A successful
    // connect proves little, as the kernel completes connections before the server accepts them;
    // hence the real request after the loop.
    for (int i = 0; i < 400; ++i) {
      idle.push_back(wire_test::connect_to(port));
      ASSERT_GE(idle.back(), 0);
    }
    const int fd = wire_test::connect_to(port);
    ASSERT_GE(fd, 0);
    // Forty hex digits have the form of a fingerprint. The store is empty, so 404 is the answer of
    // a server that works.
    ASSERT_TRUE(wire_test::send_text(fd, "GET /pks/lookup?op=get&search=0x" +
                                             std::string(40, 'A') + " HTTP/1.0\r\n\r\n"));
    std::optional<wire_test::Reply> reply = wire_test::read_reply(fd, 10s);
    ::close(fd);
    // Closed before the ASSERT below, so a missing reply does not leave 400 descriptors open for
    // the tests that follow.
    for (const int open : idle) ::close(open);
    ASSERT_TRUE(reply) << serving.err();
    EXPECT_EQ(reply->status, 404u);
    EXPECT_EQ(serving.err().find("open files"), std::string::npos) << serving.err();
    EXPECT_EQ(serving.stop(SIGTERM), 0) << serving.err();
  }
  // More connections than the hard limit allows: said at the start.
  Serving serving({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "1",
                   "--max-connections", std::to_string(files.rlim_max + 1)});
  ASSERT_TRUE(serving.wait_for("listening on 127.0.0.1:")) << serving.err();
  // Nothing more is waited for: the warning has to come in no later than the read that brings the
  // listening line. With a hard limit of 4096 the server is asked for 4097 connections and must
  // say "at most 4096 open files".
  EXPECT_NE(serving.err().find("at most " + std::to_string(files.rlim_max) + " open files"),
            std::string::npos)
      << serving.err();
  EXPECT_EQ(serving.stop(SIGTERM), 0) << serving.err();
}

// Gives each test a name that ends in its backend, such as Backends/Serve.LogsJsonLines/sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, Serve, ::testing::ValuesIn(serve_test::backends()),
                         serve_test::backend_name);

TEST(ServeOptions, RefusesBadUploadLimitsAndProxies) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The errors are the beginnings of messages, looked for anywhere in standard error. The get
  // cases carry a key ID as well, so that the misplaced option is what gets refused and not a
  // missing argument.
  const std::vector<Case> cases = {
      {{"serve", "--trusted-proxy", "proxy.example"}, "--trusted-proxy needs an IPv4 or IPv6"},
      {{"serve", "--trusted-proxy", "10.0.0.0/33"}, "--trusted-proxy needs an IPv4 or IPv6"},
      {{"serve", "--upload-keys", "-1"}, "--upload-keys needs a number of keys a minute"},
      {{"serve", "--upload-bytes", "10"}, "--upload-bytes needs a size a minute from 1K"},
      {{"get", "--upload-keys", "5", "0x0123456789ABCDEF"}, "--upload-keys is for serve, not get"},
      {{"serve", "--upload-threads", "0"}, "--upload-threads needs a number from 1 to"},
      {{"get", "--upload-threads", "2", "0x0123456789ABCDEF"}, "--upload-threads is for serve"},
  };
  for (const Case& c : cases) {
    // Each case needs three arguments or more, since args[2] is read without a check.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    test_support::ProcessResult result = test_support::run_program(KEYSTORE_PATH, c.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

}  // namespace
