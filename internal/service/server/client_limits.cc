/*
 * Reads numeric addresses into one 16-octet form, works out which address a request came from, and
 * charges uploads to it. TrustedProxies::client_address gives the client as text; client_key
 * parses such text again and folds it into the key that UploadLimiter::admit counts by. The
 * limiter's state is the budgets_ map and the lru_ list, which hold the same keys and must change
 * together under mutex_.
 */
#include "internal/service/server/client_limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace server {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The time in which an empty budget refills whole: with a limit of 1000 keys, about 16.7 keys come
// back each second.
constexpr double kWindowSeconds = 60;

bool is_mapped(const Address& a) { return std::memcmp(a.data(), kMappedPrefix, 12) == 0; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// forwarded_address reads one X-Forwarded-For entry: an address, with or
// without a port ("192.0.2.1:80", "[2001:db8::1]", "[2001:db8::1]:80").
std::optional<Address> forwarded_address(std::string_view entry) {
  entry = trimmed(entry);
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = entry.substr(close + 1);
    // After the bracket comes nothing, or a colon and at least one digit. The port's value is not
    // used, so its range is not checked.
    if (!rest.empty() && (rest.front() != ':' || rest.size() < 2 ||
                          !std::all_of(rest.begin() + 1, rest.end(),
                                       [](char c) { return c >= '0' && c <= '9'; }))) {
      return std::nullopt;
    }
    return parse_address(entry.substr(1, close - 1));
  }
  const size_t colon = entry.find(':');
  // One colon: IPv4 and a port. More: a bare IPv6 address.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    const std::string_view port = entry.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::optional<Address> address = parse_address(entry.substr(0, colon));
    if (address && !is_mapped(*address)) return std::nullopt;
    return address;
  }
  return parse_address(entry);
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  // inet_pton wants a terminated string; an address is at most 45 octets.
  char buffer[64];
  // The strict bound leaves room for the terminator written below.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address address{};
  in_addr v4{};
  if (::inet_pton(AF_INET, buffer, &v4) == 1) {
    std::memcpy(address.data(), kMappedPrefix, 12);
    std::memcpy(address.data() + 12, &v4, 4);
    return address;
  }
  if (::inet_pton(AF_INET6, buffer, address.data()) == 1) return address;
  return std::nullopt;
}

std::string address_text(const Address& address) {
  char text[INET6_ADDRSTRLEN];
  if (is_mapped(address)) {
    ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  }
  return text;
}

// Compares whole octets first, then the bits left over. For 116 bits that is 14 octets and the top
// 4 bits of octet 14, under the mask 0xf0.
bool AddressRange::contains(const Address& address) const {
  const unsigned whole = bits / 8;
  if (std::memcmp(address.data(), base.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  // Besides saving work, this keeps a 128-bit range from indexing octet 16, past the end. With 0
  // bits nothing was compared, and the range holds every address, IPv4 included.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (base[whole] & mask);
}

std::optional<AddressRange> parse_address_range(std::string_view text) {
  const size_t slash = text.find('/');
  std::optional<Address> base = parse_address(text.substr(0, slash));
  if (!base) return std::nullopt;
  // "::ffff:10.0.0.0/104" reads as IPv6; only the dotted form is IPv4.
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const unsigned most = v4 ? 32 : 128;
  unsigned bits = most;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Three digits at most keep the sum below 1000, so it cannot overflow before the range check.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits > most) return std::nullopt;
  }
  return AddressRange{*base, v4 ? 96 + bits : bits};
}

openpgp::Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& texts) {
  TrustedProxies proxies;
  for (const std::string& text : texts) {
    std::optional<AddressRange> range = parse_address_range(text);
    if (!range) {
      return openpgp::Error::invalid_argument("bad trusted proxy " + text +
                                              ": an IPv4 or IPv6 address, or ADDR/BITS");
    }
    proxies.ranges_.push_back(*range);
  }
  return proxies;
}

// With no ranges this is false for every address, so by default X-Forwarded-For has no effect.
bool TrustedProxies::trusts(const Address& address) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const AddressRange& range) { return range.contains(address); });
}

