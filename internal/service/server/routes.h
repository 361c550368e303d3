// The key server's routes: HKP as gpg speaks it (/pks/lookup, /pks/add) and
// the JSON lookup API (/vks/v1/by-fingerprint, by-keyid, by-email), over
// one store connection. What is served is what a key's owner verified:
// a key with only its verified user IDs (and without user IDs when none is
// verified), found by address only through a verified user ID.
//
// A Routes object belongs to one worker thread, with that thread's store
// connection; the server makes one per thread.
#ifndef SERVER_ROUTES_H_
#define SERVER_ROUTES_H_

#include <cstddef>
#include <string>

#include "internal/service/server/http.h"
#include "internal/service/store/store.h"

namespace server {

// RouteLimits bounds what an upload may carry.
struct RouteLimits {
  size_t max_keys_per_upload = 1000;
};

class Routes {
 public:
  // Routes answers over `store`, which it does not own and which outlives it.
  Routes(storage::Store& store, RouteLimits limits = {}) : store_(store), limits_(limits) {}

  // handle answers one request: never throws for any input (a request it
  // cannot answer well is a 4xx or 5xx response).
  Response handle(const Request& request);

 private:
  storage::Store& store_;
  RouteLimits limits_;
};

}  // namespace server

#endif  // SERVER_ROUTES_H_
