// The only file that includes Boost.Beast and Asio: their templates take
// seconds to compile, and no other file needs them.
#include "internal/service/server/server.h"

#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "internal/service/server/client_limits.h"
#include "internal/service/storage/logger.h"
#include "storage_version.h"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A client that sends "Expect: 100-continue" before a large body (curl
// does) waits for this before it sends the body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// After an error answer the connection is closed, but first what the client
// still sends is read and dropped for a while: closing a socket with unread
// input resets the connection, which can destroy the answer before the
// client reads it.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = size_t{1} << 20;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

// A plain lowercase word: a path segment or op value safe to log.
bool plain_word(std::string_view text) {
  if (text.empty() || text.size() > 24) return false;
  bool only_hex = true;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
      return false;
    }
    only_hex = only_hex && ((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'));
  }
  // A key ID or fingerprint in lowercase is made of hex digits alone.
  return !(only_hex && text.size() >= 8);
}

// writes tells the requests that may change the store, which the upload
// threads answer.
bool writes(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// How long a client refused for a full upload queue is asked to wait.
constexpr std::string_view kUploadRetryAfter = "5";

}  // namespace

class Session;
struct Worker;

// UploadTask is a request that waits for an upload thread. It holds its
// session (which is only ever released on its own worker: the task goes
// back there with the answer) and work on that worker's io_context, so
// that the worker keeps running, even while stopping, until it is
// answered.
struct UploadTask {
  std::shared_ptr<Session> session;
  Worker* worker = nullptr;
  Request request;
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

// UploadPool is the upload threads, each with its handler, and the bounded
// queue of requests that wait for them.
struct UploadPool {
  size_t cap = 0;
  std::vector<Handler> handlers;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<UploadTask> queue;
  bool closing = false;  // no task is begun any more

  // push queues `task`; false, leaving it as it was, when the queue is full
  // or closing.
  bool push(UploadTask& task);
  void run(size_t k, Server::Impl& server);
  // close begins no more tasks; those in hand finish.
  void close();
  // join waits for the tasks in hand and returns those never begun, to be
  // released where their sessions may be.
  std::deque<UploadTask> join();
};

// call answers `request` through `handler`, an exception being a 500.
Response call(const Handler& handler, const Request& request) {
  try {
    return handler(request);
  } catch (const std::bad_alloc&) {
    return text_response(500, "Internal error: out of memory");
  } catch (const std::exception&) {
    return text_response(500, "Internal error");
  }
}

// Worker is one thread's io_context, handler and connections. Everything
// but `ioc` and `thread` is touched on its own thread alone.
struct Worker {
  Server::Impl& server;
  Handler handler;
  std::unordered_set<Session*> sessions;
  bool stopping = false;
  std::time_t date_second = -1;  // the second date_text shows
  std::string date_text;
  // Declared after what its pending handlers' sessions touch when it
  // destroys them.
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;

  Worker(Server::Impl& s, Handler h) : server(s), handler(std::move(h)) {}
  void stop_sessions();
  const std::string& date();
};

struct Server::Impl {
  ServerConfig config;
  TrustedProxies proxies;
  // Declared first, so that it outlives the workers, whose sessions tell
  // it when they close.
  asio::io_context accept_ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_guard;
  std::vector<tcp::acceptor> acceptors;
  std::vector<asio::steady_timer> retry_timers;
  std::vector<bool> paused;  // acceptors waiting for a connection to close
  std::vector<std::string> endpoints;
  std::optional<asio::posix::stream_descriptor> stop_watch;
  asio::steady_timer drain_timer{accept_ioc};
  std::atomic<size_t> open{0};
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> finished{0};
  size_t next_worker = 0;
  bool ran = false;
  std::vector<std::unique_ptr<Worker>> workers;
  // After the workers, so that the tasks it still holds when it goes (their
  // sessions tell their workers) go first.
  std::optional<UploadPool> uploads;

  explicit Impl(const ServerConfig& c) : config(c) {}
  ~Impl() {
    // The tasks never begun are released once the workers are stopped.
    if (uploads) uploads->close();
    std::deque<UploadTask> left;
    if (uploads) left = uploads->join();
    for (const std::unique_ptr<Worker>& w : workers) {
      if (w->thread.joinable()) {
        w->ioc.stop();
        w->thread.join();
      }
    }
  }

