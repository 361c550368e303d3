// The JSON API's posts: /vks/v1/upload and /vks/v1/request-verify (web.h).
#include <set>
#include <string>
#include <vector>

#include "internal/service/server/flow.h"
#include "internal/service/server/json_request.h"
#include "internal/service/server/upload_token.h"
#include "internal/service/server/uploads.h"
#include "internal/service/server/web.h"
#include "internal/service/storage/json.h"
#include "internal/service/store/stored_key.h"

namespace server {
namespace {

using openpgp::Result;

constexpr std::string_view kJson = "application/json";

// The newline goes on after the JSON text, so callers pass a body that ends at its closing brace.
Response json_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = std::string(kJson);
  r.body = std::move(body);
  r.body.push_back('\n');
  return r;
}

// A `retry_after` of 0 or less leaves the Retry-After header out, so callers can pass on a wait
// they hold without testing it first.
Response json_error(unsigned status, std::string_view text, int64_t retry_after = 0) {
  std::string body = "{\"error\":";
  storage::append_json_string(body, text);
  body += "}";
  Response r = json_response(status, std::move(body));
  if (retry_after > 0) r.headers.emplace_back("Retry-After", std::to_string(retry_after));
  return r;
}

// key_answer is the answer's shape: {"key_fpr", "status": {address: state},
// "token"}. The upload token is a secret, shown once: in the upload's
// answer; a later answer about the same key leaves it out (`token` empty).
Response key_answer(const KeyAddresses& key, std::string_view token) {
  // The object is written by hand, with each value and address going through append_json_string so
  // that quotes in them cannot break it. A key with no addresses gives an empty "status" object,
  // not a missing one.
  std::string body = "{\"key_fpr\":";
  storage::append_json_string(body, key.fingerprint);
  body += ",\"status\":{";
  bool first = true;
  for (const AddressState& a : key.addresses) {
    if (!first) body += ",";
    first = false;
    storage::append_json_string(body, a.address);
    body += ":";
    storage::append_json_string(body, a.state);
  }
  body += "}";
  if (!token.empty()) {
    body += ",\"token\":";
    storage::append_json_string(body, token);
  }
  body += "}";
  return json_response(200, std::move(body));
}

// Returns nothing exactly when it has filled `*refused`, which the caller then sends as it is. The
// content type is tested before the body is parsed, so a wrong type is a 415 even when the body
// would not read either.
std::optional<JsonObject> read_json(const Request& request, Response* refused) {
  if (!is_content_type(request.content_type, kJson)) {
    *refused = json_error(415, "send the request as application/json");
    return std::nullopt;
  }
  std::string why;
  std::optional<JsonObject> object = JsonObject::parse(request.body, &why);
  if (!object) *refused = json_error(400, "the body does not read: " + why);
  return object;
}

// Steps run from cheap to costly: the limiter sees the body's size before any JSON is parsed, and
// take_upload gets only a non-empty keytext. The answer carries a token that api_request_verify
// accepts later; no message is sent from here.
Response api_upload(Site& site, const Request& request) {
  if (std::optional<Upload> refused =
          admit_upload(site.config.upload_limiter, request.client, request.body.size())) {
    return json_error(refused->status, "too many uploads from your address; nothing was stored",
                      refused->retry_after);
  }
  Response refused;
  std::optional<JsonObject> body = read_json(request, &refused);
  if (!body) return refused;
  const std::string* keytext = body->string("keytext");
  if (!keytext || keytext->empty()) return json_error(400, "the body has no keytext");
  const Upload done = take_upload(site.store, site.config.committer, site.config.upload_limiter,
                                  request.client, *keytext, KeyText::kAny, 1);
  if (done.status != 200) {
    // A trailing line end would show up as an escaped character inside the JSON string, so it is
    // cut off; json_response adds its own after the object.
    std::string text = done.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return json_error(done.status, text, done.retry_after);
  }
  // Two layers can fail: the outer Result when the store or the stored key does not read, the
  // inner optional when no such key is found. Just after a successful upload both are the server's
  // trouble, hence one 503; api_request_verify tells them apart.
  Result<std::optional<KeyAddresses>> key = key_addresses(site.store, done.taken.front());
  if (!key || !*key) return json_error(503, "the store could not answer; try again later");
  const openpgp::Bytes* secret = upload_secret(site);
  if (!secret) return json_error(503, "the store could not answer; try again later");
  // The token is bound to this fingerprint and to an end time, so the later request need not name
  // the key.
  const std::string token =
      make_upload_token(*secret, (*key)->fingerprint, site.now + kUploadTokenLifetime);
  if (token.empty()) return json_error(503, "no upload token could be made; try again later");
  return key_answer(**key, token);
}

// The token alone says which key is meant. The key is looked up twice: first to learn which
// addresses it holds, then, after sending, to report their states.
Response api_request_verify(Site& site, const Request& request) {
  Response refused;
  std::optional<JsonObject> body = read_json(request, &refused);
  if (!body) return refused;
  const std::string* token = body->string("token");
  const std::vector<std::string>* addresses = body->array("addresses");
  if (!token || token->empty()) return json_error(400, "the body has no token");
  if (!addresses || addresses->empty()) return json_error(400, "the body names no addresses");
  const openpgp::Bytes* secret = upload_secret(site);
  if (!secret) return json_error(503, "the store could not answer; try again later");
  const std::optional<std::string> fingerprint = check_upload_token(*secret, *token, site.now);
  if (!fingerprint) {
    return json_error(403, "the upload token is not valid: it works for an hour after the upload");
  }
  // The key may have gone since the token was made, so an empty optional is a 404 here.
  Result<std::optional<KeyAddresses>> key = key_addresses(site.store, *fingerprint);
  if (!key) return json_error(503, "the store could not answer; try again later");
  if (!*key) return json_error(404, "the key is not stored any more");
  Result<std::vector<Sent>> sent =
      send_verifications(site.store, site.config, **key, *addresses, request.client, site.now);
  if (!sent) return json_error(503, "the store could not answer; try again later");
  // Holds email_key forms, not the spelling the client sent, because key_addresses looks its own
  // email_key up in this set.
  std::set<std::string> pending;
  int64_t wait = 0;
  bool any_sent = false;
  std::string not_sent;
  for (const Sent& s : *sent) {
    // One failed message makes the whole answer a 503, although messages earlier in the list may
    // have gone out.
    if (s.failed) return json_error(503, "a message could not be sent: " + s.state.reason);
    if (s.state.sent) {
      any_sent = true;
      pending.insert(storage::email_key(s.state.address));
    } else if (s.state.retry_after > 0) {
      // Keeps the shortest wait, with 0 standing for none seen yet: waits of 40 and 15 give 15,
      // the soonest that a retry can help.
      wait = wait == 0 ? s.state.retry_after : std::min(wait, s.state.retry_after);
    } else if (not_sent.empty()) {
      not_sent = s.state.address + ": " + s.state.reason;
    }
  }
  // Any message sent makes the request a success, so waits and reasons count only when none was. A
  // wait wins over a reason, since trying again later may work.
  if (!any_sent && wait > 0) {
    return json_error(429,
                      "a message was sent to this address a short while ago; try again in " +
                          std::to_string(wait) + " s",
                      wait);
  }
  // `not_sent` is filled by now: the address list is not empty, and an entry neither sent nor told
  // to wait has left its reason.
  if (!any_sent) return json_error(400, "no message sent: " + not_sent);
  // `pending` shows only on addresses that would otherwise be unpublished; one already published
  // stays "published" though a message went out.
  Result<std::optional<KeyAddresses>> after = key_addresses(site.store, *fingerprint, pending);
  if (!after || !*after) return json_error(503, "the store could not answer; try again later");
  return key_answer(**after, {});
}

}  // namespace

// Nothing means the path is not one of these two, so the caller can try other routes. A known path
// with a wrong method is answered here, with the Allow header that a 405 calls for.
std::optional<Response> api_route(Site& site, const Request& request, std::string_view path) {
  if (path != "/vks/v1/upload" && path != "/vks/v1/request-verify") return std::nullopt;
  if (request.method != "POST") {
    Response r = json_error(405, "use POST");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  return path == "/vks/v1/upload" ? api_upload(site, request) : api_request_verify(site, request);
}

}  // namespace server
