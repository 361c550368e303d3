// Who a client is, and how much it may upload. A client is known by its
// address: the socket's peer, or, only when that peer is a proxy the
// operator named as trusted, the address the proxy puts in
// X-Forwarded-For (a client that reaches the server directly cannot choose
// its own address by sending the header). Uploads are then bounded per
// client by keys and octets a minute, in memory that stays bounded however
// many clients come. Lookups are not limited here: they are cheap and
// cannot grow the store. This module parses addresses with the C library
// alone; it knows nothing of HTTP or the store.
#ifndef SERVER_CLIENT_LIMITS_H_
#define SERVER_CLIENT_LIMITS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/openpgp/error.h"

namespace server {

// Address is an IPv4 or IPv6 address as 16 octets, IPv4 as an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d), so that both kinds compare alike.
using Address = std::array<uint8_t, 16>;

// parse_address reads a numeric IPv4 or IPv6 address; nothing for any other
// text (a name, a zone index, a port).
std::optional<Address> parse_address(std::string_view text);

// address_text writes an address in its usual form ("192.0.2.1",
// "2001:db8::1"); an IPv4-mapped address as IPv4.
std::string address_text(const Address& address);

// AddressRange is an address and the count of its leading bits that a
// member shares with it (a CIDR block).
struct AddressRange {
  Address base{};
  unsigned bits = 128;  // of the 16-octet form: an IPv4 /24 is 96 + 24

  bool contains(const Address& address) const;
};

// parse_address_range reads "ADDR" or "ADDR/BITS" (IPv4 up to /32, IPv6 up
// to /128); the bits past the prefix are ignored. Nothing for anything else.
std::optional<AddressRange> parse_address_range(std::string_view text);

// TrustedProxies are the proxies whose X-Forwarded-For the server believes.
class TrustedProxies {
 public:
  TrustedProxies() = default;

  // parse reads each text as parse_address_range does; the first that does
  // not read is an error that names it.
  static openpgp::Result<TrustedProxies> parse(const std::vector<std::string>& texts);

  bool empty() const { return ranges_.empty(); }
  bool trusts(const Address& address) const;

  // client_address is the client of a request that came from `peer` (the
  // socket's address) with `forwarded_for`, the X-Forwarded-For values
  // joined by commas (empty when absent). Unless the peer is trusted, the
  // peer itself. Otherwise the rightmost entry that is not a trusted proxy
  // (each proxy appends the address it saw, so entries to the left of the
  // first untrusted one are the client's to write); when every entry is
  // trusted, the leftmost; when the entry reached does not read as an
  // address, the last trusted hop, for nothing beyond it can be believed.
  // Entries may carry a port ("192.0.2.1:4711", "[2001:db8::1]:4711").
  std::string client_address(std::string_view peer, std::string_view forwarded_for) const;

 private:
  std::vector<AddressRange> ranges_;
};

// client_key is what the upload limits count by: an IPv4 address whole, an
// IPv6 address by its first 64 bits, since one host or subscriber is
// given a whole /64 and may pick any address in it. A text that is not an
// address (no peer known) counts as one shared client.
Address client_key(std::string_view client);

// UploadLimit is how much one client may upload.
struct UploadLimit {
  // keys and bytes a client may upload per minute; 0 leaves that count
  // unbounded.
  size_t keys = 1000;
  size_t bytes = size_t{64} << 20;
  // max_clients bounds the clients remembered; past it the one that
  // uploaded least recently is forgotten.
  size_t max_clients = 65536;
};

// UploadLimiter counts uploads by client, shared by the worker threads
// under one mutex (uploads are few beside lookups, which never take it).
// Each client has a budget per count that refills evenly over a minute up
// to the limit, so a client may send its limit at once and then as much as
// has refilled.
class UploadLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // UploadLimiter counts by `limit`; `now` is the clock (tests give their
  // own).
  explicit UploadLimiter(UploadLimit limit, Now now = &Clock::now);

  struct Verdict {
    bool allowed = true;
    std::chrono::seconds retry_after{0};  // when refused: until the upload would fit
  };

  // admit charges `keys` and `bytes` to `client` when its budgets hold
  // both, and refuses, charging nothing, when either does not. An upload
  // larger than a whole budget is let through only on a full budget, and
  // leaves the client in debt for as long as it takes to refill.
  Verdict admit(std::string_view client, size_t keys, size_t bytes);

  // clients is the count of clients remembered.
  size_t clients() const;

  const UploadLimit& limit() const { return limit_; }

 private:
  struct Budget {
    double keys = 0;
    double bytes = 0;
    Clock::time_point at;
    std::list<Address>::iterator order;  // in lru_
  };
  struct AddressHash {
    size_t operator()(const Address& a) const;
  };

  UploadLimit limit_;
  Now now_;
  mutable std::mutex mutex_;
  std::unordered_map<Address, Budget, AddressHash> budgets_;
  std::list<Address> lru_;  // least recently charged first
};

}  // namespace server

#endif  // SERVER_CLIENT_LIMITS_H_