  void accept(size_t i);
  void resume();
  void begin_stop();
  // connection_closed is called on a worker thread as a connection ends.
  void connection_closed() {
    const size_t before = open.fetch_sub(1, std::memory_order_acq_rel);
    if (before >= config.max_connections && !stopping.load(std::memory_order_acquire)) {
      asio::post(accept_ioc, [this] { resume(); });
    }
  }
};

// Session is one connection, from accept to close, on one worker thread:
// Beast's asynchronous server session, with a deadline over each whole
// request.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Worker& worker, tcp::socket socket)
      : worker_(worker), config_(worker.server.config), stream_(std::move(socket)) {}

  ~Session() {
    worker_.sessions.erase(this);
    worker_.server.connection_closed();
  }

  void start() {
    worker_.sessions.insert(this);
    error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string();
    client_ = peer_;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    deadline_ = Clock::now() + config_.request_timeout;
    wait_request();
  }

  // on_stop closes a connection that waits for a request not yet begun;
  // one whose request is in flight closes once it is answered.
  void on_stop() {
    if (idle_) stream_.cancel();
  }

 private:
  // wait_request waits for the first octet of the next request: up to the
  // request's deadline on a new connection, up to idle_timeout on a kept
  // one (whose request deadline starts with that octet).
  void wait_request() {
    if (worker_.stopping) return close();
    if (buffer_.size() > 0) {
      if (!first_) deadline_ = Clock::now() + config_.request_timeout;
      return read_header();
    }
    idle_ = true;
    stream_.expires_at(first_ ? deadline_ : Clock::now() + config_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->idle_ = false;
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              if (!self->first_) {
                                self->deadline_ = Clock::now() + self->config_.request_timeout;
                              }
                              self->read_header();
                            });
  }

  void read_header() {
    started_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(config_.max_header));
    parser_->body_limit(config_.max_body);
    stream_.expires_at(deadline_);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(error_code ec) {
    if (ec) return on_read(ec);
    const auto& request = parser_->get();
    if (request.version() >= 11 && request.find(http::field::host) == request.end()) {
      return reply_error(400, "Bad request: an HTTP/1.1 request needs a Host header");
    }
    if (parser_->is_done()) return on_read(ec);
    if (request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) {
        return reply_error(431, "Request header fields too large");
      }
      if (ec == http::error::body_limit) {
        return reply_error(413, "Request body too large: at most " +
                                    std::to_string(config_.max_body) + " octets");
      }
      // end_of_stream, partial_message (the client went away), a timeout (the
      // stream is closed already), a cancel on stop, a socket error.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec.category() != http::make_error_code(http::error::bad_method).category()) {
        return close();
      }
      return reply_error(400, "Bad request: " + ec.message());
    }
    answer();
  }

  // client_of is the client of `message`: its peer, or whom a trusted
  // proxy forwarded it for.
  std::string client_of(const http::request<http::string_body>& message) const {
    const TrustedProxies& proxies = worker_.server.proxies;
    if (proxies.empty()) return peer_;
    std::string forwarded;
    for (auto [at, end] = message.equal_range("X-Forwarded-For"); at != end; ++at) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded.append(at->value().data(), at->value().size());
    }
    return proxies.client_address(peer_, forwarded);
  }

  void answer() {
    auto& message = parser_->get();
    client_ = client_of(message);
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version() == 10 ? 10 : 11;
    request.content_type = std::string(message[http::field::content_type]);
    request.user_agent = std::string(message[http::field::user_agent]);
    request.host = std::string(message[http::field::host]);
    request.origin = std::string(message[http::field::origin]);
    request.sec_fetch_site = std::string(message["Sec-Fetch-Site"]);
    request.body = std::move(message.body());
    request.client = client_;
    request.peer = peer_;
    answering_.version = request.version;
    answering_.keep_alive = request.version == 11 && message.keep_alive();
    answering_.head = request.method == "HEAD";
    answering_.method = request.method;
    answering_.target = log_target(request.target);
    UploadPool* uploads = worker_.server.uploads ? &*worker_.server.uploads : nullptr;
    if (uploads && writes(request.method)) {
      UploadTask task{shared_from_this(), &worker_, std::move(request),
                      asio::make_work_guard(worker_.ioc)};
      if (uploads->push(task)) return;
      Response busy = text_response(503, "too many uploads waiting; try again shortly");
      busy.headers.emplace_back("Retry-After", std::string(kUploadRetryAfter));
      return reply(std::move(busy));
    }
    reply(call(worker_.handler, request));
  }

 public:
  // reply sends the answer to the request at hand.
  void reply(Response response) {
    send(std::move(response), answering_.version, answering_.keep_alive, answering_.head,
         std::move(answering_.method), std::move(answering_.target));
  }

 private:
  void reply_error(unsigned status, std::string text) {
    unsigned version = 11;
    std::string method = "-", target = "-";
    if (parser_ && parser_->is_header_done()) {
      const auto& message = parser_->get();
      if (message.version() == 10) version = 10;
      method = std::string(message.method_string());
      target = log_target(std::string(message.target()));
      client_ = client_of(message);
    }
    send(text_response(status, std::move(text)), version, false, false, std::move(method),
         std::move(target));
  }

  void send(Response response, unsigned version, bool keep_alive, bool head, std::string method,
            std::string target) {
    keep_alive = keep_alive && !worker_.stopping;
    response_.emplace();
    http::response<http::string_body>& out = *response_;
    out.version(version);
    if (response.status < 100 || response.status > 599) response.status = 500;
    out.result(response.status);
    out.set(http::field::server, "keystore/" STORAGE_VERSION);
    out.set(http::field::date, worker_.date());
    out.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) out.insert(name, value);
    const size_t bytes = response.body.size();
    if (head) {
      out.content_length(bytes);
    } else {
      out.body() = std::move(response.body);
      out.prepare_payload();
    }
    out.keep_alive(keep_alive);
    stream_.expires_after(config_.request_timeout);
    http::async_write(
        stream_, out,
        [self = shared_from_this(), keep_alive, status = response.status, bytes,
         method = std::move(method), target = std::move(target)](error_code ec, size_t) {
          self->log(method, target, status, ec ? 0 : bytes);
          self->response_.reset();
          if (ec) return self->close();
          if (!keep_alive) return self->linger();
          self->first_ = false;
          self->wait_request();
        });
  }

  void log(const std::string& method, const std::string& target, unsigned status, size_t bytes) {
    if (!config_.log_requests) return;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
    std::string line = config_.program + ": ";
    if (storage::log_format() == storage::LogFormat::kPlain) line += storage::rfc3339_time(std::chrono::system_clock::now()) + " ";
    line += (client_.empty() ? "-" : client_) + " " + method + " " + target + " " +
            std::to_string(status) + " " + std::to_string(bytes) + " " + std::to_string(micros) +
            "us";
    storage::report(line, storage::LogLevel::kInfo);
  }

  // linger ends the connection after an answer that closes it: no more
  // sending, then what the client still sends is read and dropped, bounded
  // in time and size, before the close.
  void linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.consume(buffer_.size());
    stream_.expires_after(std::min<std::chrono::milliseconds>(kLingerTime, config_.request_timeout));
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(65536),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Answering is what the answer to the request at hand needs of it.
  struct Answering {
    unsigned version = 11;
    bool keep_alive = false;
    bool head = false;
    std::string method, target;
  };

  Worker& worker_;
  const ServerConfig& config_;
  Answering answering_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::string peer_;
  std::string client_;  // of the request under way
  Clock::time_point deadline_;
  Clock::time_point started_ = Clock::now();
  bool first_ = true;   // no request answered yet on this connection
  bool idle_ = false;   // waiting for a request's first octet
  size_t lingered_ = 0;
};

