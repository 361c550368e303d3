// A raw HTTP client over a loopback socket for the server's tests: no
// HTTP library between the test and the bytes on the wire. Every read is
// bounded in time.
#ifndef TESTS_SERVER_WIRE_H_
#define TESTS_SERVER_WIRE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wire_test {

// connect_to connects to 127.0.0.1:`port` (or [::1] with `v6`); -1 on failure.
int connect_to(unsigned port, bool v6 = false);

// send_text sends all of `text`; false when the connection refuses it.
bool send_text(int fd, std::string_view text);

struct Reply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  unsigned status = 0;
  std::string headers;      // the header lines, lowercased names, as sent
  std::optional<size_t> content_length;
  std::string body;
};

// read_reply reads one answer whose body has a Content-Length (none when
// it has no Content-Length, which the test then sees); nothing when the
// connection closes or `timeout` passes first. With `head`, no body is
// read.
std::optional<Reply> read_reply(int fd, std::chrono::milliseconds timeout, bool head = false);

// header is the value of header `name` (lowercase) in `reply`, or empty.
std::string header(const Reply& reply, std::string_view name);

// closed_within says whether the peer closes the connection (end of file
// or reset) within `timeout`, dropping what arrives meanwhile.
bool closed_within(int fd, std::chrono::milliseconds timeout);

// silent_for says whether nothing arrives and the connection stays open
// for `time`.
bool silent_for(int fd, std::chrono::milliseconds time);

// port_of reads the port of "listening on 127.0.0.1:PORT" in `text`; 0 when
// there is none.
unsigned port_of(std::string_view text, std::string_view address = "127.0.0.1");

// form_encoded encodes `text` as a form value, every octet but letters and
// digits as %XX, as gpg sends keytext.
std::string form_encoded(std::string_view text);

}  // namespace wire_test

#endif  // TESTS_SERVER_WIRE_H_
