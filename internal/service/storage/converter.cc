/*
 * Builds one storage record per key: the public part is serialised through an armor encoder into a
 * text buffer, then the fingerprint and user IDs are added. Failures to open the armor or
 * serialise go to log_fatal, not to the caller.
 */
#include "internal/service/storage/converter.h"

#include "internal/openpgp/armor.h"
#include "internal/openpgp/serialize.h"
#include "internal/service/storage/hex.h"
#include "internal/service/storage/logger.h"
#include "internal/service/storage/random.h"

namespace storage {
namespace {

constexpr std::string_view kPublicKeyBlock = "PGP PUBLIC KEY BLOCK";

}  // namespace

std::string extractEmail(std::string_view text) {
  // A match needs a "<", at least one character other than ">", then ">".
  // The capture runs to the first ">" after the "<"; where that ">" comes
  // right after it, the search goes on at the next "<".
  for (size_t open = text.find('<'); open != std::string_view::npos;
       open = text.find('<', open + 1)) {
    // In "a <> <b@c>" the first pair is empty, so the search moves on and returns "b@c". A second
    // "<" inside the brackets is kept: "<<a>" returns "<a".
    size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) return {};  // no later "<" can match either
    if (close > open + 1) return std::string(text.substr(open + 1, close - open - 1));
  }
  return {};
}

std::string fingerprint_text(openpgp::ByteSpan fingerprint) {
  return hex_text(fingerprint, HexCase::kUpper);
}

PGPkeyList ConverterPgpToService(const std::vector<openpgp::Entity>& keys) {
  return ConverterPgpToService(keys, ConverterSeams{});
}

PGPkeyList ConverterPgpToService(const std::vector<openpgp::Entity>& keys,
                                 const ConverterSeams& seams) {
  const ConverterSeams::Serializer serialize =
      seams.serialize ? seams.serialize : &openpgp::serialize_public;
  PGPkeyList pgp_keys;
  for (const openpgp::Entity& entity : keys) {
    openpgp::StringWriter public_key_buf;
    // The reservation uses an upper bound on the key's size, to spare the buffer from growing
    // while the armor is written.
    public_key_buf.reserve(openpgp::ArmorEncoder::text_size(openpgp::public_size_bound(entity),
                                                            kPublicKeyBlock, true));
    // With a sink supplied by the caller, public_key_buf receives nothing and the record's Packet
    // stays empty.
    openpgp::Writer& sink = seams.armor_sink ? *seams.armor_sink : public_key_buf;
    openpgp::Result<openpgp::ArmorEncoder> writer =
        openpgp::ArmorEncoder::open(sink, kPublicKeyBlock, {}, true);
    // log_fatal must not return, since the next statement dereferences `writer`.
    if (!writer) log_fatal("Error encoding public key armor: " + writer.error().text);
    if (openpgp::Status s = serialize(entity, *writer); !s) {
      log_fatal("Error serializing public key: " + s.error().text);
    }
    // Closing writes only into memory here; it cannot fail.
    (void)writer->close();

    PGPkey record;
    // The text is taken only after close, which completes the armor; taking it earlier would cut
    // the block short.
    record.Packet = public_key_buf.take();
    record.Fingerprint = fingerprint_text(entity.primary.fingerprint);
    record.Uids.reserve(entity.identities.size());
    for (const openpgp::Identity& uid : entity.identities) {
      std::string_view name(reinterpret_cast<const char*>(uid.name.data()), uid.name.size());
      PGPUid uid_record;
      uid_record.Verify = false;
      // Each user ID gets its own token on every call, so converting the same key twice gives
      // different tokens.
      uid_record.Token = new_token();
      uid_record.Email = extractEmail(name);
      uid_record.Name = std::string(name);
      uid_record.Fingerprint = record.Fingerprint;
      record.Uids.push_back(std::move(uid_record));
    }
    // The list comes into being with the first record, so empty input returns an absent list, not
    // an empty one.
    if (!pgp_keys) pgp_keys.emplace().reserve(keys.size());
    pgp_keys->push_back(std::move(record));
  }
  return pgp_keys;
}

}  // namespace storage
