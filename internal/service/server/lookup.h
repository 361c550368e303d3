// How the routes find the one key a search names, and what of it they
// serve: shared by HKP's lookups, the JSON lookups, the search page and
// the Web Key Directory. A key is served with only its verified user IDs
// that hold an address; an address finds only the key that answers it
// (Store::find_published). It knows nothing of HTTP.
#ifndef SERVER_LOOKUP_H_
#define SERVER_LOOKUP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/error.h"
#include "internal/service/storage/records.h"
#include "internal/service/store/store.h"

namespace server {

bool is_hex(std::string_view text);

// is_plain_address tells whether `text` is an address and nothing else, by
// the store's own reading of a bare-address user ID.
bool is_plain_address(std::string_view text);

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

// classify reads a search as typed: spaces around it, a 0x before hex
// digits and <> around an address are allowed.
Search classify(std::string_view text);

// Served is a key as the routes serve it: the stored record, its text with
// only the user IDs shown, and those user IDs' texts.
struct Served {
  storage::PGPkey record;
  std::string text;
  std::vector<std::string> names;
};

// shown_names are the user IDs of `record` that may be served: verified,
// and with an address (a user ID of free text is never published, even
// under a trusting policy that marks it verified).
std::vector<std::string> shown_names(const storage::PGPkey& record);

// serve gives `record` as it is served; an error when its text cannot be
// cut.
openpgp::Result<Served> serve(storage::PGPkey record);

// by_handle and by_address find the one key of a fingerprint or key ID, or
// of an address (the key find_published gives); none when none answers,
// an error when the store fails.
openpgp::Result<std::optional<Served>> by_handle(storage::Store& store, std::string_view hex);
openpgp::Result<std::optional<Served>> by_address(storage::Store& store, std::string_view address);

// find_search gives what a classified search finds: kHandle and kAddress
// ask the store, any other kind finds none.
openpgp::Result<std::optional<Served>> find_search(storage::Store& store, const Search& search);

}  // namespace server

#endif  // SERVER_LOOKUP_H_
