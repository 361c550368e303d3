/*
 * Small blocking-socket helpers that speak HTTP/1.1 as plain text and take apart what comes back.
 * Reading goes through one function that polls against an absolute deadline and folds the outcome
 * into three cases: octets, closed, or out of time. The reply reader and the two connection probes
 * are loops or tests over those cases. Descriptors belong to the caller once connected, and
 * replies are read without taking octets past their end, so one connection can carry several in
 * turn.
 */
#include "tests/server/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <algorithm>

namespace wire_test {
namespace {

using Clock = std::chrono::steady_clock;

// read_some waits up to `until` for octets: the count read, 0 at end of
// file or reset, -1 at the deadline.
long read_some(int fd, char* out, size_t size, Clock::time_point until) {
  for (;;) {
    // Worked out afresh on each pass, so an interrupted wait does not extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    // The cast to milliseconds drops the fraction, so one is added: with 0.4 ms left, poll waits 1
    // ms, not 0. A wait that runs out thus ends past the deadline and gives -1 below, not the 0
    // that means closed.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Clock::now() >= until ? -1 : 0;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<long>(n);
  }
}

}  // namespace

int connect_to(unsigned port, bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // INADDR_LOOPBACK is in host order and needs htonl; in6addr_loopback above is already in
    // network order.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return here, where SIGPIPE would end the whole
    // test process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<Reply> read_reply(int fd, std::chrono::milliseconds timeout, bool head) {
  // One deadline covers the header and the body together, so a slow trickle of octets cannot
  // stretch the wait.
  const Clock::time_point until = Clock::now() + timeout;
  std::string data;
  char chunk[65536];
  size_t header_end = std::string::npos;
  // An octet at a time up to the body, so that nothing of the next answer
  // on the connection is taken.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = read_some(fd, chunk, 1, until);
    if (n <= 0) return std::nullopt;
    data.append(chunk, static_cast<size_t>(n));
  }
  Reply reply;
  const size_t line_end = data.find("\r\n");
  reply.status_line = data.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, hence at least 12; a
  // shorter line leaves status 0.
  if (reply.status_line.size() >= 12) reply.status = std::stoul(reply.status_line.substr(9, 3));
  reply.headers = data.substr(line_end + 2, header_end - line_end - 2);
  // Header names are case-insensitive: lowercase each up to its colon.
  bool in_name = true;
  for (char& c : reply.headers) {
    if (c == '\n') {
      in_name = true;
    } else if (c == ':') {
      in_name = false;
    } else if (in_name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // This lookup compares exactly, so it has to follow the lowercasing above.
  if (const std::string length = header(reply, "content-length"); !length.empty()) {
    reply.content_length = std::stoul(length);
  }
  std::string body = data.substr(header_end + 4);
  if (!head && reply.content_length) {
    while (body.size() < *reply.content_length) {
      // Asking for no more than the body still lacks leaves a following reply in the socket.
      const long n =
          read_some(fd, chunk, std::min(sizeof chunk, *reply.content_length - body.size()), until);
      if (n <= 0) return std::nullopt;
      body.append(chunk, static_cast<size_t>(n));
    }
  }
  reply.body = body;
  return reply;
}

std::string header(const Reply& reply, std::string_view name) {
  size_t start = 0;
  while (start < reply.headers.size()) {
    size_t end = reply.headers.find("\r\n", start);
    if (end == std::string::npos) end = reply.headers.size();
    const std::string_view line(reply.headers.data() + start, end - start);
    // The colon must come right after the name, so "content" does not match "content-length: 5".
    // The first matching line wins.
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end + 2;
  }
  return {};
}

bool closed_within(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    const long n = read_some(fd, chunk, sizeof chunk, until);
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

bool silent_for(int fd, std::chrono::milliseconds time) {
  char octet;
  // Only the deadline gives a negative result; an octet or a close both make this false. An octet
  // that does arrive is consumed.
  return read_some(fd, &octet, 1, Clock::now() + time) < 0;
}

unsigned port_of(std::string_view text, std::string_view address) {
  const std::string key = "listening on " + std::string(address) + ":";
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  unsigned port = 0;
  // Stops at the first character that is not a digit, so text may follow the port.
  for (size_t i = at + key.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    port = port * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return port;
}

std::string form_encoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b)) {
      out.push_back(c);
    } else {
      out += '%';
      // High four bits first: '+' is 0x2B and becomes "%2B", a space "%20".
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
  }
  return out;
}

}  // namespace wire_test
