// The routes of the verification flow: the web pages (/, /about, /search,
// /upload, /verify/TOKEN, /manage, /manage/TOKEN and the style sheet),
// the JSON API's posts (/vks/v1/upload, /vks/v1/request-verify) and the
// Web Key Directory (/.well-known/openpgpkey/...). The HKP and JSON lookups
// are routes.cc's; what the steps do over the store and the mail is
// flow.h's; how the pages look is pages.h's.
//
// Every post of the pages is refused when a browser sends it from another
// site (origin.h). A token travels in a path or a form and is never
// logged (the server's log_target cuts it) nor shown as text; an unknown,
// used or expired token gets 404 and changes nothing.
#ifndef SERVER_WEB_H_
#define SERVER_WEB_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/openpgp/bytes.h"
#include "internal/service/server/http.h"
#include "internal/service/server/routes.h"
#include "internal/service/store/store.h"

namespace server {

// Site is what a route of the flow answers over: the worker's store, the
// routes' config, the upload-token secret (asked of the store at its first
// use and kept) and the time of the request.
struct Site {
  storage::Store& store;
  const RouteConfig& config;
  std::optional<openpgp::Bytes>& secret;
  int64_t now = 0;
};

// web_route answers `request` when its `path` is one of the pages' or
// WKD's; none for another path.
std::optional<Response> web_route(Site& site, const Request& request, std::string_view path,
                                  std::string_view query);

// api_route answers the JSON API's posts (`path` /vks/v1/upload or
// /vks/v1/request-verify); none for another path.
std::optional<Response> api_route(Site& site, const Request& request, std::string_view path);

// upload_secret gives the site's upload-token secret; none when the store
// cannot give it.
const openpgp::Bytes* upload_secret(Site& site);

}  // namespace server

#endif  // SERVER_WEB_H_
