// The verification flow's steps over the store and the mail, shared by the
// web pages and the JSON API: what each address of an uploaded key is now,
// sending a key's addresses their verification messages, and sending an
// address its management link. It knows nothing of HTTP; the routes (web.h)
// render what it gives.
//
// A message is sent only to an address of the key, only when the store
// issued a token for it (the store's per-address limits hold first), and
// only within the client's own limit; a token goes into its message and
// nowhere else. A message that could not be composed or handed to the
// transport is a failure that the caller reports as one.
#ifndef SERVER_FLOW_H_
#define SERVER_FLOW_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/error.h"
#include "internal/service/server/pages.h"
#include "internal/service/server/routes.h"
#include "internal/service/store/store.h"

namespace server {

// KeyAddresses is a stored key and each address of its user IDs, in the
// key's order, once each.
struct KeyAddresses {
  std::string fingerprint;
  std::vector<AddressState> addresses;
};

// key_addresses gives the key of primary fingerprint `fingerprint` with
// each address's state: "published" (verified and not revoked), "revoked"
// (every user ID of it revoked), "pending" (among `pending`, email_key
// form: a message was just sent) or "unpublished". None when no key of
// that primary fingerprint is stored; an error when the store fails.
openpgp::Result<std::optional<KeyAddresses>> key_addresses(
    storage::Store& store, std::string_view fingerprint, const std::set<std::string>& pending = {});

// Sent is what asking for one address's message did; failed marks a
// message that was issued but could not be sent.
struct Sent {
  SentState state;
  bool failed = false;
};

// send_verifications sends a verification message to each of `addresses`
// that `key` holds (at most one each), charging each to `client` in
// config.mail_limiter. One Sent per address asked, in order. An error only
// when the store fails.
openpgp::Result<std::vector<Sent>> send_verifications(storage::Store& store,
                                                      const RouteConfig& config,
                                                      const KeyAddresses& key,
                                                      const std::vector<std::string>& addresses,
                                                      std::string_view client, int64_t now);

// ManageSent is what asking for a management link did. kSent and kNone
// look alike to whoever asked: nobody learns from it whether an address is
// stored.
struct ManageSent {
  enum class Outcome { kSent, kNone, kRateLimited, kFailed } outcome = Outcome::kNone;
  int64_t retry_after = 0;
};

// send_manage sends `address` its management link when a key has it
// published; an error only when the store fails.
openpgp::Result<ManageSent> send_manage(storage::Store& store, const RouteConfig& config,
                                        std::string_view address, std::string_view client,
                                        int64_t now);

// can_send tells whether the routes can send mail at all: a transport, a
// From and a base URL for the links.
bool can_send(const RouteConfig& config);

}  // namespace server

#endif  // SERVER_FLOW_H_
