/*
 * Reads serve's command-line options, derives the settings that were not given, and runs the key
 * server until it is told to stop. read_serve_option fills a ServeOptions one argument at a time,
 * serve_misuse judges the options as a whole, and run_serve turns them into a server::ServerConfig
 * and a server::RouteConfig. run_serve opens the mail transport, the upload committer and the
 * server, in that order. The workers' routes share the limiters, the committer and the transport
 * through plain pointers, so these are declared before the server and destroyed after it.
 */
#include "internal/cmd/keystore/serve.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "internal/service/ingest/process.h"
#include "internal/service/mail/message.h"
#include "internal/service/mail/transport.h"
#include "internal/service/server/routes.h"
#include "internal/service/server/server.h"
#include "internal/service/server/upload_committer.h"
#include "internal/service/storage/logger.h"

namespace keystore {
namespace {

using storage::LogLevel;
using storage::report;

// Bounds of the options' values, each inclusive. kMinBody is also the least --upload-bytes other
// than 0, and kMaxMailInterval is a week, 604800 seconds.
constexpr size_t kMaxConnections = 1'000'000;
constexpr size_t kMinBody = 1024;
constexpr size_t kMaxBody = size_t{1} << 30;
constexpr size_t kMaxUploadKeys = 1'000'000'000;
constexpr size_t kMaxUploadBytes = size_t{1} << 40;
constexpr size_t kMaxMailInterval = 7 * 24 * 3600;
constexpr size_t kMaxMailsPerDay = 1000;

// parse_count reads a whole decimal number from 1 to `max`. For an unsigned type from_chars takes
// no sign or leading space and stops at the first character that is no digit, so "12x" ends short
// of the text and is refused. A number too large for size_t leaves n at 0, which the test for 0
// refuses as well.
std::optional<size_t> parse_count(std::string_view text, size_t max) {
  size_t n = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || std::from_chars(text.data(), end, n).ptr != end || n == 0 || n > max) {
    return std::nullopt;
  }
  return n;
}

// parse_duration reads "500ms", "2s" or "2" (seconds), above zero and at
// most an hour.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  long scale = 1000;
  // "ms" is tried before "s", since "500ms" ends with both and would otherwise be cut to "500m".
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with('s')) {
    text.remove_suffix(1);
  }
  // The count is bounded before it is multiplied, so the product is at most 3,600,000 * 1000 and
  // cannot overflow. The second test then bounds the milliseconds: "3600" gives 3,600,000 and
  // passes, "3601" gives 3,601,000 and does not.
  std::optional<size_t> n = parse_count(text, size_t{3'600'000});
  if (!n || *n * static_cast<size_t>(scale) > 3'600'000) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long>(*n) * scale);
}

// parse_upload_count reads a count of keys, 0 for no bound.
std::optional<size_t> parse_upload_count(std::string_view text) {
  // Zero has to be taken here because parse_count refuses it; only the exact text "0" counts, not
  // "00".
  if (text == "0") return size_t{0};
  return parse_count(text, kMaxUploadKeys);
}

// StoreRoutes is a worker's store connection and the routes over it.
struct StoreRoutes {
  // `store` must stay declared before `routes`: members are built in this order and destroyed in
  // reverse, and `routes` is built over *store.
  std::unique_ptr<storage::Store> store;
  server::Routes routes;
  StoreRoutes(std::unique_ptr<storage::Store> s, server::RouteConfig config)
      : store(std::move(s)), routes(*store, std::move(config)) {}
};

}  // namespace

