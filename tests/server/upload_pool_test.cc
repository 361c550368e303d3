// The server's upload threads, in process, over a handler that holds a
// POST until the test lets it go: a held upload does not hold up a lookup
// on the same worker, the queue of waiting uploads is bounded (503 past
// it), and a stop answers the uploads that wait before run returns. Raw
// sockets on a free loopback port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/service/server/server.h"
#include "tests/server/wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::Request;
using server::Response;
using wire_test::connect_to;
using wire_test::read_reply;
using wire_test::send_text;

// Gate holds every POST until opened, and counts those that came to it.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // wait_entered waits, a few seconds at most, for `n` POSTs to be held.
  bool wait_entered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// Held is a server of one lookup worker and one upload thread whose
// handler answers "worker N: METHOD TARGET", a POST once the gate opens.
class Held {
 public:
  explicit Held(size_t queue, std::chrono::milliseconds drain = 5s) {
    server::ServerConfig config;
    config.listen = {"127.0.0.1:0"};
    config.threads = 1;
    config.upload_threads = 1;
    config.upload_queue = queue;
    config.drain_timeout = drain;
    config.log_requests = false;
    auto opened = server::Server::open(config, [this](unsigned worker) {
      return openpgp::Result<server::Handler>(server::Handler([this, worker](const Request& r) {
        if (r.method == "POST") gate_.pass();
        Response response;
        response.body = "worker " + std::to_string(worker) + ": " + r.method + " " + r.target;
        return response;
      }));
    });
    if (!opened) {
      ADD_FAILURE() << opened.error().text;
      return;
    }
    server_ = std::move(*opened);
    port_ = wire_test::port_of("listening on " + server_->endpoints().front());
    thread_ = std::thread([this] {
      server_->run();
      returned_.store(true);
    });
  }
  ~Held() {
    gate_.open();
    stop();
    for (int fd : fds_) ::close(fd);
  }

  // send opens a connection and sends `method` `target` on it.
  int send(const std::string& method, const std::string& target) {
    const int fd = connect_to(port_);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    EXPECT_TRUE(send_text(fd, method + " " + target +
                                  " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    return fd;
  }
  // settle waits until the lookup worker has taken what was sent before:
  // a lookup sent after it is answered, and a little longer.
  void settle() {
    std::this_thread::sleep_for(50ms);
    const int fd = send("GET", "/settle");
    EXPECT_TRUE(read_reply(fd, 3s));
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  Gate& gate() { return gate_; }
  bool returned() const { return returned_.load(); }

 private:
  Gate gate_;
  std::unique_ptr<server::Server> server_;
  unsigned port_ = 0;
  std::atomic<bool> returned_{false};
  std::thread thread_;
  std::vector<int> fds_;
};

TEST(UploadPool, AHeldUploadDoesNotHoldUpALookupOnItsWorker) {
  Held held(4);
  const int upload = held.send("POST", "/pks/add");
  ASSERT_TRUE(held.gate().wait_entered(1));
  // The one lookup worker answers while the upload is still held: the
  // upload runs on the upload thread (worker 1), the lookup on worker 0.
  for (int i = 0; i < 3; ++i) {
    const int lookup = held.send("GET", "/pks/lookup");
    std::optional<wire_test::Reply> reply = read_reply(lookup, 3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "worker 0: GET /pks/lookup");
  }
  EXPECT_TRUE(wire_test::silent_for(upload, 50ms));
  held.gate().open();
  std::optional<wire_test::Reply> answered = read_reply(upload, 3s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200u);
  EXPECT_EQ(answered->body, "worker 1: POST /pks/add");
}

TEST(UploadPool, UploadsPastTheQueueGet503WithRetryAfter) {
  Held held(2);
  const int in_hand = held.send("POST", "/pks/add?1");
  ASSERT_TRUE(held.gate().wait_entered(1));
  const int queued_a = held.send("POST", "/pks/add?2");
  held.settle();
  const int queued_b = held.send("POST", "/pks/add?3");
  held.settle();
  // Both wait in the queue, so the next is past it; the busy answer comes
  // at once, the upload thread still held.
  const int over = held.send("POST", "/pks/add?4");
  std::optional<wire_test::Reply> busy = read_reply(over, 3s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503u);
  EXPECT_EQ(wire_test::header(*busy, "retry-after"), "5");
  EXPECT_NE(busy->body.find("too many uploads waiting"), std::string::npos) << busy->body;
  EXPECT_EQ(held.gate().entered(), 1);
  held.gate().open();
  int n = 1;
  for (const int fd : {in_hand, queued_a, queued_b}) {
    std::optional<wire_test::Reply> reply = read_reply(fd, 3s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "worker 1: POST /pks/add?" + std::to_string(n++));
  }
}

TEST(UploadPool, StopAnswersTheUploadsThatWaitBeforeRunReturns) {
  Held held(4);
  const int in_hand = held.send("POST", "/pks/add?1");
  ASSERT_TRUE(held.gate().wait_entered(1));
  const int queued = held.send("POST", "/pks/add?2");
  held.settle();
  std::thread stopper([&] { held.stop(); });
  // The server is stopping, with nothing for the worker to do but wait
  // for the uploads: run has not returned.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(held.returned());
  held.gate().open();
  for (const auto& [fd, target] : {std::pair{in_hand, "/pks/add?1"}, {queued, "/pks/add?2"}}) {
    std::optional<wire_test::Reply> reply = read_reply(fd, 3s);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->body, std::string("worker 1: POST ") + target);
    EXPECT_TRUE(wire_test::closed_within(fd, 2s));  // stopping: not kept alive
  }
  stopper.join();
  EXPECT_TRUE(held.returned());
}

// Past the drain timeout an upload not yet begun is dropped unanswered (its
// connection closed), and the one in hand is let finish before run returns.
TEST(UploadPool, AnUploadNotBegunByTheDrainTimeoutIsDroppedUnanswered) {
  Held held(4, 300ms);
  held.send("POST", "/pks/add?1");
  ASSERT_TRUE(held.gate().wait_entered(1));
  const int queued = held.send("POST", "/pks/add?2");
  held.settle();
  std::thread stopper([&] { held.stop(); });
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(held.returned());  // the upload in hand holds it
  held.gate().open();
  stopper.join();
  EXPECT_TRUE(held.returned());
  EXPECT_FALSE(read_reply(queued, 2s));
  EXPECT_EQ(held.gate().entered(), 1);
}

}  // namespace
