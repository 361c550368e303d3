// keystore serve: the key server over the store, in the foreground. Each
// worker and upload thread opens the store read-write for itself and
// answers through the routes over it (server/routes.h); the uploads' keys
// are stored by one committing thread with a connection of its own
// (server/upload_committer.h). The wire, its bounds and the request log are
// the server's (server/server.h). It stops on SIGTERM or SIGINT once the
// requests in flight are answered.
//
// Mail (the verification and management messages) goes to a Maildir,
// --outbox DIR, by default `outbox` beside an SQLite store's file (where
// the operator already keeps the server's state, and where a systemd
// unit's state folder is writable), or through --mail-command. A store on
// PostgreSQL has no file to stand beside: there mail is sent only when one
// of the two is given, and without it the pages that send mail say that
// none is sent. A message is sent within the request that asks for it, on
// the thread that answers it: a Maildir file takes a write and an fsync,
// and a command is bounded by kMailCommandTimeout, within the client's
// patience.
#ifndef KEYSTORE_SERVE_H_
#define KEYSTORE_SERVE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/ingest/options.h"
#include "internal/service/store/store.h"

namespace keystore {

// kMaxDefaultUploadThreads bounds how many threads read and check uploads
// when --upload-threads is not given: as many as answer lookups, up to
// this. An upload thread is busy for the whole of one upload, so fewer
// than the clients uploading at once leave uploads waiting while cores are
// idle; each holds a store connection (PostgreSQL allows 100 by default).
inline constexpr unsigned kMaxDefaultUploadThreads = 8;

// kConnectionCache is the page cache of each worker's and upload thread's
// store connection: a lookup reads a few pages of an index and a key's
// text, which the system's file cache holds as well, and the connections
// are many (with SQLite's 64 MiB each, 16 workers under 256 connections
// took 845 MiB). The uploads' one writer keeps the store's larger cache.
inline constexpr size_t kConnectionCache = size_t{4} << 20;

// kMailCommandTimeout bounds one run of --mail-command.
inline constexpr std::chrono::seconds kMailCommandTimeout{10};
// kClientMailsPerMinute bounds the messages one client (an IPv4 address or
// an IPv6 /64) may ask for a minute, whatever the addresses: each address
// has its own limits in the store besides.
inline constexpr size_t kClientMailsPerMinute = 10;

// default_outbox gives the Maildir of a store at `store_url` when --outbox
// is not given: `outbox` beside an SQLite store's file; empty for a store
// on PostgreSQL.
std::string default_outbox(const std::string& store_url);

// default_base_url gives the base URL of a server listening on `endpoint`
// ("127.0.0.1:PORT", "[::1]:PORT"), and default_mail_from the From of a
// server at `base_url`: keyserver@ its host, or @localhost for a host that
// is an IPv6 address.
std::string default_base_url(std::string_view endpoint);
std::string default_mail_from(std::string_view base_url);

// ServeOptions are serve's options.
struct ServeOptions {
  std::vector<std::string> listen;           // --listen, repeatable; none: 127.0.0.1:11371
  unsigned threads = 0;                      // --threads; 0: the online cores
  unsigned upload_threads = 0;               // --upload-threads; 0: see kMaxDefaultUploadThreads
  size_t max_connections = 4096;             // --max-connections
  size_t max_body = size_t{8} << 20;         // --max-body
  std::string base_url;                      // --base-url
  std::vector<std::string> trusted_proxies;  // --trusted-proxy, repeatable
  std::string outbox;                        // --outbox DIR
  std::string mail_command;                  // --mail-command CMD
  std::string mail_from;                     // --mail-from MAILBOX; empty: keyserver@HOST
  int64_t mail_interval = storage::kDefaultMailInterval;  // --mail-interval SECONDS
  int64_t mails_per_day = storage::kDefaultMailsPerDay;   // --mails-per-day N
  size_t upload_keys = 1000;               // --upload-keys, a client's a minute; 0: unbounded
  size_t upload_bytes = size_t{64} << 20;  // --upload-bytes, likewise
  // Not in the help: for tests that need a short deadline.
  std::chrono::milliseconds request_timeout{10'000};  // --request-timeout
  std::chrono::milliseconds idle_timeout{5'000};      // --idle-timeout
  std::string first_given;  // the first of these options on the command line
};

// read_serve_option reads argv[*i] into `options` when it is one of serve's
// options, moving *i past its value. A missing or bad value is a usage
// error, whose text it gives.
ingest::OptionRead read_serve_option(int argc, char** argv, int* i, ServeOptions* options);

// serve_misuse gives the usage error of serve's options given to `command`
// (empty when there is none).
std::string serve_misuse(const ServeOptions& options, std::string_view command);

// run_serve serves the store at `store_url` until a stop signal, first
// raising the open-file limit for --max-connections (and saying so when it
// stays below). Returns the exit status: 0 once stopped, 2 when an address
// cannot be listened on, the store cannot be opened, the outbox cannot be
// made or the From or base URL do not read (each reported).
int run_serve(const ServeOptions& options, const std::string& store_url,
              const storage::KeyPolicy& policy);

}  // namespace keystore

#endif  // KEYSTORE_SERVE_H_
