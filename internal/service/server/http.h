// A request as the key server's routes see it, and the response they give:
// plain values, free of any socket or HTTP library, so that every route is
// a function that can be called and tested without a server. The server
// (server.h) parses the wire through Boost.Beast and fills these.
#ifndef SERVER_HTTP_H_
#define SERVER_HTTP_H_

#include <string>
#include <utility>
#include <vector>

namespace server {

// Request is one parsed HTTP request.
struct Request {
  std::string method;        // "GET", "POST", ... as sent
  std::string target;        // the request target: path and query, as sent
  unsigned version = 11;     // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string content_type;  // the Content-Type header, or empty
  std::string user_agent;    // the User-Agent header, or empty
  std::string host;          // the Host header, or empty
  // origin and sec_fetch_site are the Origin and Sec-Fetch-Site headers,
  // or empty: what tells a browser's cross-site post (origin.h).
  std::string origin;
  std::string sec_fetch_site;
  std::string body;          // whole; the server bounds its size
  // client is the client's address: the peer's, or the one a trusted
  // proxy forwarded (client_limits.h); the log line and the upload limits
  // go by it. Never logged with a query.
  std::string client;
  std::string peer;          // the socket's peer address
};

// Response is what a route answers. The server adds Content-Length (it
// never chunks), Date, Server and the connection's headers.
struct Response {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more headers, in order
};

// text_response is a plain-text answer of `status`: `text` and a line feed.
inline Response text_response(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.body.push_back('\n');
  return r;
}

}  // namespace server

#endif  // SERVER_HTTP_H_
