// Stands in for the routes until they are written: every request is
// answered 501, so that keystore serve builds and its wire can be tried.
#include "internal/service/server/routes.h"

namespace server {

Response Routes::handle(const Request&) {
  (void)store_;
  (void)limits_;
  return text_response(501, "Not implemented");
}

}  // namespace server
