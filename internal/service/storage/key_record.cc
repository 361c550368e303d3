/*
 * Turns a parsed OpenPGP key into its armored public text and into one record per user ID. The
 * text is streamed: the serializer writes into an armor encoder, which passes its output on to a
 * local string or to a sink the caller supplies. The records are built separately from the text,
 * each taking its address from the user ID's own name.
 */
#include "internal/service/storage/key_record.h"

#include <utility>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/serialize.h"
#include "internal/service/storage/random.h"

namespace storage {

openpgp::Result<std::string> armored_public_part(const openpgp::Entity& key,
                                                 const KeyTextSeams& seams, KeyTextStep* failed) {
  auto fail = [&](KeyTextStep step, openpgp::Error error) {
    if (failed) *failed = step;
    return error;
  };
  const KeyTextSeams::Serializer serialize =
      seams.serialize ? seams.serialize : &openpgp::serialize_public;
  openpgp::StringWriter text;
  text.reserve(
      openpgp::ArmorEncoder::text_size(openpgp::public_size_bound(key), kPublicKeyBlock, true));
  openpgp::Writer& sink = seams.armor_sink ? *seams.armor_sink : text;
  openpgp::Result<openpgp::ArmorEncoder> writer =
      openpgp::ArmorEncoder::open(sink, kPublicKeyBlock, {}, true);
  if (!writer) return fail(KeyTextStep::kArmor, writer.error());
  if (openpgp::Status s = serialize(key, *writer); !s) {
    return fail(KeyTextStep::kSerialize, s.error());
  }
  // Closing counts as an armor step too. The text is taken only once it succeeds, so a caller
  // never receives a half-finished block.
  if (openpgp::Status s = writer->close(); !s) return fail(KeyTextStep::kArmor, s.error());
  return text.take();
}

PGPUid uid_record(const openpgp::Identity& identity, std::string fingerprint) {
  PGPUid record;
  record.Verify = false;
  record.Token = new_token();
  record.Name = openpgp::as_chars(identity.name);
  // A name with no angle-bracketed part, such as a bare address, leaves Email empty.
  record.Email = extractEmail(record.Name);
  record.Fingerprint = std::move(fingerprint);
  return record;
}

std::vector<PGPUid> uid_records(const openpgp::Entity& key, const std::string& fingerprint) {
  std::vector<PGPUid> records;
  records.reserve(key.identities.size());
  for (const openpgp::Identity& identity : key.identities) {
    records.push_back(uid_record(identity, fingerprint));
  }
  return records;
}

std::string extractEmail(std::string_view text) {
  // A match needs a "<", at least one character other than ">", then ">".
  // The capture runs to the first ">" after the "<"; where that ">" comes
  // right after it, the search goes on at the next "<".
  for (size_t open = text.find('<'); open != std::string_view::npos;
       open = text.find('<', open + 1)) {
    size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) return {};  // no later "<" can match either
    // In "a <> <b@c>" the first pair is at 2 and 3, so it is skipped; the next, at 5 and 9, gives
    // the three characters "b@c".
    if (close > open + 1) return std::string(text.substr(open + 1, close - open - 1));
  }
  return {};
}

}  // namespace storage
