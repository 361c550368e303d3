// The same-origin rule for the pages' forms: a post that a browser sends
// from another site is refused, so that no other page can make a visitor's
// browser upload, ask for mail, publish or unpublish in their name. A
// browser names where a post comes from in Origin (every post of a form
// since long) and in Sec-Fetch-Site (newer browsers); a client that is no
// browser (curl, gpg) sends neither and is not refused for it, for it
// carries no visitor's standing that another site could borrow.
//
// The JSON API is not ruled here: it takes application/json only, which a
// page of another site cannot send without a CORS preflight that this
// server never grants.
#ifndef SERVER_ORIGIN_H_
#define SERVER_ORIGIN_H_

#include <string>
#include <string_view>

#include "internal/service/server/http.h"

namespace server {

// origin_of gives the origin of an http(s) URL, "scheme://host[:port]" in
// lower case without a default port (80 for http, 443 for https); empty for
// another text.
std::string origin_of(std::string_view url);

// cross_site tells whether `request` is a browser's post from another
// site: its Sec-Fetch-Site is present and neither "same-origin" nor "none",
// or its Origin is present and is not the origin of `base_url` (of
// "http://" + its Host when `base_url` is empty). An Origin of "null" is
// what a browser sends for a post from a page with Referrer-Policy
// no-referrer, as the pages are: it passes only with a Sec-Fetch-Site of
// "same-origin".
bool cross_site(const Request& request, std::string_view base_url);

}  // namespace server

#endif  // SERVER_ORIGIN_H_
