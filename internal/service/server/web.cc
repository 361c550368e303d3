/*
 * Serves the pages people use in a browser, and the Web Key Directory, from one entry point that
 * picks a handler by path. A handler checks the request, asks the store and builds a page;
 * failures of the store end in a 503. Forms that change something are refused when sent from
 * another site. An upload's page carries a signed token per key, which the form asking for
 * messages sends back; mailed links carry tokens kept by the store. The signing secret is fetched
 * once and held in Site, and site.now is the one clock for making and checking.
 */
#include "internal/service/server/web.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/service/server/flow.h"
#include "internal/service/server/hkp_index.h"
#include "internal/service/server/lookup.h"
#include "internal/service/server/multipart.h"
#include "internal/service/server/origin.h"
#include "internal/service/server/pages.h"
#include "internal/service/server/query.h"
#include "internal/service/server/upload_token.h"
#include "internal/service/server/uploads.h"
#include "internal/service/server/wkd.h"
#include "internal/service/store/stored_key.h"

namespace server {
namespace {

using openpgp::Result;

// kMaxFormParts bounds the parts of the upload form (keytext, keyfile and
// what a browser may add).
constexpr size_t kMaxFormParts = 8;
// kMaxTokenText bounds a token as a path segment: the store's tokens are
// far shorter, and a longer text is no token.
constexpr size_t kMaxTokenText = 128;

// Pages are not cached unless the caller asks for it, since many show a token or the state of a
// key.
Response page(unsigned status, std::string_view title, std::string_view main,
              Caching caching = Caching::kNever) {
  return page_response(status, title, main, caching);
}

Response notice(unsigned status, std::string_view heading, std::string_view text) {
  return page(status, heading, notice_page(heading, text));
}

Response with_retry_after(Response r, int64_t seconds) {
  r.headers.emplace_back("Retry-After", std::to_string(seconds));
  return r;
}

// wait_text says how long to wait, in whole minutes past two of them.
std::string wait_text(int64_t seconds) {
  // Minutes are rounded up, so that a user who waits as told is not too early: 119 gives "119
  // seconds", 120 gives "2 minutes" and 121 gives "3 minutes".
  if (seconds < 120) return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  return std::to_string((seconds + 59) / 60) + " minutes";
}

Response store_failed_page() {
  return notice(503, "Try again later", "The store could not answer; nothing was changed.");
}

Response cross_site_page() {
  return notice(403, "Refused",
                "This form was sent from another site. Use the forms of this site itself.");
}

// One answer for a malformed, unknown, spent or expired token and for one of the wrong kind, so it
// does not tell which it was.
Response unknown_link_page() {
  return notice(404, "Link not valid",
                "This link is unknown, was used already, or has expired; nothing was changed. "
                "Ask for a new message.");
}

// HTTP requires the Allow header on a 405, so handlers refuse a method through here and not
// through notice alone.
Response method_page(std::string_view allow) {
  Response r = notice(405, "Method not allowed", "Use " + std::string(allow) + ".");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

SiteFacts facts(const RouteConfig& config) {
  SiteFacts f;
  f.max_body = config.max_body;
  f.max_keys_per_upload = config.max_keys_per_upload;
  f.mail_interval = config.mail_policy.interval;
  f.mails_per_day = static_cast<unsigned>(config.mail_policy.per_day);
  return f;
}

// is_token_text tells whether a path segment may be a token: letters,
// digits, '-' and '_', not too long.
bool is_token_text(std::string_view text) {
  // Checked before the text reaches the store or a page. A slash is not allowed, so a path such as
  // /verify/a/b is answered as an unknown link.
  if (text.empty() || text.size() > kMaxTokenText) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

// Form is the fields of a posted form, urlencoded or multipart.
struct Form {
  std::vector<FormPart> parts;

  // Gives the first part of that name when it is repeated. The pointer leads into parts, so it
  // holds only while the Form lives and parts is unchanged.
  const FormPart* get(std::string_view name) const {
    for (const FormPart& part : parts) {
      if (part.name == name) return &part;
    }
    return nullptr;
  }
  // A missing field and an empty one look the same here; callers that need a value test for empty.
  std::string value(std::string_view name) const {
    const FormPart* part = get(name);
    return part ? part->content : std::string();
  }
};

// Brings both encodings to one shape, so handlers need not know how the form was sent. Nullopt
// covers another content type as well as a body that does not parse.
std::optional<Form> read_form(const Request& request) {
  Form form;
  if (is_content_type(request.content_type, "application/x-www-form-urlencoded")) {
    std::optional<Query> query = Query::parse(request.body);
    if (!query) return std::nullopt;
    // Of an urlencoded form just these names are kept: a new field must be added here or handlers
    // will find it empty. A keyfile is taken from multipart forms alone.
    for (const std::string_view name : {"keytext", "token", "address", "fingerprint", "all"}) {
      if (const std::string* value = query->get(name)) {
        form.parts.push_back({std::string(name), {}, *value});
      }
    }
    return form;
  }
  if (std::optional<std::string> boundary = multipart_boundary(request.content_type)) {
    std::optional<std::vector<FormPart>> parts =
        parse_multipart(*boundary, request.body, kMaxFormParts);
    if (!parts) return std::nullopt;
    form.parts = std::move(*parts);
    return form;
  }
  return std::nullopt;
}

Response bad_form() {
  return notice(400, "Not a form", "The request was not a form this page sends.");
}

// ---- Search ----------------------------------------------------------------

Response search(Site& site, std::string_view query_text) {
  std::optional<Query> query = Query::parse(query_text);
  const std::string* q = query ? query->get("q") : nullptr;
  // A query that does not parse, or has no q, is searched as empty text, so the page still comes
  // up.
  const std::string typed = q ? *q : std::string();
  const Search wanted = classify(typed);
  Result<std::optional<Served>> found = find_search(site.store, wanted);
  if (!found) return store_failed_page();
  std::vector<ShownKey> keys;
  if (*found) {
    // The stored key is read for its creation time and revocation. The user IDs shown are the
    // names that came with the search result, not those in the key's packets.
    Result<openpgp::Entity> entity =
        storage::read_stored_text((*found)->record.Packet, site.store.policy());
    if (!entity) return store_failed_page();
    const ListedKey listed =
        listed_key(*entity, (*found)->names, storage::reading_time(site.store.policy()));
    ShownKey shown;
    shown.fingerprint = (*found)->record.Fingerprint;
    shown.created = day_of(listed.created);
    shown.revoked = listed.revoked;
    shown.user_ids = (*found)->names;
    keys.push_back(std::move(shown));
  }
  // Results change as soon as an address is published or withdrawn, so
  // they are not kept.
  return page(200, "Search", search_page(typed, keys));
}

// ---- Uploads and asking for verification ------------------------------------

Response upload_refused_page(const Upload& upload) {
  // The report can quote text from the upload, such as the type of a block passed over, so it must
  // be escaped before it goes into the page.
  Response r =
      page(upload.status, "Upload refused",
           "<h1>Nothing was published</h1>\n<pre>" + html_escape(upload.text) + "</pre>\n");
  if (upload.status == 429) r = with_retry_after(std::move(r), upload.retry_after);
  return r;
}

// The order matters: the site check comes first, and the body's octets are charged before the form
// is parsed, so a client past its limit costs no parsing. The keys are charged later, inside
// take_upload.
Response upload(Site& site, const Request& request) {
  if (cross_site(request, site.config.base_url)) return cross_site_page();
  if (std::optional<Upload> refused =
          admit_upload(site.config.upload_limiter, request.client, request.body.size())) {
    return upload_refused_page(*refused);
  }
  std::optional<Form> form = read_form(request);
  if (!form) return bad_form();
  // A chosen file wins over the text box, which a browser sends empty.
  std::string keytext;
  // Testing the content matters because a browser also sends the file field when no file was
  // chosen, with nothing in it.
  if (const FormPart* file = form->get("keyfile"); file && !file->content.empty()) {
    keytext = file->content;
  } else {
    keytext = form->value("keytext");
  }
  if (keytext.empty()) return notice(400, "No key", "Paste a key or choose a file.");
  // The form takes kAny because a chosen file may be a binary export as well as armor.
  const Upload done =
      take_upload(site.store, site.config.committer, site.config.upload_limiter, request.client,
                  keytext, KeyText::kAny, site.config.max_keys_per_upload);
  if (done.status != 200) return upload_refused_page(done);
  const openpgp::Bytes* secret = upload_secret(site);
  if (!secret) return store_failed_page();
  std::string main;
  // Each key taken gets its own section and its own token, so a form in one section speaks for
  // that key alone.
  for (const std::string& fingerprint : done.taken) {
    Result<std::optional<KeyAddresses>> key = key_addresses(site.store, fingerprint);
    if (!key) return store_failed_page();
    // The key was stored a moment ago but may be gone by now; it is then left out of the page
    // rather than failing the others.
    if (!*key) continue;
    // The lifetime counts from site.now: at 1000 the token is made for 4600.
    const std::string token =
        make_upload_token(*secret, fingerprint, site.now + kUploadTokenLifetime);
    if (token.empty()) return store_failed_page();
    main += upload_page(fingerprint, (*key)->addresses, token);
  }
  return page(200, "Key uploaded", main);
}

// sent_status is the status of an answer to a request for messages: 503 when
// one could not be sent, 429 when none was and one must wait, 400 when none
// could be; `retry_after` the least wait.
unsigned sent_status(const std::vector<Sent>& sent, int64_t* retry_after) {
  // A failure outranks everything, and one message sent outranks a wait. With one sent and another
  // to wait 60 seconds the status is 200, though retry_after is still 60. Waits of 300 and 60 give
  // 60; zero means that nothing has to wait, which is why the first wait replaces it instead of
  // going through min. An empty list gives 400.
  bool any_sent = false, any_failed = false;
  int64_t wait = 0;
  for (const Sent& s : sent) {
    any_sent = any_sent || s.state.sent;
    any_failed = any_failed || s.failed;
    if (s.state.retry_after > 0)
      wait = wait == 0 ? s.state.retry_after : std::min(wait, s.state.retry_after);
  }
  *retry_after = wait;
  if (any_failed) return 503;
  if (!any_sent && wait > 0) return 429;
  return any_sent ? 200 : 400;
}

// Which key is meant comes from the token and not from a field of the form, so a client cannot
// name a key it holds no token for.
Response request_verify(Site& site, const Request& request) {
  if (cross_site(request, site.config.base_url)) return cross_site_page();
  std::optional<Form> form = read_form(request);
  if (!form) return bad_form();
  const openpgp::Bytes* secret = upload_secret(site);
  if (!secret) return store_failed_page();
  const std::optional<std::string> fingerprint =
      check_upload_token(*secret, form->value("token"), site.now);
  if (!fingerprint) {
    return notice(403, "Upload again",
                  "This form is not valid any more (it works for an hour after the upload): "
                  "upload the key again.");
  }
  // The address is the client's own text, so it is handed on together with the key's addresses
  // rather than used by itself.
  const std::string address = form->value("address");
  if (address.empty()) return bad_form();
  Result<std::optional<KeyAddresses>> key = key_addresses(site.store, *fingerprint);
  if (!key) return store_failed_page();
  // The token holds no more than a fingerprint and a time, so it can outlast the key.
  if (!*key) return notice(404, "No such key", "The key is not stored any more.");
  Result<std::vector<Sent>> sent =
      send_verifications(site.store, site.config, **key, {address}, request.client, site.now);
  if (!sent) return store_failed_page();
  int64_t retry_after = 0;
  const unsigned status = sent_status(*sent, &retry_after);
  std::vector<SentState> states;
  for (const Sent& s : *sent) states.push_back(s.state);
  Response r = page(status, "Confirmation messages", request_sent_page(states));
  // Other statuses may have a wait as well, but the header is sent just where the wait is the
  // reason for the answer.
  if (status == 429) r = with_retry_after(std::move(r), retry_after);
  return r;
}

// ---- Verification and management links -------------------------------------

Response verify(Site& site, const Request& request, std::string_view token) {
  // GET only shows a page with a form, and POST does the publishing, so a mail program or preview
  // that opens the link changes nothing. Both look the token up and check its kind.
  if (!is_token_text(token)) return unknown_link_page();
  if (request.method == "GET") {
    Result<std::optional<storage::TokenView>> view = site.store.lookup_token(token, site.now);
    if (!view) return store_failed_page();
    if (!*view || (*view)->kind != storage::TokenKind::kVerify) return unknown_link_page();
    const storage::TokenView& v = **view;
    // The page shows the first user ID the token covers, or the bare address when it lists none.
    return page(
        200, "Publish your address",
        verify_page(token, v.address, v.uids.empty() ? v.address : v.uids.front(), v.fingerprint));
  }
  if (request.method != "POST") return method_page("GET, POST");
  // The lookup comes after this test, so a form from another site learns nothing of the token.
  if (cross_site(request, site.config.base_url)) return cross_site_page();
  // lookup_token first, so that a manage token posted here does nothing.
  Result<std::optional<storage::TokenView>> view = site.store.lookup_token(token, site.now);
  if (!view) return store_failed_page();
  if (!*view || (*view)->kind != storage::TokenKind::kVerify) return unknown_link_page();
  Result<std::optional<storage::TokenView>> done = site.store.verify_address(token, site.now);
  if (!done) return store_failed_page();
  // The token was there at the lookup but may have been used or have expired in the store since,
  // so the result is checked again.
  if (!*done) return unknown_link_page();
  return page(200, "Address published", verified_page((*done)->address, (*done)->fingerprint));
}

// Asks for a link by mail and changes no address itself. The GET page is the same for everyone, so
// it may be cached briefly, unlike the answers to a POST.
Response manage(Site& site, const Request& request) {
  if (request.method == "GET")
    return page(200, "Remove your address", manage_page(), Caching::kBriefly);
  if (request.method != "POST") return method_page("GET, POST");
  if (cross_site(request, site.config.base_url)) return cross_site_page();
  std::optional<Form> form = read_form(request);
  if (!form) return bad_form();
  std::string address = form->value("address");
  while (!address.empty() && address.back() == ' ') address.pop_back();
  while (!address.empty() && address.front() == ' ') address.erase(address.begin());
  // Spaces around a pasted address are gone by now; a tab or a line feed is not trimmed and is
  // left for this test to judge.
  if (!is_plain_address(address)) {
    return notice(400, "Not an address", "Give one whole address, as local@domain.");
  }
  Result<ManageSent> sent = send_manage(site.store, site.config, address, request.client, site.now);
  if (!sent) return store_failed_page();
  switch (sent->outcome) {
    case ManageSent::Outcome::kSent:
    // Shares the answer of kSent, so the page does not tell the asker which of the two it was.
    case ManageSent::Outcome::kNone:
      return page(200, "Link sent", manage_sent_page(address));
    case ManageSent::Outcome::kRateLimited:
      return with_retry_after(
          notice(429, "Try again later",
                 "A message was sent to this address a short while ago, or this client asked "
                 "for many; ask again in " +
                     wait_text(sent->retry_after) + "."),
          sent->retry_after);
    case ManageSent::Outcome::kFailed:
      // Leaves the switch for the 503 below, which also serves as the return for a value outside
      // the enum.
      break;
  }
  return notice(503, "Try again later", "The message could not be sent.");
}

std::vector<ManagedKey> managed_keys(const storage::TokenView& view) {
  std::vector<ManagedKey> keys;
  for (const storage::TokenView::Published& p : view.published) {
    keys.push_back({p.fingerprint, p.addresses});
  }
  return keys;
}

// Unlike a verify link, this one can be used again: after a removal the page is built anew with
// the same token, so that a user can remove addresses one by one.
Response manage_token(Site& site, const Request& request, std::string_view token) {
  if (!is_token_text(token)) return unknown_link_page();
  if (request.method != "GET" && request.method != "POST") return method_page("GET, POST");
  Result<std::optional<storage::TokenView>> view = site.store.lookup_token(token, site.now);
  if (!view) return store_failed_page();
  if (!*view || (*view)->kind != storage::TokenKind::kManage) return unknown_link_page();
  if (request.method == "GET") {
    return page(200, "Your published addresses", manage_token_page(token, managed_keys(**view)));
  }
  if (cross_site(request, site.config.base_url)) return cross_site_page();
  std::optional<Form> form = read_form(request);
  if (!form) return bad_form();
  // A request for everything is passed to the store as two empty strings. A form for a single
  // address must therefore have both fields, or an incomplete one would be taken for a request to
  // remove them all.
  const bool all = form->value("all") == "1";
  const std::string fingerprint = all ? std::string() : form->value("fingerprint");
  const std::string address = all ? std::string() : form->value("address");
  if (!all && (fingerprint.empty() || address.empty())) return bad_form();
  Result<std::optional<size_t>> done = site.store.unpublish(token, fingerprint, address, site.now);
  if (!done) return store_failed_page();
  // The token may have stopped working between the lookup and this call; that is answered as an
  // unknown link and not as zero removed.
  if (!*done) return unknown_link_page();
  // Looked up again because the first view was read before the removal and would still list what
  // is now gone. If the token gives nothing any more, the list below is empty.
  Result<std::optional<storage::TokenView>> after = site.store.lookup_token(token, site.now);
  if (!after) return store_failed_page();
  const std::string said = notice_page(
      "Unpublished", **done == 1 ? std::string("1 user ID is unpublished.")
                                 : std::to_string(**done) + " user IDs are unpublished.");
  const std::vector<ManagedKey> left = *after ? managed_keys(**after) : std::vector<ManagedKey>{};
  return page(200, "Unpublished", said + manage_token_page(token, left));
}

// ---- The Web Key Directory --------------------------------------------------

Response wkd(Site& site, const Request& request, std::string_view path,
             std::string_view query_text) {
  if (request.method != "GET") return method_page("GET");
  std::optional<Query> query = Query::parse(query_text);
  const std::string* local = query ? query->get("l") : nullptr;
  std::optional<WkdRequest> wanted = parse_wkd(path, local, request.host);
  // Starts as the 404 and is changed just where something better is known, so a bad path, an
  // unknown address and a key with nothing to show get the same answer. The
  // Access-Control-Allow-Origin header is set before the first return, so scripts of other sites
  // can read these answers too.
  Response r = text_response(404, "no key found");
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (!wanted) return r;
  // The policy file's presence is what a WKD client looks for; an empty body is a valid one.
  if (wanted->kind == WkdRequest::Kind::kPolicy) {
    r.status = 200;
    r.body.clear();
    return r;
  }
  if (wanted->address.empty()) return r;
  Result<std::optional<storage::PGPkey>> found = site.store.find_published(wanted->address);
  if (!found) {
    r.status = 503;
    r.body = "the store could not answer; try again later\n";
    return r;
  }
  if (!*found) return r;
  // Only the key's verified user IDs of this domain: a WKD answers for its
  // own domain's addresses, not for what else the key's owner published.
  std::vector<std::string> names;
  for (const std::string& name : shown_names(**found)) {
    const std::string address = storage::store_address(name);
    const size_t at = address.rfind('@');
    // The last at sign is used because a quoted local part may hold one itself. For a key with
    // names at example.org and example.net, a request for example.org keeps the first alone.
    if (at != std::string::npos && storage::email_key(address.substr(at + 1)) == wanted->domain) {
      names.push_back(name);
    }
  }
  // The key was found, but none of its names belongs to this domain, so it is answered as if there
  // were no key.
  if (names.empty()) return r;
  Result<std::string> text = storage::public_text_with_uids((*found)->Packet, names);
  if (!text) return r;
  // The store gives armored text while a WKD serves the bare packets, so the armor is taken off
  // again. A block whose body has a fault is not served.
  Result<openpgp::ArmorBlock> block = openpgp::decode_armor(openpgp::as_bytes(*text));
  if (!block || block->body_fault) return r;
  r.status = 200;
  r.content_type = "application/octet-stream";
  r.body.assign(reinterpret_cast<const char*>(block->body.data()), block->body.size());
  return r;
}

}  // namespace

// The pointer leads into site.secret, so it must not outlive the Site or a change to that field. A
// failure is not remembered: the next call asks the store again.
const openpgp::Bytes* upload_secret(Site& site) {
  if (!site.secret) {
    Result<openpgp::Bytes> secret = site.store.upload_secret();
    if (!secret) return nullptr;
    site.secret = std::move(*secret);
  }
  return &*site.secret;
}

// Nullopt means that the path is not one of these, and leaves the answer to the caller. A known
// path with a wrong method is answered here with a 405.
std::optional<Response> web_route(Site& site, const Request& request, std::string_view path,
                                  std::string_view query) {
  const bool get = request.method == "GET", post = request.method == "POST";
  if (path == "/" || path == "/about") {
    if (!get) return method_page("GET");
    const SiteFacts f = facts(site.config);
    return path == "/" ? page(200, "Search and upload", home_page(f), Caching::kBriefly)
                       : page(200, "About", about_page(f), Caching::kBriefly);
  }
  if (path == "/assets/style.css") return get ? style_response() : method_page("GET");
  if (path == "/search") return get ? search(site, query) : method_page("GET");
  if (path == "/upload") return post ? upload(site, request) : method_page("POST");
  if (path == "/upload/request-verify") {
    return post ? request_verify(site, request) : method_page("POST");
  }
  // The exact path asks for a link, while the prefix with a slash carries a token. A bare /manage/
  // gives an empty token, which is_token_text refuses.
  if (path == "/manage") return manage(site, request);
  constexpr std::string_view kVerify = "/verify/", kManage = "/manage/";
  if (path.starts_with(kVerify)) return verify(site, request, path.substr(kVerify.size()));
  if (path.starts_with(kManage)) return manage_token(site, request, path.substr(kManage.size()));
  if (path.starts_with(kWkdPrefix)) return wkd(site, request, path, query);
  return std::nullopt;
}

}  // namespace server
