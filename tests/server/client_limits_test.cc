// Who a client is and how much it may upload: the trusted proxies'
// X-Forwarded-For, address ranges, and the upload limiter on a clock the
// test moves.
#include "internal/service/server/client_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using server::TrustedProxies;
using server::UploadLimit;
using server::UploadLimiter;
using namespace std::chrono_literals;

// EXPECT does not stop the test, so a list that fails to parse is reported and an empty set comes
// back, which trusts no peer.
TrustedProxies proxies(const std::vector<std::string>& texts) {
  openpgp::Result<TrustedProxies> parsed = TrustedProxies::parse(texts);
  EXPECT_TRUE(parsed.ok()) << parsed.error().text;
  return parsed.ok() ? *parsed : TrustedProxies();
}

TEST(TrustedProxies, TakeTheClientFromXForwardedForOnlyFromATrustedPeer) {
  const TrustedProxies trusted = proxies({"127.0.0.1", "10.0.0.0/8", "2001:db8:ff::/48"});
  struct Case {
    std::string name;
    std::string peer;
    // Empty stands for a request without the header.
    std::string forwarded_for;
    // Compared as text, so it also fixes the printed form: lower case, no port or brackets, and a
    // mapped IPv6 address as plain IPv4.
    std::string client;
  };
  const std::vector<Case> cases = {
      {"no header", "127.0.0.1", "", "127.0.0.1"},
      {"blank header", "127.0.0.1", "  ", "127.0.0.1"},
      {"one entry", "127.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"the rightmost untrusted entry", "127.0.0.1", "203.0.113.9, 198.51.100.7", "198.51.100.7"},
      {"trusted hops skipped", "127.0.0.1", "198.51.100.7, 10.1.2.3,10.9.9.9", "198.51.100.7"},
      {"every entry trusted: the leftmost", "127.0.0.1", "10.1.1.1, 10.2.2.2", "10.1.1.1"},
      {"spoofed by an untrusted peer", "198.51.100.50", "10.1.1.1", "198.51.100.50"},
      {"spoofed left of the real client", "127.0.0.1", "10.0.0.1, 127.0.0.1, 198.51.100.7",
       "198.51.100.7"},
      {"garbage: the last trusted hop", "127.0.0.1", "not-an-address", "127.0.0.1"},
      {"garbage past a trusted hop", "127.0.0.1", "unknown, 10.4.4.4", "10.4.4.4"},
      {"garbage left of the client is not read", "127.0.0.1", "%%%, 198.51.100.7",
       "198.51.100.7"},
      {"an empty entry", "127.0.0.1", "198.51.100.7,", "127.0.0.1"},
      {"IPv4 with a port", "127.0.0.1", "198.51.100.7:4711", "198.51.100.7"},
      {"IPv6", "127.0.0.1", "2001:DB8::7", "2001:db8::7"},
      {"IPv6 in brackets with a port", "127.0.0.1", "[2001:db8::7]:4711", "2001:db8::7"},
      {"IPv6 with a zone", "127.0.0.1", "fe80::1%eth0", "127.0.0.1"},
      {"IPv4-mapped IPv6", "127.0.0.1", "::ffff:198.51.100.7", "198.51.100.7"},
      {"a trusted IPv6 proxy", "2001:db8:ff:1::2", "198.51.100.7", "198.51.100.7"},
      {"an IPv6 peer outside the range", "2001:db8:fe::2", "198.51.100.7", "2001:db8:fe::2"},
      {"a bad port", "127.0.0.1", "198.51.100.7:http", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trusted.client_address(c.peer, c.forwarded_for), c.client);
  }
  // Without trusted proxies the header is never read.
  EXPECT_EQ(TrustedProxies().client_address("127.0.0.1", "198.51.100.7"), "127.0.0.1");
}

TEST(TrustedProxies, RefuseWhatIsNotAnAddressOrRange) {
  for (const std::string bad : {"", "localhost", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x",
                                "::/129", "10.0.0.1:80", "[::1]", "10.0.0.0/-1", "10.0.0.0/8/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(server::parse_address_range(bad));
    // The good address beside the bad one shows that a single bad entry fails the whole list.
    EXPECT_FALSE(TrustedProxies::parse({"127.0.0.1", bad}).ok());
  }
  struct Case {
    std::string range;
    std::string address;
    bool in;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.0.1", true},     {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.128/25", "192.0.2.200", true}, {"192.0.2.128/25", "192.0.2.100", false},
      {"0.0.0.0/0", "203.0.113.1", true},      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},           {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false}, {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + " " + c.address);
    std::optional<server::AddressRange> range = server::parse_address_range(c.range);
    std::optional<server::Address> address = server::parse_address(c.address);
    // Both optionals are dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(range && address);
    EXPECT_EQ(range->contains(*address), c.in);
  }
}

