// Conversion of a key list into the storage service's records.
//
// For every key: its public part armored anew (the record's Packet), its
// fingerprint text, and one user-ID record per user ID with a fresh token.
// The converter has no failure result: a key that cannot be armored or
// serialised ends the process through the logger, and a failing random
// source ends it too (see logger.h and random.h).
#ifndef STORAGE_CONVERTER_H_
#define STORAGE_CONVERTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/keyring.h"
#include "internal/openpgp/sink.h"
#include "internal/service/storage/records.h"

namespace storage {

// ConverterPgpToService returns one PGPkey per key of `keys`, in order; an
// absent list when `keys` is empty. User-ID records follow the order in which
// the reader kept the user IDs, the order the key's Packet writes them in.
PGPkeyList ConverterPgpToService(const std::vector<openpgp::Entity>& keys);

// ConverterSeams lets tests reach the converter's failure paths.
struct ConverterSeams {
  using Serializer = openpgp::Status (*)(const openpgp::Entity&, openpgp::Writer&);
  Serializer serialize = nullptr;         // default: openpgp::serialize_public
  openpgp::Writer* armor_sink = nullptr;  // default: the key's own text buffer
};
PGPkeyList ConverterPgpToService(const std::vector<openpgp::Entity>& keys,
                                 const ConverterSeams& seams);

// extractEmail returns what the first match of "<([^>]+)>" captures in
// `fullNameWithEmail`: the text after the leftmost "<" that is followed by at
// least one character other than ">" and then a ">", up to that ">". Empty
// when there is no such match.
std::string extractEmail(std::string_view fullNameWithEmail);

// fingerprint_text writes fingerprint bytes as uppercase hexadecimal.
std::string fingerprint_text(openpgp::ByteSpan fingerprint);

}  // namespace storage

#endif  // STORAGE_CONVERTER_H_