std::string TrustedProxies::client_address(std::string_view peer,
                                           std::string_view forwarded_for) const {
  std::optional<Address> hop = parse_address(peer);
  if (!hop || !trusts(*hop) || trimmed(forwarded_for).empty()) return std::string(peer);
  std::string_view rest = forwarded_for;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    std::optional<Address> address = forwarded_address(entry);
    if (!address) break;
    // Set before the trust test, so the first untrusted address becomes the answer; an entry that
    // does not read leaves the hop before it.
    hop = address;
    if (!trusts(*address)) break;
  }
  return address_text(*hop);
}

Address client_key(std::string_view client) {
  std::optional<Address> address = parse_address(client);
  if (!address) return Address{};
  // IPv4 must be left out: the first 8 octets of a mapped address are zero, and the last 8 hold
  // all that tells two IPv4 clients apart.
  if (!is_mapped(*address)) std::fill(address->begin() + 8, address->end(), uint8_t{0});
  return *address;
}

// The two halves are mixed unevenly because either may be constant: IPv4 keys differ only in the
// low half, IPv6 keys from client_key only in the high one.
size_t UploadLimiter::AddressHash::operator()(const Address& a) const {
  uint64_t high = 0, low = 0;
  std::memcpy(&high, a.data(), 8);
  std::memcpy(&low, a.data() + 8, 8);
  return std::hash<uint64_t>()(high * 0x9e3779b97f4a7c15ULL ^ low);
}

UploadLimiter::UploadLimiter(UploadLimit limit, Now now) : limit_(limit), now_(std::move(now)) {
  // With 0, admit would find the empty map already full and take the front of an empty list.
  limit_.max_clients = std::max<size_t>(limit_.max_clients, 1);
}

UploadLimiter::Verdict UploadLimiter::admit(std::string_view client, size_t keys, size_t bytes) {
  const Address key = client_key(client);
  // Read before the lock, so threads may enter with times out of order; the clamps below keep a
  // late one from shrinking a budget or moving `at` back.
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = budgets_.find(key);
  if (found == budgets_.end()) {
    if (budgets_.size() >= limit_.max_clients) {
      // The map entry goes first, while lru_ still holds the key that names it. A forgotten client
      // that returns starts again with full budgets.
      budgets_.erase(lru_.front());
      lru_.pop_front();
    }
    lru_.push_back(key);
    Budget fresh;
    fresh.keys = static_cast<double>(limit_.keys);
    fresh.bytes = static_cast<double>(limit_.bytes);
    fresh.at = now;
    fresh.order = std::prev(lru_.end());
    found = budgets_.emplace(key, fresh).first;
  } else {
    // splice moves the node without invalidating iterators, so `order` stays right. A client that
    // is then refused has moved to the back too.
    lru_.splice(lru_.end(), lru_, found->second.order);
  }
  Budget& budget = found->second;
  const double elapsed =
      std::max(0.0, std::chrono::duration<double>(now - budget.at).count()) / kWindowSeconds;
  budget.at = std::max(budget.at, now);

  // Each count: refill, then how long until `cost` would fit (0: it fits).
  double wait = 0;
  auto settle = [&](double& level, size_t capacity, size_t cost) {
    if (capacity == 0) return;
    const auto full = static_cast<double>(capacity);
    level = std::min(full, level + full * elapsed);
    // Capping the need at the capacity lets an oversized upload through on a full budget;
    // otherwise it could never fit.
    const double need = std::min(full, static_cast<double>(cost));
    // With a capacity of 1000, a level of 250 and a cost of 400, the wait is 150 / 1000 * 60 = 9
    // seconds. The longer wait of the two counts stands.
    if (level < need) wait = std::max(wait, (need - level) / full * kWindowSeconds);
  };
  settle(budget.keys, limit_.keys, keys);
  settle(budget.bytes, limit_.bytes, bytes);
  // Both counts are settled before either is charged, so a refusal takes nothing; the refill
  // already written to the levels stays.
  if (wait > 0) {
    return {false, std::chrono::seconds(std::max<long>(1, static_cast<long>(std::ceil(wait))))};
  }
  // The full cost is taken, not the capped need, so a level can fall below zero: 1500 keys on a
  // full 1000 leave -500, which takes 30 seconds to climb back to 0.
  if (limit_.keys != 0) budget.keys -= static_cast<double>(keys);
  if (limit_.bytes != 0) budget.bytes -= static_cast<double>(bytes);
  return {};
}

size_t UploadLimiter::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return budgets_.size();
}

}  // namespace server