// The first four groups decide for IPv6: 2001:db8:1:2 is one client whatever follows, and
// 2001:db8:1:3 is another. A mapped address shares the key of its IPv4 form, so writing it the
// other way gains no second budget.
TEST(ClientKey, IsTheIpv4AddressOrTheIpv6Slash64) {
  EXPECT_EQ(server::client_key("2001:db8:1:2::1"), server::client_key("2001:db8:1:2:ffff::9"));
  EXPECT_NE(server::client_key("2001:db8:1:2::1"), server::client_key("2001:db8:1:3::1"));
  EXPECT_NE(server::client_key("192.0.2.1"), server::client_key("192.0.2.2"));
  EXPECT_EQ(server::client_key("192.0.2.1"), server::client_key("::ffff:192.0.2.1"));
}

// FakeClock is a clock that moves only when the test says.
struct FakeClock {
  // Shared with the closures now() returns, so that a limiter holding one sees each later pass().
  std::shared_ptr<UploadLimiter::Clock::time_point> at =
      std::make_shared<UploadLimiter::Clock::time_point>();
  UploadLimiter::Now now() const {
    return [at = at] { return *at; };
  }
  // Const because it moves the time pointed to, not the pointer; the tests keep their clocks
  // const.
  void pass(std::chrono::milliseconds time) const { *at += time; }
};

// The tests below pass zero bytes to leave octets unbounded.
UploadLimit limit_of(size_t keys, size_t bytes, size_t max_clients = 1000) {
  UploadLimit limit;
  limit.keys = keys;
  limit.bytes = bytes;
  limit.max_clients = max_clients;
  return limit;
}

TEST(UploadLimiter, RefusesPastTheBudgetUntilItRefills) {
  const FakeClock clock;
  UploadLimiter limiter(limit_of(10, 1000), clock.now());
  EXPECT_TRUE(limiter.admit("192.0.2.1", 6, 100).allowed);
  EXPECT_TRUE(limiter.admit("192.0.2.1", 4, 100).allowed);
  // Nothing left: refused, charging nothing, with the time until one key
  // has refilled (6 s of a minute for 10 keys).
  UploadLimiter::Verdict refused = limiter.admit("192.0.2.1", 1, 0);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after, 6s);
  clock.pass(5s);
  EXPECT_FALSE(limiter.admit("192.0.2.1", 1, 0).allowed);
  clock.pass(2s);
  // One key takes 6 s: after 5 s only 5/6 of a key was back, after 7 s there is 7/6.
  EXPECT_TRUE(limiter.admit("192.0.2.1", 1, 0).allowed);
  // The octets are a budget of their own.
  EXPECT_TRUE(limiter.admit("192.0.2.2", 0, 900).allowed);
  refused = limiter.admit("192.0.2.2", 0, 200);
  EXPECT_FALSE(refused.allowed);
  // 100 octets are left of 1000 and 200 are asked for; the missing 100 refill in a tenth of a
  // minute.
  EXPECT_EQ(refused.retry_after, 6s);
  // A minute refills a budget whole, and no more than whole.
  clock.pass(10min);
  EXPECT_TRUE(limiter.admit("192.0.2.1", 10, 1000).allowed);
  EXPECT_FALSE(limiter.admit("192.0.2.1", 1, 0).allowed);
}

