// The key server's web pages: server-rendered HTML that needs no script,
// for the people whose client is a browser. Each page is a function of the
// plain values it shows; the routes decide what those are and which page
// answers.
//
// Every text that reaches a page from outside (a user ID, an address, a
// search as typed, a token in a form) goes through html_escape, once, here:
// a user ID is attacker-chosen, and the pages are where it would run. The
// responses carry a Content-Security-Policy that allows no script at all
// and forms that post only to this server, so that a fault in the escaping
// still runs nothing; pages that hold a token are never cached and send no
// Referer.
#ifndef SERVER_PAGES_H_
#define SERVER_PAGES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/server/http.h"

namespace server {

// html_escape gives `text` as it may stand in an element's text or in a
// quoted attribute value: & < > " ' as character references.
std::string html_escape(std::string_view text);

// Caching is how long a page may be kept by a browser or proxy.
enum class Caching {
  kNever,   // no-store: a page with a token, an answer to a post
  kBriefly  // public, max-age of five minutes: the pages that do not change
};

// page_response wraps `main` (HTML) in the site's layout as a response of
// `status`, with the headers every page carries.
Response page_response(unsigned status, std::string_view title, std::string_view main,
                       Caching caching);

// style_response is the site's style sheet, the one resource the pages
// load (/assets/style.css).
Response style_response();

// SiteFacts are what the home and about pages say about this server.
struct SiteFacts {
  size_t max_body = 0;             // the largest upload, in octets
  size_t max_keys_per_upload = 0;  // keys in one upload
  int64_t mail_interval = 0;       // seconds between messages to one address
  unsigned mails_per_day = 0;      // messages to one address a day
};

std::string home_page(const SiteFacts& facts);
std::string about_page(const SiteFacts& facts);

// ShownKey is a key as a search result shows it: only what is published.
struct ShownKey {
  std::string fingerprint;  // uppercase hex
  std::string created;      // as a day, "2027-01-04"
  bool revoked = false;
  std::vector<std::string> user_ids;  // its verified user IDs
};

// search_page answers a search of `query` (as typed): the keys found, or a
// word on what a search finds when none is.
std::string search_page(std::string_view query, const std::vector<ShownKey>& keys);

// AddressState is one address of an uploaded key and what it is now:
// "unpublished", "pending" (a message was sent), "published" or "revoked".
struct AddressState {
  std::string address;
  std::string state;
};

// upload_page answers an upload: the key's fingerprint and each address
// with a button that asks for its verification message, the upload token
// carried by the form (never shown as text).
std::string upload_page(std::string_view fingerprint, const std::vector<AddressState>& addresses,
                        std::string_view upload_token);

// SentState is what asking for one address's message did.
struct SentState {
  std::string address;
  bool sent = false;
  int64_t retry_after = 0;  // seconds, when refused for the rate limit
  std::string reason;       // why it was not sent, when not
};
std::string request_sent_page(const std::vector<SentState>& results);

// verify_page shows what pressing its button publishes: the address, the
// user ID and the key; the button posts back to /verify/TOKEN.
std::string verify_page(std::string_view token, std::string_view address, std::string_view user_id,
                        std::string_view fingerprint);
std::string verified_page(std::string_view address, std::string_view fingerprint);

// manage_page asks for an address to send a management link to;
// manage_sent_page says the same whether or not anything is published
// under it, so that it tells nobody what the store holds.
std::string manage_page();
std::string manage_sent_page(std::string_view address);

// ManagedKey is a key whose addresses a manage token may unpublish.
struct ManagedKey {
  std::string fingerprint;
  std::vector<std::string> addresses;  // published
};
std::string manage_token_page(std::string_view token, const std::vector<ManagedKey>& keys);

// notice_page is a short page with a heading and a paragraph: an error, or
// that something was done.
std::string notice_page(std::string_view heading, std::string_view text);

}  // namespace server

#endif  // SERVER_PAGES_H_
