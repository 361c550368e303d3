// The server on the wire, in process, over a handler that echoes what it
// was given: the bounds on each request and connection, HTTP/1.0 and 1.1,
// and the drain on stop. Raw sockets on a free loopback port.
#include "internal/service/server/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::Request;
using server::Response;
using wire_test::closed_within;
using wire_test::connect_to;
using wire_test::read_reply;
using wire_test::send_text;

// Fd closes its descriptor.
struct Fd {
  // -1 means no descriptor is held. A test that closes the descriptor by hand must put -1 back
  // here.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // Taking the descriptor and leaving -1 behind means one object closes it. Declaring this move
  // also removes the copy, and noexcept fits the growth of a std::vector<Fd>, which moves its
  // elements to new storage.
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  ~Fd() {
    // 0 is a valid descriptor, so the check is for a negative number rather than for zero.
    if (fd >= 0) ::close(fd);
  }
  operator int() const { return fd; }  // NOLINT: a descriptor where one is wanted
};

// Running is a server on 127.0.0.1:0 on its own thread, stopped and joined
// at the end of the test. "/slow" takes 300 ms to answer; every answer
// says what the handler was given.
class Running {
 public:
  // Opens the server, learns its port, then starts the thread that runs it. A failed open is
  // recorded as a test failure and leaves server_ null and port_ 0, and stop() then does nothing.
  explicit Running(server::ServerConfig config = base_config()) {
    // The factory ignores the worker's number, so every worker gets the same echo. The handlers
    // hold this, so a Running must stay where it was built while the server runs; stop() in the
    // destructor joins the thread before the members go.
    auto opened = server::Server::open(config, [this](unsigned) -> openpgp::Result<server::Handler> {
      return server::Handler([this](const Request& request) {
        if (request.target == "/slow") {
          // Set before the sleep, so a test that sees entered() knows the request is inside the
          // handler with most of the 300 ms still to run.
          entered_.store(true);
          std::this_thread::sleep_for(300ms);
        }
        Response response;
        response.body = request.method + " " + request.target + " " +
                        std::to_string(request.version) + " " + request.client + " " +
                        std::to_string(request.body.size());
        response.headers.emplace_back("X-Test", "yes");
        // The peer is told apart from the client in the body: with a trusted proxy the client
        // comes from X-Forwarded-For, while the peer stays the address of the connection.
        response.headers.emplace_back("X-Peer", request.peer);
        response.headers.emplace_back(
            "X-Seen", request.host + "|" + request.origin + "|" + request.sec_fetch_site);
        return response;
      });
    });
    if (!opened) {
      // ADD_FAILURE is used because gtest's fatal assertions return from the function and cannot
      // be used in a constructor.
      ADD_FAILURE() << opened.error().text;
      return;
    }
    server_ = std::move(*opened);
    // The configured port is 0, so the real one is known only from the bound endpoints. With
    // several listen addresses this is the port of the last one.
    port_ = wire_test::port_of("listening on " + server_->endpoints().back());
    // Started last, when server_ and port_ are set; the thread reads server_ without a lock, which
    // holds because the pointer is not changed after this.
    thread_ = std::thread([this] {
      server_->run();
      returned_.store(true);
    });
  }
  // A std::thread that is destroyed while joinable ends the process, so the join must happen here
  // even when an assertion left the test early.
  ~Running() { stop(); }

  // The defaults that tests start from. Port 0 lets tests run side by side, and both timeouts are
  // longer than the close checks of the tests, so a close seen within 2 or 3 s did not come from a
  // timer left at 5 s.
  static server::ServerConfig base_config() {
    server::ServerConfig config;
    config.listen = {"127.0.0.1:0"};
    config.threads = 2;
    config.log_requests = false;
    config.request_timeout = 5s;
    config.idle_timeout = 5s;
    return config;
  }

