#include "internal/service/server/routes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/openpgp/key_runs.h"
#include "internal/openpgp/store_reading.h"
#include "internal/service/ingest/input.h"
#include "internal/service/server/hkp_index.h"
#include "internal/service/server/pages.h"
#include "internal/service/server/query.h"
#include "internal/service/store/stored_key.h"

namespace server {

namespace {

using openpgp::Result;
using storage::PGPkey;

constexpr std::string_view kPgpKeys = "application/pgp-keys";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPublicKeyBlock = "PGP PUBLIC KEY BLOCK";
constexpr std::string_view kSecretKeyBlock = "PGP PRIVATE KEY BLOCK";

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

Response with_lookup_headers(Response r, std::optional<size_t> count) {
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (count) r.headers.emplace_back("X-HKP-Results-Count", std::to_string(*count));
  return r;
}

Response lookup_text(unsigned status, std::string_view text, std::optional<size_t> count = {}) {
  return with_lookup_headers(text_response(status, std::string(text)), count);
}

Response method_not_allowed(std::string_view allow) {
  Response r = text_response(405, "method not allowed: use " + std::string(allow));
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

Response store_failed() { return text_response(503, "the store could not answer; try again later"); }


bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_handle_size(size_t digits) { return digits == 16 || digits == 40 || digits == 64; }

// is_plain_address tells whether `text` is an address and nothing else, by
// the store's own reading of a bare-address user ID.
bool is_plain_address(std::string_view text) {
  return !text.empty() && storage::store_address(text) == text;
}

// Search is what a search text asks for.
struct Search {
  enum Kind {
    kHandle,   // a fingerprint (40 or 64 hex digits) or key ID (16)
    kShortId,  // 8 hex digits
    kAddress,  // one address, exactly
    kBadHex,   // 0x and digits of no size a key has
    kText,     // anything else: a name, part of an address
  };
  Kind kind = kText;
  std::string value;
};

Search classify(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const bool prefixed = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = prefixed ? text.substr(2) : text;
  if (!digits.empty() && is_hex(digits)) {
    if (is_handle_size(digits.size())) return {Search::kHandle, std::string(digits)};
    if (digits.size() == 8) return {Search::kShortId, {}};
    if (prefixed) return {Search::kBadHex, {}};
  }
  // "<alice@example.org>", as some clients send an address.
  if (text.size() > 2 && text.front() == '<' && text.back() == '>') {
    text = text.substr(1, text.size() - 2);
  }
  if (is_plain_address(text)) return {Search::kAddress, std::string(text)};
  return {Search::kText, {}};
}

// Served is a key as the routes serve it: the stored record, its text with
// only the user IDs shown, and those user IDs' texts.
struct Served {
  PGPkey record;
  std::string text;
  std::vector<std::string> names;
};

// shown_names are the user IDs of `record` that may be served: verified,
// and with an address (a user ID of free text is never published, even
// under a trusting policy that marks it verified).
std::vector<std::string> shown_names(const PGPkey& record) {
  std::vector<std::string> names;
  for (const storage::PGPUid& uid : record.Uids) {
    if (uid.Verify && !storage::store_address(uid.Name).empty()) names.push_back(uid.Name);
  }
  return names;
}

Result<Served> serve(PGPkey record) {
  Served served;
  served.names = shown_names(record);
  Result<std::string> text = storage::public_text_with_uids(record.Packet, served.names);
  if (!text) return text.error();
  served.text = std::move(*text);
  served.record = std::move(record);
  return served;
}

Result<std::optional<Served>> by_handle(storage::Store& store, std::string_view hex) {
  Result<std::vector<PGPkey>> found = store.get(hex);
  if (!found) return found.error();
  if (found->empty()) return std::optional<Served>{};
  Result<Served> served = serve(std::move(found->front()));
  if (!served) return served.error();
  return std::optional<Served>(std::move(*served));
}

// answers_address tells whether `key`, a stored key's verified part, holds
// `wanted` (an email_key) in a verified user ID that its key has not
// revoked: a revoked user ID is still served, but its address finds
// nothing.
bool answers_address(const PGPkey& key, std::string_view wanted, const storage::KeyPolicy& policy) {
  Result<openpgp::Entity> entity = storage::read_stored_text(key.Packet, policy);
  if (!entity) return false;
  for (const storage::PGPUid& uid : key.Uids) {
    if (!uid.Verify || storage::email_key(storage::store_address(uid.Name)) != wanted) continue;
    for (const openpgp::Identity& identity : entity->identities) {
      if (openpgp::as_chars(identity.name) == uid.Name && !identity_revoked(identity)) return true;
    }
  }
  return false;
}

// by_address finds the one key that answers an address. Of several keys
// with that address verified, the one first stored last: the store keeps no
// time of verification, and the newest key is the likeliest to be the one
// its owner uses now.
Result<std::optional<Served>> by_address(storage::Store& store, std::string_view address) {
  Result<std::vector<PGPkey>> found = store.find(address, storage::Match::kVerified);
  if (!found) return found.error();
  const std::string wanted = storage::email_key(address);
  for (auto key = found->rbegin(); key != found->rend(); ++key) {
    if (!answers_address(*key, wanted, store.policy())) continue;
    Result<Served> served = serve(std::move(*key));
    if (!served) return served.error();
    return std::optional<Served>(std::move(*served));
  }
  return std::optional<Served>{};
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

std::string day_of(uint32_t t) {
  if (t == 0) return {};
  // Days since the epoch to a civil date (proleptic Gregorian).
  int64_t z = t / 86400 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m),
                static_cast<int>(d));
  return text;
}

std::string index_page(std::span<const ListedKey> keys) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Key search</title></head>"
      "<body>\n<h1>Key search</h1>\n";
  page += "<p>" + std::to_string(keys.size()) + (keys.size() == 1 ? " key" : " keys") + " found.</p>\n";
  for (const ListedKey& key : keys) {
    page += "<pre>pub " + html_escape(std::to_string(key.bits)) + " bit, algorithm " +
            std::to_string(key.algorithm) + ", <a href=\"/pks/lookup?op=get&amp;options=mr&amp;search=0x" +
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

Response lookup(storage::Store& store, const Request& request, std::string_view query_text) {
  std::optional<Query> query = Query::parse(query_text);
  if (!query) return lookup_text(400, "the query does not decode");
  const std::string* op = query->get("op");
  const std::string* search = query->get("search");
  if (!op) return lookup_text(400, "the query names no op (get, index or vindex)");
  const bool get = *op == "get";
  const bool index = *op == "index" || *op == "vindex";
  if (!get && !index) return lookup_text(501, "op=" + *op + " is not offered: use get, index or vindex");
  if (!search || search->empty()) return lookup_text(400, "the query has no search");

  const Search wanted = classify(*search);
  switch (wanted.kind) {
    case Search::kShortId: return lookup_text(400, kShortIdRefused);
    case Search::kBadHex:
      return lookup_text(400, "not a fingerprint (40 or 64 hex digits) or key ID (16)");
    case Search::kText: return lookup_text(400, kNameSearchRefused);
    case Search::kHandle:
    case Search::kAddress: break;
  }
  Result<std::optional<Served>> found = wanted.kind == Search::kHandle
                                            ? by_handle(store, wanted.value)
                                            : by_address(store, wanted.value);
  if (!found) return with_lookup_headers(store_failed(), {});
  if (get) {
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
    if (entity->primary.version != 6 || lists_v6(request.user_agent)) {
      listed.push_back(listed_key(*entity, (*found)->names, storage::reading_time(store.policy())));
    }
  }
  const std::string* options = query->get("options");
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

// UploadedKey is one key of an upload as the reader cut it, or why it was
// passed over before it was read.
struct UploadedKey {
  openpgp::Bytes packets;
  std::optional<openpgp::Error> fault;
  std::string refused;  // set when the key is not read
};

// UploadReader collects the keys of an upload's armored blocks, and notes on
// what is not a public key block.
class UploadReader final : public ingest::InputHandler {
 public:
  std::vector<UploadedKey> keys;
  std::vector<std::string> notes;

  bool block_begins(const std::string& type) override {
    in_block_ = keys.size();
    if (type == kPublicKeyBlock) return true;
    if (type == kSecretKeyBlock) {
      notes.push_back("refused: a secret key block; nothing of it is stored");
    } else {
      notes.push_back("passed over: a block of type \"" + type + "\", not a public key block");
    }
    return false;
  }
  void key(openpgp::KeyPiece piece) override {
    UploadedKey key;
    if (auto* run = std::get_if<openpgp::KeyRun>(&piece)) {
      key.packets = std::move(run->packets);
    } else {
      key.refused = "too large to be read";
    }
    keys.push_back(std::move(key));
  }
  void block_ends(std::optional<openpgp::Error> fault) override {
    if (!fault) return;
    if (keys.size() > in_block_) {
      keys.back().fault = std::move(fault);
    } else {
      notes.push_back("refused: the armor is damaged: " + fault->text);
    }
  }
  void no_block(openpgp::Error) override {
    if (keys.empty() && notes.empty()) notes.push_back("no armored public key block found");
  }
  void binary_text(uint64_t) override {}

 private:
  size_t in_block_ = 0;
};

std::string change_text(const storage::PutResult& result) {
  switch (result.change) {
    case storage::PutResult::Change::kInserted: return "stored";
    case storage::PutResult::Change::kMerged: return "merged";
    case storage::PutResult::Change::kUnchanged: return "unchanged";
    case storage::PutResult::Change::kRejected: return "refused";
  }
  return "refused";
}

bool is_form(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  return content_type.size() == kForm.size() &&
         std::equal(content_type.begin(), content_type.end(), kForm.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

// published_sentence says where and when an uploaded key's addresses are
// served.
std::string published_sentence(const std::string& base_url) {
  if (base_url.empty()) return "The key's addresses are published once their owner verifies them.";
  return "The key's addresses are published on " + base_url + " once their owner verifies them.";
}

// too_many_uploads is the answer to a client past its upload limit.
Response too_many_uploads(const UploadLimiter& limiter, std::chrono::seconds retry_after) {
  const UploadLimit& limit = limiter.limit();
  std::string bound;
  if (limit.keys != 0) bound = std::to_string(limit.keys) + " keys";
  if (limit.bytes != 0) {
    bound += (bound.empty() ? "" : " or ") + std::to_string(limit.bytes >> 10) + " KiB";
  }
  Response r = text_response(429, "too many uploads from your address: at most " + bound +
                                      " a minute; nothing was stored; try again in " +
                                      std::to_string(retry_after.count()) + " s");
  r.headers.emplace_back("Retry-After", std::to_string(retry_after.count()));
  return r;
}

Response add(storage::Store& store, const RouteConfig& config, const Request& request) {
  // The octets are counted before anything is read, so that a client past
  // its limit costs no reading; the keys once they are cut apart.
  UploadLimiter* limiter = config.upload_limiter;
  if (limiter) {
    const UploadLimiter::Verdict verdict = limiter->admit(request.client, 0, request.body.size());
    if (!verdict.allowed) return too_many_uploads(*limiter, verdict.retry_after);
  }
  if (!is_form(request.content_type)) {
    return text_response(415, "send the key as application/x-www-form-urlencoded keytext=...");
  }
  std::optional<Query> form = Query::parse(request.body);
  if (!form) return text_response(400, "the form does not decode");
  const std::string* keytext = form->get("keytext");
  if (!keytext || keytext->empty()) return text_response(400, "the form has no keytext");

  UploadReader reader;
  {
    ingest::TextReader text(keytext->size() + 1, reader);
    text.take(*keytext);
    text.finish();
  }
  if (reader.keys.size() > config.max_keys_per_upload) {
    return text_response(413, "at most " + std::to_string(config.max_keys_per_upload) +
                                  " keys per upload; nothing was stored");
  }
  if (limiter) {
    const UploadLimiter::Verdict verdict = limiter->admit(request.client, reader.keys.size(), 0);
    if (!verdict.allowed) return too_many_uploads(*limiter, verdict.retry_after);
  }

  const storage::KeyPolicy& policy = store.policy();
  std::vector<std::string> lines(reader.keys.size());
  std::vector<storage::PreparedKey> prepared;
  std::vector<size_t> slot;  // the upload's key of each prepared key
  for (size_t i = 0; i < reader.keys.size(); ++i) {
    UploadedKey& key = reader.keys[i];
    const std::string head = "key " + std::to_string(i + 1) + ": ";
    if (!key.refused.empty()) {
      lines[i] = head + "refused: " + key.refused;
      continue;
    }
    const storage::Digest digest = storage::sha256(key.packets);
    storage::PreparedPackets ready =
        storage::prepare_packets(key.packets, std::move(key.fault), digest, policy);
    key.packets = {};
    if (ready.error || ready.keys.empty()) {
      lines[i] = head + "refused: " + (ready.error ? ready.error->text : "no key");
      continue;
    }
    for (storage::PreparedKey& one : ready.keys) {
      prepared.push_back(std::move(one));
      slot.push_back(i);
    }
  }

  size_t taken = 0;
  if (!prepared.empty()) {
    Result<std::vector<storage::PutResult>> put = config.committer
                                                      ? config.committer->put(std::move(prepared))
                                                      : store.put(std::move(prepared));
    if (!put) return text_response(503, "the store could not take the keys; nothing was stored");
    for (size_t k = 0; k < put->size(); ++k) {
      const storage::PutResult& result = (*put)[k];
      // Tokens of new user IDs stay unseen: whoever uploads a key need not
      // own its addresses.
      std::string line = "key " + std::to_string(slot[k] + 1) + ": " + change_text(result) + " " +
                         result.record.Fingerprint;
      if (result.change == storage::PutResult::Change::kRejected) {
        line += ": " + result.reason;
      } else {
        ++taken;
      }
      if (result.dropped_certifications > 0) {
        line += " (" + std::to_string(result.dropped_certifications) +
                " certifications by other keys left out by the size limit)";
      }
      for (const auto& subkey : result.refused_subkeys) {
        line += "\n  subkey " + subkey.fingerprint + " left out: " + subkey.reason;
      }
      std::string& at = lines[slot[k]];
      at = at.empty() ? line : at + "\n" + line;
    }
  }

  std::string body;
  for (const std::string& line : lines) body += line + "\n";
  for (const std::string& note : reader.notes) body += note + "\n";
  if (taken == 0) {
    // Nothing was stored: never a 200, which gpg counts as success.
    if (reader.keys.empty()) return text_response(400, body + "no key was uploaded");
    return text_response(422, body + "no key was stored");
  }
  body += std::string(kNoMailSentence) + " " + published_sentence(config.base_url);
  return text_response(200, body);
}

// ---- The JSON lookup API's key lookups -------------------------------------

Response vks(storage::Store& store, std::string_view kind, std::string_view value) {
  Search wanted;
  if (kind == "by-fingerprint") {
    if (!is_hex(value) || (value.size() != 40 && value.size() != 64)) {
      return lookup_text(400, "not a fingerprint: 40 or 64 hex digits");
    }
    wanted = {Search::kHandle, std::string(value)};
  } else if (kind == "by-keyid") {
    if (!is_hex(value) || value.size() != 16) return lookup_text(400, "not a key ID: 16 hex digits");
    wanted = {Search::kHandle, std::string(value)};
  } else if (kind == "by-email") {
    std::optional<std::string> address = percent_decode(value, false);
    if (!address || !is_plain_address(*address)) return lookup_text(400, "not an address");
    wanted = {Search::kAddress, std::move(*address)};
  } else {
    return text_response(404, "no such page");
  }
  Result<std::optional<Served>> found = wanted.kind == Search::kHandle
                                            ? by_handle(store, wanted.value)
                                            : by_address(store, wanted.value);
  if (!found) return with_lookup_headers(store_failed(), {});
  if (!*found) return lookup_text(404, "no key found", 0);
  return key_response(**found);
}

Response route(storage::Store& store, const RouteConfig& config, const Request& request) {
  const std::string_view target = request.target;
  if (target.empty() || target.front() != '/') return text_response(400, "a bad request target");
  const size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);

  if (path == "/pks/lookup") {
    if (request.method != "GET") return method_not_allowed("GET");
    return lookup(store, request, query);
  }
  if (path == "/pks/add") {
    if (request.method != "POST") return method_not_allowed("POST");
    return add(store, config, request);
  }
  constexpr std::string_view kVks = "/vks/v1/";
  if (path.starts_with(kVks)) {
    const std::string_view rest = path.substr(kVks.size());
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const std::string_view kind = rest.substr(0, slash);
      const std::string_view value = rest.substr(slash + 1);
      if ((kind == "by-fingerprint" || kind == "by-keyid" || kind == "by-email") &&
          value.find('/') == std::string_view::npos) {
        if (request.method != "GET") return method_not_allowed("GET");
        return vks(store, kind, value);
      }
    }
  }
  return text_response(404, "no such page");
}

}  // namespace

Response Routes::handle(const Request& request) {
  try {
    return route(store_, config_, request);
  } catch (const std::bad_alloc&) {
    return text_response(503, "out of memory; try again later");
  } catch (const std::exception&) {
    return text_response(500, "the request could not be answered");
  }
}

}  // namespace server