void Worker::stop_sessions() {
  stopping = true;
  guard.reset();
  for (Session* session : sessions) session->on_stop();
}

const std::string& Worker::date() {
  const std::time_t now = std::time(nullptr);
  if (now != date_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    date_text.assign(text, length);
    date_second = now;
  }
  return date_text;
}

bool UploadPool::push(UploadTask& task) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closing || queue.size() >= cap) return false;
    queue.push_back(std::move(task));
  }
  ready.notify_one();
  return true;
}

void UploadPool::run(size_t k, Server::Impl& server) {
  for (;;) {
    std::optional<UploadTask> task;
    {
      std::unique_lock<std::mutex> lock(mu);
      ready.wait(lock, [this] { return closing || !queue.empty(); });
      if (closing) return;
      task.emplace(std::move(queue.front()));
      queue.pop_front();
    }
    Response response = call(handlers[k], task->request);
    // The session goes back to its worker with the answer, and its work
    // with it once the answer is sent on its way.
    Worker* worker = task->worker;
    try {
      asio::post(worker->ioc, [t = std::make_shared<UploadTask>(std::move(*task)),
                               r = std::move(response)]() mutable {
        std::shared_ptr<Session> session = std::move(t->session);
        t.reset();
        session->reply(std::move(r));
      });
    } catch (const std::exception& e) {
      // Out of memory: the task is released with the pool, on the
      // thread that ends the server, and its client is not answered.
      storage::report(server.config.program + ": server: " + e.what(),
                      storage::LogLevel::kError);
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(std::move(*task));
    }
  }
}

void UploadPool::close() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closing = true;
  }
  ready.notify_all();
}

