// An upload as every route that takes keys reads and stores it (/pks/add,
// the upload page's form, /vks/v1/upload): the keys cut from the text,
// each read and merged as keystore load does it, under the per-client
// upload limiter and the bound on keys per upload. What an upload answers
// is each route's own; this module says what happened to each key. No
// upload shows a token, sends mail or publishes an address: whoever
// uploads a key need not own its addresses.
#ifndef SERVER_UPLOADS_H_
#define SERVER_UPLOADS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/server/client_limits.h"
#include "internal/service/server/upload_committer.h"
#include "internal/service/store/store.h"

namespace server {

// KeyText is what an upload's text may be.
enum class KeyText {
  kArmored,  // armored blocks only, as HKP sends them
  kAny,      // armored; a binary packet stream; or the base64 of one
};

// Upload is what an upload did.
struct Upload {
  // status is 200 when a key was taken (stored, merged or unchanged), else
  // 400 (no key in it), 413 (too many keys), 422 (every key refused), 429
  // (past the client's limit: nothing read), 503 (the store failed:
  // nothing stored).
  unsigned status = 200;
  // text is a line per key (stored, merged, unchanged, refused and why)
  // and a note per block passed over, each ended by a line feed; for a 429
  // or 503, why.
  std::string text;
  int64_t retry_after = 0;  // seconds, for a 429
  // taken are the fingerprints of the keys taken, in the upload's order.
  std::vector<std::string> taken;
};

// admit_upload charges `octets` to `client` before anything is read: a 429
// Upload when the client is past its limit, none when it may go on (or no
// limiter is set).
std::optional<Upload> admit_upload(UploadLimiter* limiter, std::string_view client, size_t octets);

// take_upload reads `keytext` and stores its keys: at most
// `max_keys`, its keys charged to `client` in `limiter` (when set) once
// they are cut apart, put by `committer`, the uploads' one writer, when
// set, else through `store`.
Upload take_upload(storage::Store& store, UploadCommitter* committer, UploadLimiter* limiter,
                   std::string_view client, std::string_view keytext, KeyText form,
                   size_t max_keys);

// is_content_type tells whether the Content-Type header `header` names
// `type` (compared without regard to case, parameters ignored).
bool is_content_type(std::string_view header, std::string_view type);

}  // namespace server

#endif  // SERVER_UPLOADS_H_
