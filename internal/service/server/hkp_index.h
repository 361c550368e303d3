// The listing of keys that HKP's op=index answers (the machine-readable
// form gpg reads, "options=mr"): what a listed key and its user IDs show,
// drawn from a key as the reader keeps it, and the lines that say it.
// Which keys and user IDs are listed is the routes' choice; this only says
// how, and reads nothing but the key it is given.
#ifndef SERVER_HKP_INDEX_H_
#define SERVER_HKP_INDEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/entity.h"

namespace server {

// ListedUid is one user ID of a listing. Times are seconds since the epoch;
// 0 for none.
struct ListedUid {
  std::string name;
  uint32_t created = 0;  // of its newest self-certification
  uint32_t expires = 0;  // that certification's expiry
  bool revoked = false;  // a self-made revocation as new as the certification or newer
  bool expired = false;
};

// ListedKey is one key of a listing.
struct ListedKey {
  std::string fingerprint;  // uppercase hex
  uint8_t version = 4;
  uint8_t algorithm = 0;
  unsigned bits = 0;     // 0 when the algorithm's size is not known
  uint32_t created = 0;
  uint32_t expires = 0;  // from the newest self-signature's key expiry
  bool revoked = false;
  bool expired = false;
  std::vector<ListedUid> uids;
};

// listed_key describes `key` as a listing shows it at time `now`, with the
// user IDs of `names` that it holds, in the key's order: never another.
ListedKey listed_key(const openpgp::Entity& key, std::span<const std::string> names, uint32_t now);

// identity_revoked tells whether `identity` is revoked by its key: a
// self-made revocation as new as its newest self-certification or newer.
bool identity_revoked(const openpgp::Identity& identity);

// day_of gives the day of `t` (seconds since the epoch, UTC) as
// "2027-01-04"; empty for 0, a time that is not set.
std::string day_of(uint32_t t);

// index_escape escapes a user ID for a `uid:` line: `%XX` for `:`, `%`,
// control characters and every octet beyond ASCII.
std::string index_escape(std::string_view text);

// machine_readable_index gives the listing of `keys`: `info:1:N`, then a
// `pub:` line for each key and a `uid:` line for each of its user IDs,
// each line ended by a line feed.
std::string machine_readable_index(std::span<const ListedKey> keys);

}  // namespace server

#endif  // SERVER_HKP_INDEX_H_
