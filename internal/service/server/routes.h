// The key server's routes: HKP as gpg speaks it (/pks/lookup, /pks/add),
// the JSON API (/vks/v1/by-fingerprint, by-keyid, by-email, upload,
// request-verify), the web pages of the verification flow (web.h) and the
// Web Key Directory, over one store connection. What is served is what a
// key's owner verified: a key with only its verified user IDs (and without
// user IDs when none is verified), found by address only through the key
// that its owner verified the address for last.
//
// A Routes object belongs to one worker thread, with that thread's store
// connection; the server makes one per thread.
#ifndef SERVER_ROUTES_H_
#define SERVER_ROUTES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/openpgp/bytes.h"
#include "internal/service/mail/message.h"
#include "internal/service/mail/transport.h"
#include "internal/service/server/client_limits.h"
#include "internal/service/server/http.h"
#include "internal/service/server/upload_committer.h"
#include "internal/service/store/store.h"

namespace server {

// RouteConfig is what the routes are told beside the store.
struct RouteConfig {
  // max_keys_per_upload bounds the keys of one /pks/add.
  size_t max_keys_per_upload = 1000;
  // base_url is the server's address as its clients reach it; the /pks/add
  // answer names it as where a key's addresses are published. Empty: not
  // named.
  std::string base_url;
  // upload_limiter, when set, bounds each client's uploads (429 past it,
  // before the store is touched). Shared by every worker's routes; not
  // owned, and it outlives them.
  UploadLimiter* upload_limiter = nullptr;
  // max_body is the server's bound on a request body, which the pages
  // name as the largest upload.
  size_t max_body = size_t{8} << 20;

  // transport carries the verification and management messages, not
  // owned, shared by every worker's routes; none: the routes that send
  // mail answer 503 and send nothing.
  mail::Transport* transport = nullptr;
  // mail_from is the messages' From mailbox (mail::check_config passed it
  // with base_url).
  std::string mail_from;
  // mail_policy is the tokens' lifetimes and each address's mail limits,
  // which the store keeps and enforces.
  storage::MailPolicy mail_policy;
  // mail_limiter, when set, bounds the messages each client asks for
  // (counted as keys, a minute), whatever the addresses: shared and not
  // owned, as upload_limiter.
  UploadLimiter* mail_limiter = nullptr;
  // now gives the time in seconds since the epoch; empty: the system clock.
  std::function<int64_t()> now;
  // committer, when set, stores the uploads' keys in place of the routes'
  // own store connection, on its one writing thread. Not owned; it
  // outlives the routes.
  UploadCommitter* committer = nullptr;
};

class Routes {
 public:
  // Routes answers over `store`, which it does not own and which outlives it.
  Routes(storage::Store& store, RouteConfig config = {})
      : store_(store), config_(std::move(config)) {}

  // handle answers one request: never throws for any input (a request it
  // cannot answer well is a 4xx or 5xx response).
  Response handle(const Request& request);

 private:
  storage::Store& store_;
  RouteConfig config_;
  // secret_ is the store's upload-token secret, asked of the store once.
  std::optional<openpgp::Bytes> secret_;
};

}  // namespace server

#endif  // SERVER_ROUTES_H_
