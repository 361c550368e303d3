/*
 * Builds one storage record per parsed key, in a single pass that keeps the input order. The
 * one-argument form runs the other with default seams, so both share the same path. Each user-ID
 * record is made from the fingerprint text already stored in its key's record.
 */
#include "internal/service/storage/converter.h"

#include <string>
#include <utility>

#include "internal/service/storage/logger.h"

namespace storage {

PGPkeyList ConverterPgpToService(const std::vector<openpgp::Entity>& keys) {
  return ConverterPgpToService(keys, ConverterSeams{});
}

PGPkeyList ConverterPgpToService(const std::vector<openpgp::Entity>& keys,
                                 const ConverterSeams& seams) {
  PGPkeyList pgp_keys;
  for (const openpgp::Entity& entity : keys) {
    // If armored_public_part fails without setting the step, the failure is reported as an armor
    // one.
    KeyTextStep failed = KeyTextStep::kArmor;
    openpgp::Result<std::string> packet = armored_public_part(entity, seams, &failed);
    if (!packet) {
      log_fatal((failed == KeyTextStep::kSerialize ? "Error serializing public key: "
                                                   : "Error encoding public key armor: ") +
                packet.error().text);
    }
    PGPkey record;
    record.Packet = std::move(*packet);
    record.Fingerprint = fingerprint_text(entity.primary.fingerprint);
    record.Uids = uid_records(entity, record.Fingerprint);
    // The list comes into being with the first key, so empty input leaves it absent rather than
    // present and empty.
    if (!pgp_keys) pgp_keys.emplace().reserve(keys.size());
    pgp_keys->push_back(std::move(record));
  }
  return pgp_keys;
}

}  // namespace storage