// An argument that is not one of serve's comes back with `taken` false, before *i or the options
// are touched. Once `taken` is true the argument is serve's even if `error` is set. An option
// given twice keeps its last value, except --listen and --trusted-proxy, which gather theirs.
ingest::OptionRead read_serve_option(int argc, char** argv, int* i, ServeOptions* options) {
  const std::string_view arg = argv[*i];
  const std::string_view name = arg.substr(0, arg.find('='));
  ingest::OptionRead read;
  if (name != "--listen" && name != "--threads" && name != "--max-connections" &&
      name != "--max-body" && name != "--base-url" && name != "--request-timeout" &&
      name != "--idle-timeout" && name != "--trusted-proxy" && name != "--upload-keys" &&
      name != "--upload-bytes" && name != "--upload-threads" && name != "--outbox" &&
      name != "--mail-command" && name != "--mail-from" && name != "--mail-interval" &&
      name != "--mails-per-day") {
    return read;
  }
  read.taken = true;
  // The name is kept without its "=value" and before the value is checked; serve_misuse quotes it
  // when the command is another one.
  if (options->first_given.empty()) options->first_given = std::string(name);
  const std::optional<std::string_view> value = ingest::option_value(argc, argv, i, name);
  // An empty value is refused for all of these options, so an empty string in ServeOptions can go
  // on meaning "not given".
  if (!value || value->empty()) {
    read.error = std::string(name) + " needs a value";
    return read;
  }
  if (name == "--listen") {
    std::string address;
    unsigned port = 0;
    // The address and port are parsed only to check them; the list keeps the text as it was given.
    if (!server::parse_endpoint(*value, &address, &port)) {
      read.error = "--listen needs ADDR:PORT or [IPV6]:PORT, not " + std::string(*value);
    } else {
      options->listen.emplace_back(*value);
    }
  } else if (name == "--threads") {
    const std::optional<unsigned> n = ingest::parse_jobs(*value);
    if (!n) {
      read.error = "--threads needs a number from 1 to " + std::to_string(ingest::kMaxJobs);
    } else {
      options->threads = *n;
    }
  } else if (name == "--upload-threads") {
    const std::optional<unsigned> n = ingest::parse_jobs(*value);
    if (!n) {
      read.error =
          "--upload-threads needs a number from 1 to " + std::to_string(ingest::kMaxJobs);
    } else {
      options->upload_threads = *n;
    }
  } else if (name == "--max-connections") {
    const std::optional<size_t> n = parse_count(*value, kMaxConnections);
    if (!n) {
      read.error = "--max-connections needs a number from 1 to " + std::to_string(kMaxConnections);
    } else {
      options->max_connections = *n;
    }
  } else if (name == "--max-body") {
    const std::optional<size_t> n = ingest::parse_size(*value, kMinBody, kMaxBody);
    if (!n) {
      read.error = "--max-body needs a size from 1K to 1G";
    } else {
      options->max_body = *n;
    }
  } else if (name == "--base-url") {
    options->base_url = std::string(*value);
  } else if (name == "--outbox") {
    options->outbox = std::string(*value);
  } else if (name == "--mail-command") {
    options->mail_command = std::string(*value);
  } else if (name == "--mail-from") {
    options->mail_from = std::string(*value);
  } else if (name == "--mail-interval") {
    const std::optional<size_t> n = parse_count(*value, kMaxMailInterval);
    if (!n) {
      read.error = "--mail-interval needs seconds from 1 to " + std::to_string(kMaxMailInterval);
    } else {
      // The cast loses nothing, as parse_count has bounded the number by kMaxMailInterval.
      options->mail_interval = static_cast<int64_t>(*n);
    }
  } else if (name == "--mails-per-day") {
    const std::optional<size_t> n = parse_count(*value, kMaxMailsPerDay);
    if (!n) {
      read.error = "--mails-per-day needs a number from 1 to " + std::to_string(kMaxMailsPerDay);
    } else {
      options->mails_per_day = static_cast<int64_t>(*n);
    }
  } else if (name == "--trusted-proxy") {
    if (!server::parse_address_range(*value)) {
      read.error =
          "--trusted-proxy needs an IPv4 or IPv6 address or ADDR/BITS, not " + std::string(*value);
    } else {
      options->trusted_proxies.emplace_back(*value);
    }
  } else if (name == "--upload-keys") {
    const std::optional<size_t> n = parse_upload_count(*value);
    if (!n) {
      read.error = "--upload-keys needs a number of keys a minute, 0 for no bound";
    } else {
      options->upload_keys = *n;
    }
  } else if (name == "--upload-bytes") {
    // "0" is taken before parse_size, which is given kMinBody as its lower bound.
    const std::optional<size_t> n = *value == "0"
                                        ? std::optional<size_t>(0)
                                        : ingest::parse_size(*value, kMinBody, kMaxUploadBytes);
    if (!n) {
      read.error = "--upload-bytes needs a size a minute from 1K (K, M, G), 0 for no bound";
    } else {
      options->upload_bytes = *n;
    }
  } else {
    // Only --request-timeout and --idle-timeout get this far. An option added to the list of names
    // above without a branch of its own would be read here as --idle-timeout.
    const std::optional<std::chrono::milliseconds> d = parse_duration(*value);
    if (!d) {
      read.error = std::string(name) + " needs a duration (500ms, 10s) up to an hour";
    } else if (name == "--request-timeout") {
      options->request_timeout = *d;
    } else {
      options->idle_timeout = *d;
    }
  }
  return read;
}

// With no serve option given there is nothing to object to, whatever the command. For another
// command the first one is named: --threads given to stats yields "--threads is for serve, not
// stats".
std::string serve_misuse(const ServeOptions& options, std::string_view command) {
  if (options.first_given.empty()) return {};
  if (command != "serve") return options.first_given + " is for serve, not " + std::string(command);
  if (!options.outbox.empty() && !options.mail_command.empty()) {
    return "--outbox and --mail-command are two ways to send mail: give one";
  }
  return {};
}

