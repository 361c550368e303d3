// The storage service's records of a key and of its user IDs.
//
// Plain values without operations: ConverterPgpToService makes them whole,
// the JSON writer writes them, and nothing changes them in between. The field
// names are also the JSON keys, so they keep the service's spelling.
#ifndef STORAGE_RECORDS_H_
#define STORAGE_RECORDS_H_

#include <optional>
#include <string>
#include <vector>

namespace storage {

struct PGPUid {
  bool Verify = false;      // the address has been verified
  std::string Token;        // 32 lowercase hex digits of 16 random bytes
  std::string Email;        // the text between the user ID's angle brackets, or empty
  std::string Name;         // the whole user ID, byte for byte
  std::string Fingerprint;  // the key's fingerprint text
};

struct PGPkey {
  std::string Packet;       // the key's public part, ASCII-armored
  std::string Fingerprint;  // uppercase hex of the primary key's fingerprint
  std::vector<PGPUid> Uids;
};

// PGPkeyList is absent (not empty) when there were no keys; it is then
// written as null.
using PGPkeyList = std::optional<std::vector<PGPkey>>;

}  // namespace storage

#endif  // STORAGE_RECORDS_H_
