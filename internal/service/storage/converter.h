// Conversion of a key list into the storage service's records.
//
// For every key: its public part armored anew (the record's Packet), its
// fingerprint text, and one user-ID record per user ID with a fresh token,
// each built as the store builds them (key_record.h). The converter has no
// failure result: a key that cannot be armored or serialised ends the
// process through the logger, and a failing random source ends it too (see
// logger.h and random.h).
#ifndef STORAGE_CONVERTER_H_
#define STORAGE_CONVERTER_H_

#include <vector>

#include "internal/openpgp/keyring.h"
#include "internal/service/storage/hex.h"
#include "internal/service/storage/key_record.h"
#include "internal/service/storage/records.h"

namespace storage {

// ConverterPgpToService returns one PGPkey per key of `keys`, in order; an
// absent list when `keys` is empty. User-ID records follow the order in which
// the reader kept the user IDs, the order the key's Packet writes them in.
PGPkeyList ConverterPgpToService(const std::vector<openpgp::Entity>& keys);

// ConverterSeams lets tests reach the converter's failure paths.
using ConverterSeams = KeyTextSeams;
PGPkeyList ConverterPgpToService(const std::vector<openpgp::Entity>& keys,
                                 const ConverterSeams& seams);

}  // namespace storage

#endif  // STORAGE_CONVERTER_H_