// The "sqlite:" prefix is tested first, so a path after it may itself contain "://".
// "sqlite:/srv/keys.db" gives "/srv/outbox"; "keys.db" has no parent folder and gives "outbox",
// relative to the working directory.
std::string default_outbox(const std::string& store_url) {
  constexpr std::string_view kSqlite = "sqlite:";
  std::string_view path = store_url;
  if (path.starts_with(kSqlite)) {
    path.remove_prefix(kSqlite.size());
  } else if (path.find("://") != std::string_view::npos) {
    return {};
  }
  return (std::filesystem::path(path).parent_path() / "outbox").string();
}

std::string default_base_url(std::string_view endpoint) {
  return "http://" + std::string(endpoint);
}

std::string default_mail_from(std::string_view base_url) {
  std::string_view host = base_url.substr(base_url.find("//") + 2);
  host = host.substr(0, host.find('/'));
  if (host.starts_with('[')) return "keyserver@localhost";
  host = host.substr(0, host.find(':'));
  return "keyserver@" + std::string(host.empty() ? "localhost" : host);
}

// Each step that can fail is reported and returns 2 before the server runs. The lambdas below
// capture locals by reference, so what they use has to stay in scope until the server is gone.
int run_serve(const ServeOptions& options, const std::string& store_url,
              const storage::KeyPolicy& policy) {
  server::ServerConfig config;
  // With no --listen, ServerConfig's own default stands.
  if (!options.listen.empty()) config.listen = options.listen;
  config.threads = options.threads != 0 ? options.threads : ingest::online_cores();
  // This reads config.threads, so it has to follow the line that settles it. With 16 threads the
  // default is 8 upload threads, with 4 it is 4.
  config.upload_threads = options.upload_threads != 0
                              ? options.upload_threads
                              : std::min(config.threads, kMaxDefaultUploadThreads);
  config.max_connections = options.max_connections;
  config.max_body = options.max_body;
  config.base_url = options.base_url;
  config.trusted_proxies = options.trusted_proxies;
  config.request_timeout = options.request_timeout;
  config.idle_timeout = options.idle_timeout;
  config.stop_fd = ingest::stop_signal_fd();
  if (config.stop_fd < 0) {
    report("keystore: cannot watch for SIGTERM and SIGINT", LogLevel::kError);
    return 2;
  }
  // It takes the finished config, so the settings above come first. Too low a limit is only a
  // warning, and serve goes on.
  const server::OpenFiles files = server::raise_open_files(config);
  if (files.limit < files.needed) {
    report("keystore: at most " + std::to_string(files.limit) +
               " open files (ulimit -n), fewer than the " + std::to_string(files.needed) +
               " that --max-connections " + std::to_string(config.max_connections) +
               " needs: connections past it wait to be accepted",
           LogLevel::kWarning);
  }
  // Every worker's routes count uploads in the one limiter, which outlives
  // the server.
  std::unique_ptr<server::UploadLimiter> limiter;
  // When both bounds are 0 no limiter is made and the routes get a null pointer.
  if (options.upload_keys != 0 || options.upload_bytes != 0) {
    server::UploadLimit limit;
    limit.keys = options.upload_keys;
    limit.bytes = options.upload_bytes;
    limiter = std::make_unique<server::UploadLimiter>(limit);
  }
  // The mail limiter is an UploadLimiter that counts messages in place of keys. The fields are
  // given by position: 10 a minute, 0 for bytes, and the default max_clients. Unlike the upload
  // limiter it is made whatever the options.
  std::unique_ptr<server::UploadLimiter> mail_limiter = std::make_unique<server::UploadLimiter>(
      server::UploadLimit{kClientMailsPerMinute, 0, server::UploadLimit{}.max_clients});
  // The transport is opened before the server listens, so that an outbox
  // that cannot be made stops serve at once rather than at the first
  // message.
  std::unique_ptr<mail::Transport> transport;
  const std::string outbox = options.outbox.empty() ? default_outbox(store_url) : options.outbox;
  // --mail-command is tested first because `outbox` is usually not empty even when --outbox was
  // not given: an SQLite store supplies a default.
  if (!options.mail_command.empty()) {
    openpgp::Result<std::unique_ptr<mail::Transport>> opened =
        mail::open_command(options.mail_command, kMailCommandTimeout);
    if (!opened) {
      report("keystore: --mail-command: " + opened.error().text, LogLevel::kError);
      return 2;
    }
    transport = std::move(*opened);
  } else if (!outbox.empty()) {
    openpgp::Result<std::unique_ptr<mail::Transport>> opened = mail::open_maildir(outbox);
    if (!opened) {
      report("keystore: the outbox " + outbox + ": " + opened.error().text, LogLevel::kError);
      return 2;
    }
    transport = std::move(*opened);
  } else {
    // Here the store's URL has a "://" and no "sqlite:" prefix, so default_outbox gave nothing.
    // `transport` stays null and serve goes on without mail.
    report(
        "keystore: no --outbox or --mail-command for a store on PostgreSQL: no mail is sent, "
        "and no address can be verified through the server",
        LogLevel::kWarning);
  }

  // One writer for every upload, on a store connection of its own; it
  // outlives the server, whose upload threads wait for it.
  openpgp::Result<std::unique_ptr<storage::Store>> writer =
      storage::Store::open(store_url, policy, storage::Access::kReadWrite);
  if (!writer) {
    report("keystore: " + writer.error().text, LogLevel::kError);
    return 2;
  }
  // The upload threads wait while their batch is put: its merges may take
  // as many.
  (*writer)->set_merge_threads(config.upload_threads);
  // The committer takes the store over, so anything to be set on the writer has to be set before
  // this.
  openpgp::Result<std::unique_ptr<server::UploadCommitter>> committer =
      server::UploadCommitter::start(std::move(*writer));
  if (!committer) {
    report("keystore: " + committer.error().text, LogLevel::kError);
    return 2;
  }

  // `routes` is the pattern for all the workers: on_bound completes its base_url and mail_from,
  // and the factory then copies it into each StoreRoutes.
  server::RouteConfig routes;
  routes.base_url = options.base_url;
  routes.upload_limiter = limiter.get();
  routes.committer = committer->get();
  routes.max_body = options.max_body;
  routes.transport = transport.get();
  routes.mail_limiter = mail_limiter.get();
  routes.mail_policy.interval = options.mail_interval;
  routes.mail_policy.per_day = options.mails_per_day;
  // The links in the messages need the server's address: when it is not
  // given, the first address the server is bound to (port 0 included), as
  // soon as it is bound and before any worker's routes are made.
  std::string mail_problem;
  config.on_bound = [&](const std::vector<std::string>& endpoints) {
    if (routes.base_url.empty() && !endpoints.empty()) {
      routes.base_url = default_base_url(endpoints.front());
    }
    routes.mail_from =
        options.mail_from.empty() ? default_mail_from(routes.base_url) : options.mail_from;
    // With no transport a derived From has no use and is not checked; one given with --mail-from
    // is checked all the same.
    if (!transport && options.mail_from.empty()) return true;
    if (openpgp::Status checked = mail::check_config({routes.mail_from, routes.base_url});
        !checked.ok()) {
      // The reason is kept in mail_problem, since the return value can only say that startup must
      // stop.
      mail_problem = checked.error().text;
      return false;
    }
    return true;
  };
  const server::HandlerFactory factory = [&](unsigned) -> openpgp::Result<server::Handler> {
    openpgp::Result<std::unique_ptr<storage::Store>> store =
        storage::Store::open(store_url, policy, storage::Access::kReadWrite);
    if (!store) return store.error();
    // The cache is set before the store is handed to any routes. With 16 workers and 8 upload
    // threads, 24 caches of 4 MiB come to 96 MiB.
    if (openpgp::Status cached = (*store)->set_cache(kConnectionCache); !cached) return cached.error();
    // The handler holds the worker by shared_ptr, so copies of it share one connection, which
    // lives as long as the last copy.
    auto worker = std::make_shared<StoreRoutes>(std::move(*store), routes);
    return server::Handler(
        [worker](const server::Request& request) { return worker->routes.handle(request); });
  };
  openpgp::Result<std::unique_ptr<server::Server>> opened = server::Server::open(config, factory);
  if (!opened) {
    // A non-empty mail_problem means that on_bound refused the settings, and its text names the
    // options to correct.
    report("keystore: " + (mail_problem.empty() ? opened.error().text
                                                : "--mail-from or --base-url: " + mail_problem),
           LogLevel::kError);
    return 2;
  }
  server::Server& running = **opened;
  for (const std::string& endpoint : running.endpoints()) {
    report("keystore: listening on " + endpoint, LogLevel::kInfo);
  }
  running.run();
  // The signal is looked at after run() has returned; 0 means none was recorded, and then nothing
  // is said. The exit status is 0 either way.
  if (const int signal = ingest::stop_signal.load(); signal != 0) {
    report("keystore: stopped by " + ingest::signal_text(signal), LogLevel::kInfo);
  }
  return 0;
}

}  // namespace keystore
