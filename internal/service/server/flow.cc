/*
 * Works out the state of each address on a stored key, and mails the tokens that confirm an
 * address or let its keys be managed. Both senders go the same way: check that mail is set up,
 * charge the client, have the store issue a token, compose the message and give it to the
 * transport. A client past its limit is turned away before the store is asked for a token. Nothing
 * is kept here between calls; what lasts is in the store, the limiter and the transport that are
 * passed in.
 */
#include "internal/service/server/flow.h"

#include <algorithm>
#include <utility>

#include "internal/service/server/hkp_index.h"
#include "internal/service/storage/logger.h"
#include "internal/service/store/stored_key.h"

namespace server {
namespace {

using openpgp::Result;

// client_refused charges one message to `client`; the seconds to wait when
// the client is past its limit, else 0.
int64_t client_refused(const RouteConfig& config, std::string_view client) {
  if (!config.mail_limiter) return 0;
  // The limiter's "keys" count stands for messages here, one a call, and no octets are charged.
  const UploadLimiter::Verdict verdict = config.mail_limiter->admit(client, 1, 0);
  if (verdict.allowed) return 0;
  // At least 1, because 0 tells the callers that the message may go.
  return std::max<int64_t>(1, verdict.retry_after.count());
}

mail::MessageConfig message_config(const RouteConfig& config) {
  return {config.mail_from, config.base_url};
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// hand_over sends `message`, or reports why it could not be composed, and
// says whether the transport took it. A failure
// is logged for the operator, without the message, which holds a token.
bool hand_over(const RouteConfig& config, const Result<std::string>& message) {
  // A compose error and a transport error become one Status, so both are logged and reported
  // alike. Only the error's text is logged.
  openpgp::Status handed =
      message ? config.transport->send(*message) : openpgp::Status(message.error());
  if (handed.ok()) return true;
  storage::report("keystore: a message could not be sent: " + handed.error().text,
                  storage::LogLevel::kError);
  return false;
}

}  // namespace

// The sender address and the base URL go into the configuration of each message, so mail counts as
// set up only when both are there beside a transport.
bool can_send(const RouteConfig& config) {
  return config.transport != nullptr && !config.mail_from.empty() && !config.base_url.empty();
}

// An error means the store or the stored key did not read; an empty optional means no key has this
// primary fingerprint. Addresses come out in the order of their first user ID, in that one's
// spelling.
Result<std::optional<KeyAddresses>> key_addresses(storage::Store& store,
                                                  std::string_view fingerprint,
                                                  const std::set<std::string>& pending) {
  Result<std::vector<storage::PGPkey>> found = store.get(fingerprint);
  if (!found) return found.error();
  // get answers a key that holds the fingerprint as a subkey too: only its
  // own primary's key counts here.
  if (found->empty() || found->front().Fingerprint != upper(fingerprint)) {
    return std::optional<KeyAddresses>{};
  }
  const storage::PGPkey& record = found->front();
  // The record says which user IDs are verified, but revocation is read from the key itself, so
  // the stored packets are parsed as well.
  Result<openpgp::Entity> entity = storage::read_stored_text(record.Packet, store.policy());
  if (!entity) return entity.error();

  // One entry for each address, however many user IDs carry it; the flags gather what those user
  // IDs say.
  struct Seen {
    std::string key;  // email_key
    AddressState state;
    bool verified = false;
    bool unrevoked = false;
  };
  std::vector<Seen> seen;
  for (const storage::PGPUid& uid : record.Uids) {
    const std::string address = storage::store_address(uid.Name);
    // A user ID that yields no address has no state to report.
    if (address.empty()) continue;
    const std::string key = storage::email_key(address);
    auto at = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.key == key; });
    if (at == seen.end()) {
      seen.push_back({key, {address, ""}, false, false});
      at = seen.end() - 1;
    }
    bool revoked = false;
    for (const openpgp::Identity& identity : entity->identities) {
      // Record and parsed key are matched by the user ID's exact octets, and one revoked identity
      // of that name is enough.
      if (openpgp::as_chars(identity.name) == uid.Name && identity_revoked(identity))
        revoked = true;
    }
    if (!revoked) {
      at->unrevoked = true;
      if (uid.Verify) at->verified = true;
    }
  }
  KeyAddresses out;
  out.fingerprint = record.Fingerprint;
  for (Seen& s : seen) {
    // The order decides: revoked comes before published, and published before pending, so a fresh
    // message does not hide that an address is already published.
    if (!s.unrevoked) {
      s.state.state = "revoked";
    } else if (s.verified) {
      s.state.state = "published";
    } else if (pending.count(s.key) != 0) {
      s.state.state = "pending";
    } else {
      s.state.state = "unpublished";
    }
    out.addresses.push_back(std::move(s.state));
  }
  return std::optional<KeyAddresses>(std::move(out));
}

