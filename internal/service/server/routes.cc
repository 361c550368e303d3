/*
 * Turns one parsed HTTP request into one response. Routes::handle bundles the store, the
 * configuration, the upload secret and the current time into a Site and gives it to route, which
 * splits the target at its `?` and picks a handler by path. Key lookups (lookup and vks) reduce
 * their input to a Search, ask the store by handle or by address, and answer through the same
 * helpers, so both report misses and store failures alike. Uploads (add) pass the client's limiter
 * before the form is parsed. Paths not settled here are offered to api_route and web_route, and
 * end as a 404 when neither answers.
 */
#include "internal/service/server/routes.h"

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/service/server/hkp_index.h"
#include "internal/service/server/lookup.h"
#include "internal/service/server/pages.h"
#include "internal/service/server/query.h"
#include "internal/service/server/uploads.h"
#include "internal/service/server/web.h"
#include "internal/service/store/stored_key.h"

namespace server {

namespace {

using openpgp::Result;
using storage::PGPkey;

constexpr std::string_view kPgpKeys = "application/pgp-keys";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr std::string_view kNameSearchRefused =
    "search by name or by part of an address is not offered: keys are found by fingerprint, "
    "key ID (16 hex digits) or an exact address that its owner verified, so that no one can "
    "list the addresses this server holds";
constexpr std::string_view kShortIdRefused =
    "short key IDs (8 hex digits) collide by design: search by fingerprint or by 16-digit key ID";
constexpr std::string_view kNoMailSentence = "No mail is sent for an upload.";
constexpr std::string_view kUidlessNote =
    "A key with no verified user ID is served without user IDs: gpg skips such a key when it "
    "does not hold it yet, and merges it into the key it holds, so revocations and new subkeys "
    "still reach everyone who has the key.";

// An absent count leaves the results header out, while a count of 0 is sent. So a 404 for a
// missing key says `X-HKP-Results-Count: 0`, and a 400 or 503, where nothing was searched to the
// end, carries no count.
Response with_lookup_headers(Response r, std::optional<size_t> count) {
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (count) r.headers.emplace_back("X-HKP-Results-Count", std::to_string(*count));
  return r;
}

Response lookup_text(unsigned status, std::string_view text, std::optional<size_t> count = {}) {
  return with_lookup_headers(text_response(status, std::string(text)), count);
}

// HTTP requires a 405 to carry an Allow header, so the accepted method goes both there and in the
// text.
Response method_not_allowed(std::string_view allow) {
  Response r = text_response(405, "method not allowed: use " + std::string(allow));
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// The store's own error is dropped rather than shown to the client. Lookups wrap this answer in
// with_lookup_headers so that it carries the cross-origin header too.
Response store_failed() {
  return text_response(503, "the store could not answer; try again later");
}

Response key_response(const Served& served) {
  Response r;
  r.content_type = std::string(kPgpKeys);
  r.body = served.text;
  return with_lookup_headers(std::move(r), 1);
}

// lists_v6 tells whether a listing may hold version 6 keys for this client:
// gpg 2.2 takes a listing with a 64-digit fingerprint for "not found", and
// its dirmngr sends no User-Agent.
bool lists_v6(std::string_view user_agent) {
  return !user_agent.empty() && user_agent.find("GnuPG/2.2") == std::string_view::npos;
}

// The page is built by plain concatenation, so text that comes from a key must go through
// html_escape before it is added. An empty list is valid and reads "0 keys found."
std::string index_page(std::span<const ListedKey> keys) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Key search</title></head>"
      "<body>\n<h1>Key search</h1>\n";
  page +=
      "<p>" + std::to_string(keys.size()) + (keys.size() == 1 ? " key" : " keys") + " found.</p>\n";
  for (const ListedKey& key : keys) {
    // The link leads back to lookup with op=get. Its `&amp;` is the HTML spelling of `&`, which
    // the browser undoes before it sends the query.
    page += "<pre>pub " + html_escape(std::to_string(key.bits)) + " bit, algorithm " +
            std::to_string(key.algorithm) +
            ", <a href=\"/pks/lookup?op=get&amp;options=mr&amp;search=0x" +
            html_escape(key.fingerprint) + "\">" + html_escape(key.fingerprint) + "</a>, created " +
            day_of(key.created);
    if (key.expires) page += ", expires " + day_of(key.expires);
    if (key.revoked) page += " (revoked)";
    if (key.expired) page += " (expired)";
    page += "\n";
    if (key.uids.empty()) page += "    (no verified user ID)\n";
    for (const ListedUid& uid : key.uids) {
      page += "uid " + html_escape(uid.name);
      if (uid.revoked) page += " (revoked)";
      if (uid.expired) page += " (expired)";
      page += "\n";
    }
    page += "</pre>\n";
  }
  page += "<p>" + html_escape(kUidlessNote) + "</p>\n</body></html>\n";
  return page;
}

// The op is judged before the search, so an unknown op is a 501 even when the search is missing
// too. The op and search pointers point into `query`, which must stay alive and unchanged while
// they are used.
Response lookup(storage::Store& store, const Request& request, std::string_view query_text) {
  std::optional<Query> query = Query::parse(query_text);
  if (!query) return lookup_text(400, "the query does not decode");
  const std::string* op = query->get("op");
  const std::string* search = query->get("search");
  if (!op) return lookup_text(400, "the query names no op (get, index or vindex)");
  const bool get = *op == "get";
  const bool index = *op == "index" || *op == "vindex";
  if (!get && !index)
    return lookup_text(501, "op=" + *op + " is not offered: use get, index or vindex");
  if (!search || search->empty()) return lookup_text(400, "the query has no search");

  // The three refused kinds return here, before the store is asked. Only kHandle and kAddress go
  // on, which is why the two-way choice below is complete.
  const Search wanted = classify(*search);
  switch (wanted.kind) {
    case Search::kShortId:
      return lookup_text(400, kShortIdRefused);
    case Search::kBadHex:
      return lookup_text(400, "not a fingerprint (40 or 64 hex digits) or key ID (16)");
    case Search::kText:
      return lookup_text(400, kNameSearchRefused);
    case Search::kHandle:
    case Search::kAddress:
      break;
  }
  Result<std::optional<Served>> found = wanted.kind == Search::kHandle
                                            ? by_handle(store, wanted.value)
                                            : by_address(store, wanted.value);
  // Two layers are tested in turn: a failed Result means that the store did not answer (503), and
  // an empty optional inside a good Result means that no key matched.
  if (!found) return with_lookup_headers(store_failed(), {});
  if (get) {
    // Only op=get turns a miss into a 404. An index or vindex with no match goes on and answers
    // with an empty listing and a count of 0.
    if (!*found) return lookup_text(404, "no key found", 0);
    return key_response(**found);
  }

  std::vector<ListedKey> listed;
  if (*found) {
    // The whole stored key, for a key without verified user IDs may not read
    // without them; only the shown user IDs are listed.
    Result<openpgp::Entity> entity =
        storage::read_stored_text((*found)->record.Packet, store.policy());
    if (!entity) return with_lookup_headers(store_failed(), {});
    // A version 6 key withheld here leaves the listing empty, with a count of 0. op=get has
    // returned by now, so it still serves such a key to the same client.
    if (entity->primary.version != 6 || lists_v6(request.user_agent)) {
      listed.push_back(listed_key(*entity, (*found)->names, storage::reading_time(store.policy())));
    }
  }
  const std::string* options = query->get("options");
  // This is a substring test, so `mr` is found inside a list such as `options=nm,mr` as well.
  const bool machine = options && options->find("mr") != std::string::npos;
  Response r;
  if (machine) {
    r.body = machine_readable_index(listed);
  } else {
    r.content_type = std::string(kHtml);
    r.body = index_page(listed);
  }
  return with_lookup_headers(std::move(r), listed.size());
}

// ---- Uploads ---------------------------------------------------------------

// published_sentence says where and when an uploaded key's addresses are
// served, and where their owner asks for the messages that publish them.
std::string published_sentence(const std::string& base_url) {
  // Trailing slashes are cut because the paths appended below begin with one; a base ending in `/`
  // would otherwise give `//vks/v1/upload`.
  if (base_url.empty()) return "The key's addresses are published once their owner verifies them.";
  std::string_view home = base_url;
  while (home.ends_with('/')) home.remove_suffix(1);
  return "The key's addresses are published on " + base_url +
         " once their owner verifies them: to ask for the confirmation messages, upload the key "
         "on " +
         std::string(home) + "/ (or POST it to " + std::string(home) +
         "/vks/v1/upload and then /vks/v1/request-verify).";
}

// Serves both refusals from admit_upload and results of take_upload. Only a 429 carries a wait
// time, so retry_after is read for that status alone.
Response upload_response(const Upload& upload) {
  Response r;
  r.status = upload.status;
  r.body = upload.text;
  if (upload.status == 429)
    r.headers.emplace_back("Retry-After", std::to_string(upload.retry_after));
  return r;
}

Response add(storage::Store& store, const RouteConfig& config, const Request& request) {
  // The octets are counted before anything is read, so that a client past
  // its limit costs no reading; the keys once they are cut apart.
  if (std::optional<Upload> refused =
          admit_upload(config.upload_limiter, request.client, request.body.size())) {
    return upload_response(*refused);
  }
  if (!is_content_type(request.content_type, "application/x-www-form-urlencoded")) {
    return text_response(415, "send the key as application/x-www-form-urlencoded keytext=...");
  }
  // Form decoding reads `+` as a space, and armored keys contain `+` in their base64. A client
  // must therefore send it as `%2B`: `ab%2Bc` arrives as `ab+c`, but `ab+c` arrives as `ab c`.
  std::optional<Query> form = Query::parse(request.body);
  if (!form) return text_response(400, "the form does not decode");
  const std::string* keytext = form->get("keytext");
  if (!keytext || keytext->empty()) return text_response(400, "the form has no keytext");
  Upload upload = take_upload(store, config.committer, config.upload_limiter, request.client,
                              *keytext, KeyText::kArmored, config.max_keys_per_upload);
  // The sentences are added only to a 200, since a refused upload has no addresses to be
  // published.
  if (upload.status == 200) {
    upload.text += std::string(kNoMailSentence) + " " + published_sentence(config.base_url) + "\n";
  }
  return upload_response(upload);
}

// ---- The JSON lookup API's key lookups -------------------------------------

Response vks(storage::Store& store, std::string_view kind, std::string_view value) {
  Search wanted;
  if (kind == "by-fingerprint") {
    // The digits are tested as they stand in the path, without percent-decoding. Both hex kinds
    // become a kHandle search, so the length checks are what keeps a 16-digit key ID from being
    // accepted as a fingerprint.
    if (!is_hex(value) || (value.size() != 40 && value.size() != 64)) {
      return lookup_text(400, "not a fingerprint: 40 or 64 hex digits");
    }
    wanted = {Search::kHandle, std::string(value)};
  } else if (kind == "by-keyid") {
    if (!is_hex(value) || value.size() != 16)
      return lookup_text(400, "not a key ID: 16 hex digits");
    wanted = {Search::kHandle, std::string(value)};
  } else if (kind == "by-email") {
    // In a path `+` is an ordinary character, so it is kept: `a+b%40` decodes to `a+b@`, not `a
    // b@`.
    std::optional<std::string> address = percent_decode(value, false);
    if (!address || !is_plain_address(*address)) return lookup_text(400, "not an address");
    wanted = {Search::kAddress, std::move(*address)};
  } else {
    // route passes on only the three kinds above, so this answers only if a kind is added there
    // and not here.
    return text_response(404, "no such page");
  }
  Result<std::optional<Served>> found = wanted.kind == Search::kHandle
                                            ? by_handle(store, wanted.value)
                                            : by_address(store, wanted.value);
  if (!found) return with_lookup_headers(store_failed(), {});
  if (!*found) return lookup_text(404, "no key found", 0);
  return key_response(**found);
}

Response route(Site& site, const Request& request) {
  storage::Store& store = site.store;
  const RouteConfig& config = site.config;
  const std::string_view target = request.target;
  if (target.empty() || target.front() != '/') return text_response(400, "a bad request target");
  const size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  // Without a `?`, mark is npos and mark + 1 wraps to 0, so substr would return the whole target
  // as the query; hence the separate case. For `/pks/lookup?op=get`, mark is 11, the path is the
  // first 11 characters and the query is `op=get`.
  const std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);

