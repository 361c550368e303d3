// The form in which keystore export --with-state writes a key with its
// verification states, and in which keystore load --with-state reads it
// back: one JSON object a line,
//   {"Fingerprint":"HEX","Input":"hex","Packet":"ARMORED TEXT",
//    "Uids":[{"Verify":true,"TokenDigest":"hex"},...]}
// with the user IDs in the order the packet holds them. A token digest is
// SHA-256 of a token, from which the token cannot be found again; it is
// kept so that a mail sent before a move still verifies its user ID after
// it. Tokens themselves are never written: the store holds none.
#ifndef KEYSTORE_STATE_H_
#define KEYSTORE_STATE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/error.h"
#include "internal/service/store/stored_key.h"

namespace keystore {

// append_state_line appends the line of `row`, its line feed included.
void append_state_line(std::string& out, const storage::KeyRow& row);

// StateEntry is one line read back.
struct StateEntry {
  std::string fingerprint;
  storage::Digest input{};
  std::string packet;
  struct Uid {
    bool verified = false;
    storage::Digest token_digest{};
  };
  std::vector<Uid> uids;
};

// parse_state_line reads one line (without its line feed). Fails with
// kInvalidData, saying where, on anything but the form above.
openpgp::Result<StateEntry> parse_state_line(std::string_view line);

}  // namespace keystore

#endif  // KEYSTORE_STATE_H_
