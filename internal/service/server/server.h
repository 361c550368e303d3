// The key server on the wire: HTTP/1.0 and 1.1 over TCP through
// Boost.Beast, in front of a handler that answers one parsed request at a
// time (routes.h's, in keystore serve). This module owns the sockets, the
// parsing, the bounds on every request and connection, the request log and
// the drain on stop; it knows nothing of keys, HKP or the store. Beast is
// included by server.cc alone, so that no other file pays its compile cost.
//
// Each worker thread runs an io_context of its own with its own handler
// (and so its own store connection): a connection lives on one thread from
// accept to close, and nothing is shared between threads but the count of
// open connections and the upload queue. The accept loops run on the
// thread that calls run().
//
// A request that may write (any method but GET, HEAD and OPTIONS: an
// upload) is answered off the worker, on one of upload_threads threads with
// handlers of their own, and its answer is sent back on the connection's
// worker: reading and checking a large upload, and waiting for the store's
// writer, never hold up the lookups of the other connections on that
// worker. At most upload_queue such requests wait for an upload thread;
// past that, 503 with Retry-After. Unlike a connection past
// max_connections, such a request has been read whole, so its client is
// waiting for the answer and reads it, and keeping it would hold its body
// in memory; gpg reports the failure and the upload can be sent again.
//
// Bounds: a whole request (its first byte to its last) must arrive within
// request_timeout, so a client that sends a byte now and then is cut at the
// deadline, not kept alive by each byte; a kept-alive connection waits at
// most idle_timeout for its next request; headers past max_header get 431,
// a body past max_body 413, anything Beast cannot parse 400, each with a
// short text and the connection closed. Past max_connections open ones the
// server stops accepting: new connections wait in the kernel's listen queue
// until one closes (rather than get a 503 that a client sending its request
// at once may never read, the close resetting the connection under it).
// Each connection holds a descriptor: raise_open_files makes room for
// max_connections of them.
//
// The client of a request is its peer, unless the peer is one of
// trusted_proxies: then it is the address the proxy forwarded in
// X-Forwarded-For (client_limits.h says which entry).
#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/error.h"
#include "internal/service/server/http.h"

namespace server {

// Handler answers one request; it runs on one worker thread only.
using Handler = std::function<Response(const Request&)>;

// HandlerFactory makes the handler of worker `worker`: 0 to threads-1 for
// the lookup workers, threads to threads+upload_threads-1 for the upload
// threads; an error stops the server from opening.
using HandlerFactory = std::function<openpgp::Result<Handler>(unsigned worker)>;

inline constexpr std::string_view kDefaultListen = "127.0.0.1:11371";

struct ServerConfig {
  // listen are the addresses to accept on, "ADDR:PORT" or "[IPV6]:PORT";
  // port 0 takes a free one (Server::endpoints says which).
  std::vector<std::string> listen = {std::string(kDefaultListen)};
  unsigned threads = 1;
  // upload_threads answer the requests that may write; 0 answers them on
  // the lookup workers.
  unsigned upload_threads = 2;
  // upload_queue bounds the requests that wait for an upload thread (each
  // holds its body, up to max_body).
  size_t upload_queue = 64;
  // max_connections leaves room for 1,000 idle connections (each some
  // kilobytes) beside the traffic that does ask.
  size_t max_connections = 4096;
  size_t max_header = size_t{8} << 10;
  size_t max_body = size_t{8} << 20;
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds idle_timeout{5'000};
  // drain_timeout bounds how long requests in flight, and the uploads
  // waiting for an upload thread, may take to finish once the server is
  // asked to stop; an upload not begun by then is dropped unanswered (and
  // nothing of it stored), one begun is let finish, unanswered.
  std::chrono::milliseconds drain_timeout{5'000};
  // base_url is the server's address as clients see it, for the routes.
  std::string base_url;
  // trusted_proxies are the addresses or ADDR/BITS ranges whose
  // X-Forwarded-For names the client.
  std::vector<std::string> trusted_proxies;
  // stop_fd, when not -1, is a descriptor that turns readable when the
  // server should stop (keystore serve's stop-signal pipe); the server
  // reads it through a copy of its own.
  int stop_fd = -1;
  // on_bound, when set, is called with the bound addresses (as
  // Server::endpoints gives them) before any handler is made, so that what
  // the handlers are told may name them; false stops the server from
  // opening.
  std::function<bool(const std::vector<std::string>&)> on_bound;
  // program begins each log line ("keystore: ...").
  std::string program = "keystore";
  bool log_requests = true;
};

// parse_endpoint reads "ADDR:PORT" or "[IPV6]:PORT" into its address and
// port; false for anything else (a port outside 0..65535, no port).
bool parse_endpoint(std::string_view text, std::string* address, unsigned* port);

// log_target is a request target as the request log shows it: the path up
// to its first segment that is not a plain lowercase word (a fingerprint,
// key ID, address or token is none), that segment and the rest as "/*";
// of the query, only the value of `op` (when a plain word), so that no
// search term or token is ever written to the log.
std::string log_target(std::string_view target);

// OpenFiles are the process's open-descriptor limit and what a server
// needs of it.
struct OpenFiles {
  uint64_t limit = 0;
  uint64_t needed = 0;
};

// raise_open_files raises the process's soft limit of open descriptors
// (RLIMIT_NOFILE) to its hard limit when that is below what `config`
// needs: a descriptor per connection and address, and some for the store
// connections and the log. It gives the limit in force after, which stays
// as it was when it cannot be raised; below `needed`, connections past the
// limit wait in the listen queue until others close.
OpenFiles raise_open_files(const ServerConfig& config);

class Server {
 public:
  // open binds every address of `config` and makes a handler per worker
  // and upload thread; an address that cannot be bound, a trusted proxy that does not
  // read, a handler that cannot be made or a config out of bounds (no
  // thread, no address) is an error.
  static openpgp::Result<std::unique_ptr<Server>> open(const ServerConfig& config,
                                                       const HandlerFactory& factory);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // endpoints are the bound addresses, as "127.0.0.1:PORT" or "[::1]:PORT",
  // in the order of config.listen.
  const std::vector<std::string>& endpoints() const;

  // run serves until stop() or stop_fd, then lets the requests in flight
  // and the queued uploads finish (at most drain_timeout), waits for the
  // uploads under way, and returns. Once only.
  void run();

  // stop asks run to return; from any thread.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace server

#endif  // SERVER_SERVER_H_
