// The upload token: what the answer to an upload hands its caller, so that
// the caller may then ask for the key's addresses to be sent their
// verification messages. It proves one thing only, that its holder
// uploaded the key of that fingerprint a short while ago: it names no
// address, and the messages go to the key's own addresses alone.
//
// It is an authenticated, expiring value rather than a row: HMAC-SHA-256
// over the fingerprint and the expiry, under the store's server secret
// (every server in front of one store accepts another's tokens), so that
// an upload, which anyone may make of any key, writes nothing for it and a
// flood of uploads fills no table. Nothing is kept to be stolen; a token
// cannot be withdrawn before it expires, which is why it is short-lived.
// It is a secret all the same: never logged, shown only in the answer to
// the upload that made it.
#ifndef SERVER_UPLOAD_TOKEN_H_
#define SERVER_UPLOAD_TOKEN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/openpgp/bytes.h"

namespace server {

// kUploadTokenLifetime is how long an upload token works, in seconds.
inline constexpr int64_t kUploadTokenLifetime = 3600;

// make_upload_token gives the token for `fingerprint` (uppercase hex) that
// works until `expires` (seconds since the epoch), under `secret`. Empty
// only if the library fails.
std::string make_upload_token(openpgp::ByteSpan secret, std::string_view fingerprint,
                              int64_t expires);

// check_upload_token gives the fingerprint that `token` was made for, when
// it was made under `secret` and has not expired at `now`; nullopt for any
// other text. The comparison takes the same time wherever a forgery
// differs.
std::optional<std::string> check_upload_token(openpgp::ByteSpan secret, std::string_view token,
                                              int64_t now);

}  // namespace server

#endif  // SERVER_UPLOAD_TOKEN_H_