std::deque<UploadTask> UploadPool::join() {
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard<std::mutex> lock(mu);
  return std::move(queue);
}

void Server::Impl::accept(size_t i) {
  Worker& worker = *workers[next_worker];
  next_worker = (next_worker + 1) % workers.size();
  acceptors[i].async_accept(worker.ioc, [this, i, &worker](error_code ec, tcp::socket socket) {
    if (stopping.load(std::memory_order_acquire)) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory: try again shortly rather than spin.
      retry_timers[i].expires_after(std::chrono::milliseconds(50));
      retry_timers[i].async_wait([this, i](error_code e) {
        if (!e && !stopping.load(std::memory_order_acquire)) accept(i);
      });
      return;
    }
    const size_t now_open = open.fetch_add(1, std::memory_order_acq_rel) + 1;
    asio::post(worker.ioc, [&worker, s = std::move(socket)]() mutable {
      std::make_shared<Session>(worker, std::move(s))->start();
    });
    if (now_open >= config.max_connections) {
      paused[i] = true;
    } else {
      accept(i);
    }
  });
}

void Server::Impl::resume() {
  for (size_t i = 0; i < acceptors.size(); ++i) {
    if (!paused[i] || stopping.load(std::memory_order_acquire)) continue;
    if (open.load(std::memory_order_acquire) >= config.max_connections) return;
    paused[i] = false;
    accept(i);
  }
}

void Server::Impl::begin_stop() {
  if (stopping.exchange(true, std::memory_order_acq_rel)) return;
  error_code ec;
  for (tcp::acceptor& acceptor : acceptors) acceptor.close(ec);
  for (asio::steady_timer& timer : retry_timers) timer.cancel();
  if (stop_watch) stop_watch->close(ec);
  accept_guard.reset();
  drain_timer.expires_after(config.drain_timeout);
  drain_timer.async_wait([this](error_code e) {
    if (e) return;
    if (uploads) uploads->close();
    for (const std::unique_ptr<Worker>& w : workers) w->ioc.stop();
  });
  for (const std::unique_ptr<Worker>& w : workers) {
    Worker* worker = w.get();
    asio::post(worker->ioc, [worker] { worker->stop_sessions(); });
  }
}

bool parse_endpoint(std::string_view text, std::string* address, unsigned* port) {
  std::string_view host, digits;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return false;
    host = text.substr(1, close - 1);
    digits = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    digits = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  }
  if (host.empty() || digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *address = std::string(host);
  *port = value;
  return true;
}