  if (path == "/pks/lookup") {
    if (request.method != "GET") return method_not_allowed("GET");
    return lookup(store, request, query);
  }
  if (path == "/pks/add") {
    if (request.method != "POST") return method_not_allowed("POST");
    return add(store, config, request);
  }
  // An empty optional means that api_route does not answer this path, and matching goes on. It is
  // asked before the key lookups under the same prefix.
  if (std::optional<Response> api = api_route(site, request, path)) return std::move(*api);
  constexpr std::string_view kVks = "/vks/v1/";
  if (path.starts_with(kVks)) {
    const std::string_view rest = path.substr(kVks.size());
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const std::string_view kind = rest.substr(0, slash);
      const std::string_view value = rest.substr(slash + 1);
      // For `/vks/v1/by-keyid/X`, rest is `by-keyid/X`, the slash is at 8 and value is `X`. An
      // unknown kind or a further slash in the value falls through to web_route, and the method is
      // checked only once the path has matched.
      if ((kind == "by-fingerprint" || kind == "by-keyid" || kind == "by-email") &&
          value.find('/') == std::string_view::npos) {
        if (request.method != "GET") return method_not_allowed("GET");
        return vks(store, kind, value);
      }
    }
  }
  if (std::optional<Response> web = web_route(site, request, path, query)) return std::move(*web);
  return text_response(404, "no such page");
}

int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Response Routes::handle(const Request& request) {
  try {
    // The clock is read once per request, so the steps that take their time from the Site agree on
    // it. The Site is built inside the try, so that an exception from config_.now also becomes a
    // response.
    Site site{store_, config_, secret_, config_.now ? config_.now() : system_now()};
    return route(site, request);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must come first, or running out of
    // memory would be answered as a 500.
    return text_response(503, "out of memory; try again later");
  } catch (const std::exception&) {
    return text_response(500, "the request could not be answered");
  }
}

}  // namespace server