  unsigned port() const { return port_; }
  const std::vector<std::string>& endpoints() const { return server_->endpoints(); }
  bool entered() const { return entered_.load(); }
  bool returned() const { return returned_.load(); }
  // Returns after run() has returned, so the time it takes is the time of the drain. It may be
  // called by a test and again by the destructor: the second call finds the thread no longer
  // joinable and skips the join.
  void stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<server::Server> server_;
  unsigned port_ = 0;
  // Atomic because a server thread sets it while the test's thread polls it.
  std::atomic<bool> entered_{false};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void. The
// caller gets the Fd even when the connect failed.
Fd connected(const Running& running) {
  Fd fd(connect_to(running.port()));
  EXPECT_GE(fd.fd, 0);
  return fd;
}

// All the requests share one connection, so each answer also shows that the one before it was
// framed exactly. The request with Connection: close has to come last.
TEST(Server, AnswersWithContentLengthAndKeepsHttp11Alive) {
  Running running;
  Fd fd = connected(running);
  ASSERT_TRUE(send_text(fd, "GET /pks/lookup?op=get HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<wire_test::Reply> first = read_reply(fd, 5s);
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(first->content_length, first->body.size());
  EXPECT_EQ(first->body, "GET /pks/lookup?op=get 11 127.0.0.1 0");
  EXPECT_EQ(wire_test::header(*first, "x-test"), "yes");
  EXPECT_EQ(wire_test::header(*first, "transfer-encoding"), "");
  EXPECT_NE(wire_test::header(*first, "date"), "");
  // The same connection answers a second request, with a body.
  ASSERT_TRUE(send_text(fd, "POST /pks/add HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  std::optional<wire_test::Reply> second = read_reply(fd, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200u);
  EXPECT_EQ(second->body, "POST /pks/add 11 127.0.0.1 5");
  // Two requests sent at once are both answered, in order.
  ASSERT_TRUE(send_text(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both answers may already be waiting in the socket, so each read has to stop at the end of its
  // own answer for the next to be found.
  std::optional<wire_test::Reply> a = read_reply(fd, 5s);
  std::optional<wire_test::Reply> b = read_reply(fd, 5s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "GET /a 11 127.0.0.1 0");
  EXPECT_EQ(b->body, "GET /b 11 127.0.0.1 0");
  // Connection: close is honoured.
  ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::optional<wire_test::Reply> last = read_reply(fd, 5s);
  ASSERT_TRUE(last);
  EXPECT_EQ(wire_test::header(*last, "connection"), "close");
  EXPECT_TRUE(closed_within(fd, 2s));
}

TEST(Server, AnswersHttp10As10AndCloses) {
  Running running;
  Fd fd = connected(running);
  // gpg's request: HTTP/1.0, one request per connection.
  ASSERT_TRUE(send_text(fd, "GET /pks/lookup?op=get&options=mr&search=0xAB HTTP/1.0\r\n"
                            "Host: localhost\r\nPragma: no-cache\r\nConnection: keep-alive\r\n\r\n"));
  std::optional<wire_test::Reply> reply = read_reply(fd, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(reply->content_length, reply->body.size());
  EXPECT_EQ(reply->body, "GET /pks/lookup?op=get&options=mr&search=0xAB 10 127.0.0.1 0");
  // The client asked for keep-alive and is closed all the same. 2 s is below the 5 s idle timeout,
  // so the close follows from the version and not from the timer.
  EXPECT_TRUE(closed_within(fd, 2s));
}

TEST(Server, HeadGivesTheLengthWithoutTheBody) {
  Running running;
  Fd fd = connected(running);
  ASSERT_TRUE(send_text(fd, "HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The head flag says that no body follows. The answer still carries a Content-Length, and a
  // reader that trusted it would wait for octets that never come.
  std::optional<wire_test::Reply> reply = read_reply(fd, 5s, /*head=*/true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content_length, std::string("HEAD /x 11 127.0.0.1 0").size());
  EXPECT_EQ(reply->body, "");
  // Nothing of a body follows: the next answer starts right away.
  ASSERT_TRUE(send_text(fd, "GET /y HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<wire_test::Reply> next = read_reply(fd, 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /y 11 127.0.0.1 0");
}

TEST(Server, RefusesBadRequestsWithAShortTextAndCloses) {
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
  };
  const std::string big_header = "X-Big: " + std::string(9 * 1024, 'a') + "\r\n";
  // The two body cases are refused before a whole body has come. The first declares 9 << 20 =
  // 9,437,184 octets and sends none, so the declared length is enough. The second sends one chunk
  // of 0x2000 = 8,192 octets against a max_body of 4,096, with no closing chunk, so the count has
  // to be checked as chunks arrive.
  const std::vector<Case> cases = {
      {"garbage request line", "HELLO THERE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x.y\r\nHost: x\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"no host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"9 KiB header", "GET / HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n", 431},
      {"9 KiB request line", "GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       431},
      {"body past the limit",
       "POST /pks/add HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(9 << 20) +
           "\r\n\r\n",
       413},
      {"chunked body past the limit",
       "POST /pks/add HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("2000\r\n") + std::string(0x2000, 'k') + "\r\n",
       413},
  };
  server::ServerConfig config = Running::base_config();
  config.max_body = 4096;  // for the chunked case; 9 MiB is past the default too
  Running running(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since each refusal closes the one it came on.
    Fd fd = connected(running);
    ASSERT_TRUE(send_text(fd, c.request));
    std::optional<wire_test::Reply> reply = read_reply(fd, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_FALSE(reply->body.empty());
    EXPECT_EQ(reply->content_length, reply->body.size());
    // 3 s is below both 5 s timeouts, so the close belongs to the refusal.
    EXPECT_TRUE(closed_within(fd, 3s));
  }
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  Running running;
  Fd fd = connected(running);
  ASSERT_TRUE(send_text(fd, "POST /pks/add HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                            "Expect: 100-continue\r\n\r\n"));
  // The interim answer has no body, hence the head flag. The client holds back "abc" until it has
  // this, so a server that waited for the body first would fail the read here.
  std::optional<wire_test::Reply> go_on = read_reply(fd, 5s, /*head=*/true);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100u);
  ASSERT_TRUE(send_text(fd, "abc"));
  std::optional<wire_test::Reply> reply = read_reply(fd, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /pks/add 11 127.0.0.1 3");
}

// Each octet comes about 100 ms after the last, so the connection is never quiet for long. A timer
// restarted by each octet would let all 100 or more through in 10 s or longer; a deadline for the
// whole request cuts after about ten.
TEST(Server, CutsASlowClientAtTheRequestDeadline) {
  struct Case {
    std::string name;
    std::string before;  // sent at once: a request answered first, or a header
    std::string slowly;  // then one octet every 100 ms
  };
  const std::vector<Case> cases = {
      {"the header", "", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a')},
      {"the body", "POST /pks/add HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
       std::string(100, 'k')},
      // The deadline of a kept-alive connection's next request starts with
      // its first octet, not at the end of the last answer.
      {"the second request", "GET /first HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a')},
  };
  server::ServerConfig config = Running::base_config();
  // Well under the 5 s idle timeout left in place, so the two cannot be confused in the time
  // measured.
  config.request_timeout = 1s;
  Running running(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = connected(running);
    if (!c.before.empty()) {
      ASSERT_TRUE(send_text(fd, c.before));
    }
    if (c.before.starts_with("GET /first")) {
      ASSERT_TRUE(read_reply(fd, 5s));
      // With start taken after this pause, a deadline counted from the end of the first answer
      // would cut about 500 ms after start, below the 900 ms asked for at the end.
      std::this_thread::sleep_for(500ms);  // idle, within idle_timeout
    }
    const Clock::time_point start = Clock::now();
    bool cut = false;
    for (const char octet : c.slowly) {
      // closed_within is both the pace and the check. A send that fails counts as a cut too, as
      // the close may show first on the write.
      if (!send_text(fd, std::string(1, octet)) || wire_test::closed_within(fd, 100ms)) {
        cut = true;
        break;
      }
    }
    const auto took = Clock::now() - start;
    EXPECT_TRUE(cut);
    // The deadline is 1 s. The lower bound leaves room because in the body case the header went
    // out just before start; the upper one leaves room for a loaded machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
  }
}

TEST(Server, TakesTheClientFromATrustedProxyOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> trusted;
    std::string headers;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"no trusted proxy", {}, "X-Forwarded-For: 198.51.100.7\r\n", "127.0.0.1"},
      {"a proxy elsewhere", {"10.0.0.0/8"}, "X-Forwarded-For: 198.51.100.7\r\n", "127.0.0.1"},
      {"the peer trusted", {"127.0.0.0/8"}, "X-Forwarded-For: 198.51.100.7\r\n", "198.51.100.7"},
      {"two headers, one list", {"127.0.0.1", "10.0.0.0/8"},
       "X-Forwarded-For: 203.0.113.1, 198.51.100.7\r\nX-Forwarded-For: 10.0.0.2\r\n",
       "198.51.100.7"},
      {"no header", {"127.0.0.1"}, "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::ServerConfig config = Running::base_config();
    config.trusted_proxies = c.trusted;
    Running running(config);
    Fd fd = connected(running);
    ASSERT_TRUE(send_text(fd, "GET /who HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n"));
    std::optional<wire_test::Reply> reply = read_reply(fd, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "GET /who 11 " + c.client + " 0");
    EXPECT_EQ(wire_test::header(*reply, "x-peer"), "127.0.0.1");
  }
  server::ServerConfig wrong = Running::base_config();
  // One good entry and one host name: a single bad entry fails the whole open, and the error has
  // to name it.
  wrong.trusted_proxies = {"10.0.0.0/8", "proxy.example"};
  const auto opened = server::Server::open(wrong, [](unsigned) -> openpgp::Result<server::Handler> {
    return server::Handler([](const Request&) { return Response{}; });
  });
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text.find("proxy.example"), std::string::npos) << opened.error().text;
}

TEST(Server, ClosesAnIdleKeptAliveConnection) {
  server::ServerConfig config = Running::base_config();
  config.idle_timeout = 300ms;
  Running running(config);
  Fd fd = connected(running);
  ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(read_reply(fd, 5s));
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(closed_within(fd, 3s));
  // Less than 300 ms, because the server may start its timer a little before the client has read
  // the answer and taken start.
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(Server, IdleConnectionsDoNotBlockARequest) {
  // 1,000 connections each side of loopback, in this one process.
  constexpr size_t kIdle = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Both ends of each connection are in this process, so 1,000 connections take 2,000 descriptors;
  // the other 100 are for everything else that is open.
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2 * kIdle + 100) {
    GTEST_SKIP() << "the hard limit of open files, " << files.rlim_max
                 << ", is below the 2,100 that 1,000 connections need here";
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 2 * kIdle + 100) {
    // A process may raise its soft limit as far as the hard one. The new limit stays for the rest
    // of the process.
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 2 * kIdle + 100 : files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  Running running;
  // Declared after running, so these are closed before the server is stopped at the end of the
  // test.
  std::vector<Fd> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(connected(running));
    ASSERT_GE(idle.back().fd, 0);
  }
  // Half of them have begun a request and stopped.
  for (size_t i = 0; i < idle.size(); i += 2) ASSERT_TRUE(send_text(idle[i], "GET / HT"));
  // The server has two threads against 1,000 open connections, 500 of them with a partial request.
  // Had a thread waited on one of those, this answer would come only near the 5 s request
  // deadline, far past the 1 s allowed below.
  Fd fd = connected(running);
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(send_text(fd, "GET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<wire_test::Reply> reply = read_reply(fd, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Server, ConnectionsPastTheCapWaitToBeAccepted) {
  server::ServerConfig config = Running::base_config();
  config.max_connections = 2;
  Running running(config);
  Fd first = connected(running);
  Fd second = connected(running);
  ASSERT_TRUE(send_text(second, "GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(read_reply(second, 5s));  // both are accepted
  Fd third = connected(running);        // the kernel's listen queue takes it
  ASSERT_TRUE(send_text(third, "GET /third HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(wire_test::silent_for(third, 500ms));
  ::close(first.fd);
  // Without this the destructor would close the same number again, which by then may belong to
  // another socket of this process.
  first.fd = -1;
  // The close of first frees a place under the cap, and the request that third sent earlier is
  // still waiting in its socket, so nothing has to be sent again.
  std::optional<wire_test::Reply> reply = read_reply(third, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /third 11 127.0.0.1 0");
}

TEST(Server, StopLetsTheRequestInFlightFinish) {
  Running running;
  Fd busy = connected(running);
  Fd idle = connected(running);
  ASSERT_TRUE(send_text(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  const Clock::time_point until = Clock::now() + 5s;
  while (!running.entered() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  // Stopping before the handler has the request would test something else, so the test waits until
  // the request is known to be in flight.
  ASSERT_TRUE(running.entered());
  const Clock::time_point start = Clock::now();
  running.stop();
  // The request in flight was answered before run returned; the idle
  // connection was closed at once rather than at its deadline.
  EXPECT_LT(Clock::now() - start, 2s);
  // The answer was written before run() returned and waits in the client's socket, so it can be
  // read after the server has stopped.
  std::optional<wire_test::Reply> reply = read_reply(busy, 1s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /slow 11 127.0.0.1 0");
  EXPECT_TRUE(closed_within(busy, 1s));
  EXPECT_TRUE(closed_within(idle, 1s));
  // And nothing is accepted any more.
  EXPECT_LT(connect_to(running.port()), 0);
}

TEST(Server, StopIsBoundedByTheDrainTimeout) {
  server::ServerConfig config = Running::base_config();
  config.drain_timeout = 500ms;
  // Made far longer than the drain, so that the drain timeout is the one that can end the partial
  // request in the time measured.
  config.request_timeout = 30s;
  Running running(config);
  Fd partial = connected(running);
  ASSERT_TRUE(send_text(partial, "GET / HTTP/1.1\r\nHo"));  // never finished
  // Gives the server time to accept the connection and read the partial header; otherwise stop()
  // could find nothing to drain and return too early for the lower bound.
  std::this_thread::sleep_for(100ms);
  const Clock::time_point start = Clock::now();
  running.stop();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
}

TEST(Server, ListensOnIpv6AndRefusesBadAddresses) {
  server::ServerConfig config = Running::base_config();
  config.listen = {"[::1]:0", "127.0.0.1:0"};
  Running running(config);
  ASSERT_EQ(running.endpoints().size(), 2u);
  ASSERT_TRUE(running.endpoints()[0].starts_with("[::1]:"));
  // running.port() would give the port of the IPv4 address, which is last in the list, so the IPv6
  // one is read from the first endpoint.
  const unsigned port = wire_test::port_of("listening on " + running.endpoints()[0], "[::1]");
  Fd fd(connect_to(port, /*v6=*/true));
  ASSERT_GE(fd.fd, 0);
  ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<wire_test::Reply> reply = read_reply(fd, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET / 11 ::1 0");
  const auto handler = [](unsigned) -> openpgp::Result<server::Handler> {
    return server::Handler([](const Request&) { return Response{}; });
  };
  // In turn: a name instead of an address, IPv6 without brackets, no port, a port one past 65535,
  // no colon after the bracket, an octet over 255, and an address that running still holds, so
  // that the bind itself fails.
  for (const std::string& bad : std::vector<std::string>{"localhost:80", "::1:80", "127.0.0.1", "127.0.0.1:65536",
                                "[::1]80", "300.1.1.1:1", running.endpoints()[1]}) {
    SCOPED_TRACE(bad);
    server::ServerConfig wrong = config;
    wrong.listen = {bad};
    EXPECT_FALSE(server::Server::open(wrong, handler));
  }
}

TEST(Server, AHandlerThatCannotBeMadeStopsTheOpen) {
  server::ServerConfig config = Running::base_config();
  auto opened = server::Server::open(config, [](unsigned worker) -> openpgp::Result<server::Handler> {
    // Worker 0 gets its handler and worker 1 fails; base_config asks for two threads, so both are
    // made. One failure is enough to fail the open, and its text comes through unchanged.
    if (worker == 1) return openpgp::Error::io("no store");
    return server::Handler([](const Request&) { return Response{}; });
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "no store");
}

TEST(Server, GivesTheRoutesTheHeadersOfTheSameOriginRuleAndOfWkd) {
  Running running;
  Fd fd = connected(running);
  ASSERT_TRUE(send_text(fd,
                        "POST /verify/x HTTP/1.1\r\nHost: keys.example:8080\r\n"
                        "Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
                        "Content-Length: 0\r\n\r\n"));
  std::optional<wire_test::Reply> reply = read_reply(fd, 5s);
  ASSERT_TRUE(reply);
  // The three values reach the handler as sent: the host keeps its port, and a foreign origin is
  // passed on rather than refused here.
  EXPECT_EQ(wire_test::header(*reply, "x-seen"),
            "keys.example:8080|https://evil.example|cross-site");
}

TEST(Server, TellsItsBoundAddressesBeforeTheHandlersAreMade) {
  server::ServerConfig config = Running::base_config();
  std::vector<std::string> told;
  bool made_before = false;
  config.on_bound = [&](const std::vector<std::string>& endpoints) {
    told = endpoints;
    return true;
  };
  auto opened = server::Server::open(config, [&](unsigned) -> openpgp::Result<server::Handler> {
    // Stays true once set, so a handler made too early is noticed whichever worker it was for.
    made_before = made_before || told.empty();
    return server::Handler([](const Request&) { return Response{}; });
  });
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_FALSE(made_before);
  EXPECT_EQ(told, (*opened)->endpoints());
  // The callback gets the port the kernel chose, not the 0 that was configured.
  EXPECT_NE(told.at(0), "127.0.0.1:0");
  // A false from the callback makes the open fail. The first server is still open, but port 0
  // gives this one a port of its own, so a clash of addresses is not the cause.
  config.on_bound = [](const std::vector<std::string>&) { return false; };
  EXPECT_FALSE(server::Server::open(config, [](unsigned) -> openpgp::Result<server::Handler> {
    return server::Handler([](const Request&) { return Response{}; });
  }));
}

TEST(Server, LogTargetKeepsNoSearchTermNorToken) {
  struct Case {
    std::string target;
    std::string logged;
  };
  // What the table fixes: of a query, only the op of a lookup is kept, wherever it stands, and a
  // value such as an address becomes "*". The last part of a path that names a key, user or token
  // becomes "*", as does a part with a percent escape. A target that does not start with "/" is
  // logged as "*" whole.
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/pks/lookup?op=get&options=mr&search=0xDEADBEEFDEADBEEF", "/pks/lookup?op=get"},
      {"/pks/lookup?search=alice@example.org&op=index&fingerprint=on", "/pks/lookup?op=index"},
      {"/pks/lookup?search=alice@example.org", "/pks/lookup"},
      {"/pks/lookup?op=alice@example.org", "/pks/lookup?op=*"},
      {"/pks/add", "/pks/add"},
      {"/vks/v1/by-email/alice@example.org", "/vks/v1/by-email/*"},
      {"/vks/v1/by-fingerprint/0123456789abcdef0123456789abcdef01234567", "/vks/v1/by-fingerprint/*"},
      {"/vks/v1/by-keyid/deadbeefdeadbeef", "/vks/v1/by-keyid/*"},
      {"/verify/Zm9vYmFyYmF6", "/verify/*"},
      {"/verify/abcdefghijklmnopqrstuvwxyz", "/verify/*"},
      // The store's tokens, as the messages' links carry them.
      {"/verify/0f4b2732b3df80a64b512ba4839dfb3e", "/verify/*"},
      {"/manage/0f4b2732b3df80a64b512ba4839dfb3e", "/manage/*"},
      {"/manage", "/manage"},
      {"/upload/request-verify", "/upload/request-verify"},
      {"/.well-known/openpgpkey/example.org/hu/kei1q4tipxxu1yj79k9kfukdhfy631xe?l=alice",
       "/.well-known/openpgpkey/example.org/hu/*"},
      {"/a%40b", "/*"},
      {"*", "*"},
      {"http://example.org/pks/add", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(server::log_target(c.target), c.logged);
  }
}

}  // namespace
