// A key's stored form, built once for the converter and the store alike:
// its public part armored (a record's Packet, a store's key text) and a
// record for each of its user IDs, with a fresh token.
//
// The builders report failures as values; the converter turns them into
// the end of the process (converter.h), the store into a key refused.
#ifndef STORAGE_KEY_RECORD_H_
#define STORAGE_KEY_RECORD_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/entity.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/sink.h"
#include "internal/service/storage/records.h"

namespace storage {

// kPublicKeyBlock is the armor header of a key's stored text.
inline constexpr std::string_view kPublicKeyBlock = "PGP PUBLIC KEY BLOCK";

// KeyTextSeams lets tests reach the failure paths of armored_public_part.
struct KeyTextSeams {
  using Serializer = openpgp::Status (*)(const openpgp::Entity&, openpgp::Writer&);
  Serializer serialize = nullptr;         // default: openpgp::serialize_public
  openpgp::Writer* armor_sink = nullptr;  // default: the key's own text
};

// KeyTextStep names the step of armored_public_part that failed: the armor
// (opening or closing it on the text) or the key's serialisation.
enum class KeyTextStep { kArmor, kSerialize };

// armored_public_part gives the public part of `key` armored, with its
// checksum. Fails with the error of the step that failed, which `failed`,
// when given, is set to. With a seams' armor_sink the text goes there and
// the text given back is empty.
openpgp::Result<std::string> armored_public_part(const openpgp::Entity& key,
                                                 const KeyTextSeams& seams = {},
                                                 KeyTextStep* failed = nullptr);

// uid_record gives the record of `identity`, a user ID of the key whose
// fingerprint text is `fingerprint`: its name octet for octet, its address
// (extractEmail), unverified, with a fresh token. A failing random source
// ends the process (random.h).
PGPUid uid_record(const openpgp::Identity& identity, std::string fingerprint);

// uid_records gives uid_record of each user ID of `key`, in the order the key
// holds them.
std::vector<PGPUid> uid_records(const openpgp::Entity& key, const std::string& fingerprint);

// extractEmail returns what the first match of "<([^>]+)>" captures in
// `fullNameWithEmail`: the text after the leftmost "<" that is followed by at
// least one character other than ">" and then a ">", up to that ">". Empty
// when there is no such match.
std::string extractEmail(std::string_view fullNameWithEmail);

}  // namespace storage

#endif  // STORAGE_KEY_RECORD_H_