// An upload above the budget could never be covered by it, so a full budget admits it and goes
// negative: 10 - 30 leaves -20.
TEST(UploadLimiter, LetsAnUploadLargerThanTheBudgetOnlyOnAFullOne) {
  const FakeClock clock;
  UploadLimiter limiter(limit_of(10, 0), clock.now());
  EXPECT_TRUE(limiter.admit("192.0.2.1", 30, size_t{1} << 40).allowed);  // no octet bound
  // 20 keys in debt: two minutes until the budget is whole again.
  UploadLimiter::Verdict refused = limiter.admit("192.0.2.1", 30, 0);
  EXPECT_FALSE(refused.allowed);
  // From -20 up to the full 10 is 30 keys at 6 s each.
  EXPECT_EQ(refused.retry_after, 180s);
  clock.pass(170s);
  EXPECT_FALSE(limiter.admit("192.0.2.1", 30, 0).allowed);
  // 170 s bring back about 28.3 keys, so the budget stands near 8.3: too little for the oversized
  // upload, enough for one key. That leaves about 7.3, and the 20 s below add 3.3, which fills it
  // to the cap of 10.
  EXPECT_TRUE(limiter.admit("192.0.2.1", 1, 0).allowed);  // what has refilled
  clock.pass(20s);
  EXPECT_TRUE(limiter.admit("192.0.2.1", 30, 0).allowed);
}

// The clock stands still here, so nothing refills: a refusal means the client is remembered with
// its key spent, and an admission means it starts afresh.
TEST(UploadLimiter, RemembersAtMostMaxClientsForgettingTheLeastRecent) {
  const FakeClock clock;
  UploadLimiter limiter(limit_of(1, 0, 3), clock.now());
  for (const char* client : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    EXPECT_TRUE(limiter.admit(client, 1, 0).allowed);
  }
  EXPECT_FALSE(limiter.admit("192.0.2.1", 1, 0).allowed);  // now the most recent
  EXPECT_TRUE(limiter.admit("192.0.2.4", 1, 0).allowed);   // forgets 192.0.2.2
  EXPECT_EQ(limiter.clients(), 3u);
  EXPECT_FALSE(limiter.admit("192.0.2.1", 1, 0).allowed);
  EXPECT_FALSE(limiter.admit("192.0.2.3", 1, 0).allowed);
  // Forgotten above, so it has a whole budget again.
  EXPECT_TRUE(limiter.admit("192.0.2.2", 1, 0).allowed);
  // A flood of addresses stays within the bound.
  for (int i = 0; i < 1000; ++i) {
    (void)limiter.admit("2001:db8:" + std::to_string(i) + "::1", 1, 0);
  }
  // Each address of the flood lies in a different /64 and so counts as a client of its own.
  EXPECT_EQ(limiter.clients(), 3u);
}

// Runs on the limiter's default clock. The threads ask for 2000 keys against a budget of 1000, so
// charges lost between threads would show as too many admissions.
TEST(UploadLimiter, CountsEveryThreadInOneBudget) {
  UploadLimiter limiter(limit_of(1000, 0));
  std::vector<std::thread> threads;
  std::atomic<size_t> allowed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (limiter.admit("192.0.2.1", 1, 0).allowed) allowed.fetch_add(1);
      }
    });
  }
  // The count is final, and the locals the threads capture by reference may go, only once all have
  // joined.
  for (std::thread& thread : threads) thread.join();
  // What refilled while the threads ran is at most a few keys.
  EXPECT_GE(allowed.load(), 1000u);
  // At 1000 keys a minute one refills every 60 ms, so this bound allows for about 0.6 s of
  // running.
  EXPECT_LT(allowed.load(), 1010u);
}

}  // namespace