std::string log_target(std::string_view target) {
  const size_t query_start = target.find('?');
  std::string_view path = target.substr(0, query_start);
  // An absolute URL or "*" is shown as "*".
  if (!path.starts_with('/')) return "*";
  std::string out;
  while (!path.empty()) {
    path.remove_prefix(1);
    const size_t end = path.find('/');
    const std::string_view segment = path.substr(0, end);
    if (segment.empty() && end == std::string_view::npos) {
      out += "/";
      break;
    }
    if (!plain_word(segment)) {
      out += "/*";
      break;
    }
    out.append("/").append(segment);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end);
  }
  if (out.empty()) out = "/";
  if (query_start == std::string_view::npos) return out;
  std::string_view query = target.substr(query_start + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("op=")) {
      const std::string_view op = pair.substr(3);
      out += plain_word(op) ? "?op=" + std::string(op) : std::string("?op=*");
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

OpenFiles raise_open_files(const ServerConfig& config) {
  // Beside the connections: the store connections of each worker (a
  // database file and its write-ahead log, or a socket), the listeners,
  // standard streams, the stop pipe and the event loops' own.
  OpenFiles files;
  files.needed = config.max_connections + config.listen.size() +
                 uint64_t{8} * (config.threads + config.upload_threads) + 32;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return files;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < files.needed &&
      limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? files.needed : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  files.limit =
      limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
  return files;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

const std::vector<std::string>& Server::endpoints() const { return impl_->endpoints; }

openpgp::Result<std::unique_ptr<Server>> Server::open(const ServerConfig& config,
                                                      const HandlerFactory& factory) {
  if (config.threads == 0) return openpgp::Error::invalid_argument("a server needs a thread");
  if (config.listen.empty()) return openpgp::Error::invalid_argument("a server needs an address");
  if (config.max_connections == 0) {
    return openpgp::Error::invalid_argument("a server needs room for a connection");
  }
  auto impl = std::make_unique<Impl>(config);
  openpgp::Result<TrustedProxies> proxies = TrustedProxies::parse(config.trusted_proxies);
  if (!proxies) return proxies.error();
  impl->proxies = std::move(*proxies);
  for (const std::string& listen : config.listen) {
    std::string host;
    unsigned port = 0;
    if (!parse_endpoint(listen, &host, &port)) {
      return openpgp::Error::invalid_argument("bad address " + listen +
                                              ": ADDR:PORT or [IPV6]:PORT");
    }
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) {
      return openpgp::Error::invalid_argument("bad address " + listen +
                                              ": a numeric IPv4 or IPv6 address");
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    tcp::acceptor acceptor(impl->accept_ioc);
    auto failed = [&](const error_code& e) {
      return openpgp::Error::io("cannot listen on " + listen + ": " + e.message());
    };
    if (acceptor.open(endpoint.protocol(), ec); ec) return failed(ec);
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed(ec);
    if (address.is_v6()) {
      if (acceptor.set_option(asio::ip::v6_only(true), ec); ec) return failed(ec);
    }
    if (acceptor.bind(endpoint, ec); ec) return failed(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed(ec);
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return failed(ec);
    impl->endpoints.push_back(endpoint_text(bound));
    impl->acceptors.push_back(std::move(acceptor));
    impl->retry_timers.emplace_back(impl->accept_ioc);
    impl->paused.push_back(false);
  }
  if (config.stop_fd >= 0) {
    const int copy = ::dup(config.stop_fd);
    if (copy < 0) return openpgp::Error::io("cannot watch the stop signal");
    impl->stop_watch.emplace(impl->accept_ioc, copy);
  }
  if (config.on_bound && !config.on_bound(impl->endpoints)) {
    return openpgp::Error::invalid_argument("the server's own settings are refused");
  }
  for (unsigned i = 0; i < config.threads; ++i) {
    openpgp::Result<Handler> handler = factory(i);
    if (!handler) return handler.error();
    impl->workers.push_back(std::make_unique<Worker>(*impl, std::move(*handler)));
  }
  if (config.upload_threads > 0) {
    if (config.upload_queue == 0) {
      return openpgp::Error::invalid_argument("a server needs room for an upload");
    }
    UploadPool& uploads = impl->uploads.emplace();
    uploads.cap = config.upload_queue;
    for (unsigned k = 0; k < config.upload_threads; ++k) {
      openpgp::Result<Handler> handler = factory(config.threads + k);
      if (!handler) return handler.error();
      uploads.handlers.push_back(std::move(*handler));
    }
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::run() {
  Impl& impl = *impl_;
  if (impl.ran) return;
  impl.ran = true;
  impl.accept_guard.emplace(impl.accept_ioc.get_executor());
  const unsigned threads = static_cast<unsigned>(impl.workers.size());
  // Stop signals are the accepting thread's to take.
  const auto block_stop_signals = [] {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  };
  if (impl.uploads) {
    UploadPool& uploads = *impl.uploads;
    for (size_t k = 0; k < uploads.handlers.size(); ++k) {
      uploads.threads.emplace_back([&uploads, &impl, k, block_stop_signals] {
        block_stop_signals();
        uploads.run(k, impl);
      });
    }
  }
  for (const std::unique_ptr<Worker>& w : impl.workers) {
    Worker* worker = w.get();
    worker->guard.emplace(worker->ioc.get_executor());
    worker->thread = std::thread([worker, &impl, threads, block_stop_signals] {
      block_stop_signals();
      for (;;) {
        try {
          worker->ioc.run();
          break;
        } catch (const std::exception& e) {
          storage::report(impl.config.program + ": server: " + e.what(),
                          storage::LogLevel::kError);
        }
      }
      if (impl.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
        asio::post(impl.accept_ioc, [&impl] { impl.drain_timer.cancel(); });
      }
    });
  }
  for (size_t i = 0; i < impl.acceptors.size(); ++i) impl.accept(i);
  if (impl.stop_watch) {
    impl.stop_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                [&impl](error_code ec) {
                                  if (!ec) impl.begin_stop();
                                });
  }
  for (;;) {
    try {
      impl.accept_ioc.run();
      break;
    } catch (const std::exception& e) {
      storage::report(impl.config.program + ": server: " + e.what(), storage::LogLevel::kError);
    }
  }
  for (const std::unique_ptr<Worker>& w : impl.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // The workers are gone: what the upload threads still answer, or never
  // began, is released here once they end.
  if (impl.uploads) {
    impl.uploads->close();
    impl.uploads->join();
  }
}

void Server::stop() {
  Impl* impl = impl_.get();
  asio::post(impl->accept_ioc, [impl] { impl->begin_stop(); });
}

}  // namespace server