// Gives one Sent for each address asked for, in the same order, with the client's spelling. A
// store error ends the whole call, even when messages for earlier addresses have gone out.
Result<std::vector<Sent>> send_verifications(storage::Store& store, const RouteConfig& config,
                                             const KeyAddresses& key,
                                             const std::vector<std::string>& addresses,
                                             std::string_view client, int64_t now) {
  std::vector<Sent> out;
  std::set<std::string> asked;
  for (const std::string& wanted : addresses) {
    Sent sent;
    sent.state.address = wanted;
    const std::string wanted_key = storage::email_key(wanted);
    const auto held = std::find_if(
        key.addresses.begin(), key.addresses.end(),
        [&](const AddressState& a) { return storage::email_key(a.address) == wanted_key; });
    if (held == key.addresses.end()) {
      // The tests run so that only an address that could be mailed reaches client_refused:
      // unknown, repeated and revoked ones cost the client nothing.
      sent.state.reason = "the key holds no such address";
    } else if (!asked.insert(wanted_key).second) {
      sent.state.reason = "asked for twice";
    } else if (held->state == "revoked") {
      sent.state.reason = "its user ID is revoked";
    } else if (!can_send(config)) {
      sent.state.reason = "this server sends no mail";
      // `failed` marks trouble on the server's side, not with the address; api_request_verify
      // turns it into a 503.
      sent.failed = true;
    } else if (const int64_t wait = client_refused(config, client); wait > 0) {
      sent.state.retry_after = wait;
    } else {
      // The key's own spelling of the address is used from here on, not the one the client typed.
      Result<storage::IssuedToken> issued =
          store.issue_verification(key.fingerprint, held->address, now, config.mail_policy);
      if (!issued) return issued.error();
      switch (issued->outcome) {
        case storage::IssuedToken::Outcome::kNone:
          sent.state.reason = "no user ID of it can be confirmed";
          break;
        case storage::IssuedToken::Outcome::kRateLimited:
          // Raised to at least 1 because api_request_verify takes 0 as no wait and would look for
          // a reason instead.
          sent.state.retry_after = std::max<int64_t>(1, issued->retry_after);
          break;
        case storage::IssuedToken::Outcome::kIssued: {
          mail::Verification v;
          v.address = held->address;
          v.user_id = issued->uids.empty() ? held->address : issued->uids.front();
          v.fingerprint = key.fingerprint;
          // The token moves into the message and is not copied into `sent`, so the caller cannot
          // pass it on to whoever made the request.
          v.token = std::move(issued->token);
          v.sent = now;
          v.expires = issued->expires;
          if (hand_over(config, mail::compose(message_config(config), v))) {
            sent.state.sent = true;
          } else {
            sent.state.reason = "the message could not be sent; try again later";
            sent.failed = true;
          }
          break;
        }
      }
    }
    out.push_back(std::move(sent));
  }
  return out;
}

// Takes the same steps for one address, but without looking at a key first: whether a token can be
// issued is left to the store. Without mail set up it returns kFailed before the client is
// charged.
Result<ManageSent> send_manage(storage::Store& store, const RouteConfig& config,
                               std::string_view address, std::string_view client, int64_t now) {
  ManageSent out;
  if (!can_send(config)) {
    out.outcome = ManageSent::Outcome::kFailed;
    return out;
  }
  if (const int64_t wait = client_refused(config, client); wait > 0) {
    out.outcome = ManageSent::Outcome::kRateLimited;
    out.retry_after = wait;
    return out;
  }
  Result<storage::IssuedToken> issued = store.issue_manage(address, now, config.mail_policy);
  if (!issued) return issued.error();
  switch (issued->outcome) {
    case storage::IssuedToken::Outcome::kNone:
      out.outcome = ManageSent::Outcome::kNone;
      break;
    case storage::IssuedToken::Outcome::kRateLimited:
      out.outcome = ManageSent::Outcome::kRateLimited;
      out.retry_after = std::max<int64_t>(1, issued->retry_after);
      break;
    case storage::IssuedToken::Outcome::kIssued: {
      mail::ManageLink link;
      link.address = std::string(address);
      link.token = std::move(issued->token);
      link.sent = now;
      link.expires = issued->expires;
      // kSent is given only when the transport took the message; a token issued for a message that
      // then failed still ends as kFailed.
      out.outcome = hand_over(config, mail::compose_manage(message_config(config), link))
                        ? ManageSent::Outcome::kSent
                        : ManageSent::Outcome::kFailed;
      break;
    }
  }
  return out;
}

}  // namespace server
