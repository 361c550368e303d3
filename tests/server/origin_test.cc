// The same-origin rule for the pages' posts.
#include "internal/service/server/origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Origin, OfAUrlIsItsSchemeHostAndPortWithoutTheDefault) {
  struct Case {
    std::string url, origin;
  };
  // The host is lowercased, and the path and query are dropped. A port is left out only if it is
  // its own scheme's default: 443 goes from https but stays on http. An IPv6 host keeps its
  // brackets. The empty result means the text has no usable origin, as with another scheme, no
  // host or a user name before the host.
  const std::vector<Case> cases = {
      {"https://Keys.Example/", "https://keys.example"},
      {"https://keys.example:443/path?q", "https://keys.example"},
      {"http://keys.example:80", "http://keys.example"},
      {"http://keys.example:443", "http://keys.example:443"},
      {"http://127.0.0.1:11371", "http://127.0.0.1:11371"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://[::1]", "http://[::1]"},
      {"ftp://keys.example", ""},
      {"null", ""},
      {"https://", ""},
      {"https://user@keys.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(server::origin_of(c.url), c.origin);
  }
}

TEST(Origin, ABrowsersPostFromAnotherSiteIsCrossSite) {
  struct Case {
    std::string origin, fetch_site, host, base;
    bool cross;
  };
  // The rows fix which header wins. A cross-site Sec-Fetch-Site refuses even a matching Origin,
  // and same-origin admits even the Origin "null"; none admits a request without an Origin but not
  // one with "null". Otherwise Origin is compared as a whole, so another scheme or a longer host
  // name differs. The base URL is reduced to its origin first: a trailing slash or :443 changes
  // nothing. With neither base nor Host there is nothing to match, so an Origin counts as
  // cross-site.
  const std::vector<Case> cases = {
      // curl and gpg send neither header.
      {"", "", "keys.example", "https://keys.example", false},
      {"https://keys.example", "same-origin", "", "https://keys.example/", false},
      {"https://keys.example", "", "", "https://keys.example:443", false},
      {"", "none", "", "https://keys.example", false},
      {"", "Same-Origin", "", "https://keys.example", false},
      {"https://evil.example", "", "", "https://keys.example", true},
      {"https://keys.example.evil.example", "", "", "https://keys.example", true},
      {"http://keys.example", "", "", "https://keys.example", true},
      {"null", "", "", "https://keys.example", true},
      // The pages' own posts, from a page that sends no Referer.
      {"null", "same-origin", "", "https://keys.example", false},
      {"null", "none", "", "https://keys.example", true},
      {"null", "cross-site", "", "https://keys.example", true},
      {"", "cross-site", "", "https://keys.example", true},
      {"", "same-site", "", "https://keys.example", true},
      {"https://keys.example", "cross-site", "", "https://keys.example", true},
      // Without a base URL, the Host the browser asked.
      {"http://127.0.0.1:8080", "", "127.0.0.1:8080", "", false},
      {"http://127.0.0.1:8081", "", "127.0.0.1:8080", "", true},
      {"http://127.0.0.1:8080", "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.fetch_site + " " + c.host + " " + c.base);
    server::Request request;
    request.method = "POST";
    request.origin = c.origin;
    request.sec_fetch_site = c.fetch_site;
    request.host = c.host;
    EXPECT_EQ(server::cross_site(request, c.base), c.cross);
  }
}

}  // namespace
