#include "internal/service/store/stored_key.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/packet_reader.h"
#include "internal/openpgp/packet_union.h"
#include "internal/openpgp/store_reading.h"
#include "internal/openpgp/serialize.h"
#include "internal/openpgp/verify.h"
#include "internal/openpgp/sink.h"
#include "internal/service/storage/hex.h"
#include "internal/service/storage/key_record.h"

namespace storage {
namespace {

using openpgp::Bytes;
using openpgp::ByteSpan;
using openpgp::Error;
using openpgp::Result;
using openpgp::Status;
using openpgp::FramedPacket;
using openpgp::FramedStream;
using openpgp::PacketUnion;
using openpgp::frame_stream;

// CountingWriter counts the octets written to it and keeps none.
class CountingWriter final : public openpgp::Writer {
 public:
  Status write(ByteSpan data) override {
    size_ += data.size();
    return Status::success();
  }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// Certification is a certification by another key that the size policy may
// drop: whether the key held it when stored, where it is in the key, and the
// octets its packet takes.
struct Certification {
  bool stored = false;
  bool trusted = false;
  size_t identity = 0;
  size_t index = 0;
  size_t size = 0;
};

// remove_signatures takes the signatures marked in `dropped` out of
// `identity`, keeping the indices of its self-made ones right.
void remove_signatures(openpgp::Identity& identity, const std::vector<bool>& dropped) {
  std::vector<size_t> new_index(identity.signatures.size());
  size_t kept = 0;
  for (size_t i = 0; i < identity.signatures.size(); ++i) {
    new_index[i] = kept;
    if (dropped[i]) continue;
    if (kept != i) identity.signatures[kept] = std::move(identity.signatures[i]);
    ++kept;
  }
  identity.signatures.resize(kept);
  // Only certifications by other keys are dropped: the self-made ones the
  // indices name all stay.
  if (identity.self_signature) identity.self_signature = new_index[*identity.self_signature];
  for (size_t& i : identity.revocation_indices) i = new_index[i];
}

// StoredSignatures are the bodies of the signatures a key held when stored:
// the size policy never drops one of them for a newcomer of the same
// standing.
using StoredSignatures = std::unordered_set<std::string_view>;

// trusted_certification tells whether `sig`, on `identity` of `key`, is by
// one of `certifiers` and verifies: a certification that only names a
// trusted issuer, which anyone can write, earns nothing. Fails when a check
// could not be made at all.
Result<bool> trusted_certification(const openpgp::Entity& key, const openpgp::Identity& identity,
                                   const openpgp::Signature& sig,
                                   std::span<const openpgp::PublicKey> certifiers) {
  for (const openpgp::PublicKey& certifier : certifiers) {
    if (!sig.issued_by(certifier)) continue;
    Status s = openpgp::verify_signature(certifier, sig,
                                         openpgp::SignedData{&key.primary, nullptr, &identity.name});
    if (s) return true;
    if (s.error().kind == openpgp::ErrorKind::kInternal) return s.error();
  }
  return false;
}

// drop_certifications drops certifications by other keys from `key` until
// its armored text fits in `limit`, and gives how many it dropped: first
// those not by one of `certifiers` (a verifying certification by one of
// them is trusted), of these first those not in `stored`, then stored
// ones; then, if it must, trusted ones in the same order; in each group the
// last met first (the first met stay). The text's length follows from
// the count of packet octets alone, so each signature is measured once and
// the key is not written again for every one dropped: a flooded key holds a
// hundred thousand of them. A key that does not fit in `limit` even without
// any loses them all, and fits when its own packets fit in `limit` and
// `headroom` together; fails, leaving `key` as it was, when they do not.
Result<size_t> drop_certifications(openpgp::Entity& key, size_t limit, size_t headroom,
                                   const StoredSignatures& stored,
                                   std::span<const openpgp::PublicKey> certifiers) {
  CountingWriter counted;
  if (Status s = openpgp::serialize_public(key, counted); !s) return s.error();
  const size_t total = counted.size();

  std::vector<Certification> certifications;
  size_t removable = 0;
  openpgp::ByteWriter scratch;
  for (size_t i = 0; i < key.identities.size(); ++i) {
    const std::vector<openpgp::Signature>& signatures = key.identities[i].signatures;
    for (size_t j = 0; j < signatures.size(); ++j) {
      const openpgp::Signature& sig = signatures[j];
      if (sig.issued_by(key.primary)) continue;
      scratch.clear();
      if (Status s = openpgp::append_signature_packet(scratch, sig); !s) return s.error();
      bool was_stored = false;
      if (!stored.empty()) {
        // The body follows the packet's tag octet and length.
        Result<FramedStream> framed = frame_stream(scratch.data(), "signature");
        was_stored = framed && framed->packets.size() == 1 &&
                     stored.contains(openpgp::as_chars(framed->packets.front().body));
      }
      Result<bool> trusted = certifiers.empty()
                                 ? Result<bool>(false)
                                 : trusted_certification(key, key.identities[i], sig, certifiers);
      if (!trusted) return trusted.error();
      certifications.push_back({was_stored, *trusted, i, j, scratch.size()});
      removable += scratch.size();
    }
  }
  auto text_size = [](size_t octets) {
    return openpgp::ArmorEncoder::text_size(octets, kPublicKeyBlock, true);
  };
  if (text_size(total - removable) > limit + headroom) {
    return Error::invalid_data("key text of " + std::to_string(text_size(total)) +
                               " octets, and of " + std::to_string(text_size(total - removable)) +
                               " without its " + std::to_string(certifications.size()) +
                               " certifications by other keys, beyond the store's limit of " +
                               std::to_string(limit) + " and its " + std::to_string(headroom) +
                               " octets of room for a key's own packets");
  }

  // The order they go in: others before trusted ones, newcomers before
  // stored ones, each the last met first. The creation times are the
  // uploader's to choose, so they do not count.
  std::sort(certifications.begin(), certifications.end(),
            [](const Certification& a, const Certification& b) {
              if (a.trusted != b.trusted) return !a.trusted;
              if (a.stored != b.stored) return !a.stored;
              if (a.identity != b.identity) return a.identity > b.identity;
              return a.index > b.index;
            });
  std::vector<std::vector<bool>> dropped(key.identities.size());
  for (size_t i = 0; i < key.identities.size(); ++i) {
    dropped[i].assign(key.identities[i].signatures.size(), false);
  }
  size_t octets = total;
  size_t count = 0;
  while (text_size(octets) > limit && count < certifications.size()) {
    const Certification& c = certifications[count++];
    dropped[c.identity][c.index] = true;
    octets -= c.size;
  }
  for (size_t i = 0; i < key.identities.size(); ++i) {
    remove_signatures(key.identities[i], dropped[i]);
  }
  return count;
}

// decode_stored_text gives the packets of a key's stored text.
Result<openpgp::ArmorBlock> decode_stored_text(std::string_view packet) {
  Result<openpgp::ArmorBlock> block = openpgp::decode_armor(openpgp::as_bytes(packet));
  if (!block) return Error{block.error().kind, "stored key does not decode: " + block.error().text};
  if (block->body_fault) {
    return Error{block->body_fault->kind, "stored key does not decode: " + block->body_fault->text};
  }
  if (block->type != kPublicKeyBlock) {
    return Error::invalid_data("stored key is a block of type " + block->type);
  }
  return block;
}

// read_union reads the union of the stored key's packets and incoming's
// again, by the reading rules, and checks that it is the stored key with
// everything the store holds of it.
// `stored_signatures` gets the bodies of the stored key's signatures, which
// view `stored_block`.
Result<openpgp::Entity> read_union(const StoredKey& stored, const openpgp::Entity& incoming,
                                   const KeyPolicy& policy,
                                   std::optional<openpgp::ArmorBlock>& stored_block,
                                   StoredSignatures& stored_signatures) {
  if (fingerprint_text(incoming.primary.fingerprint) != stored.row.fingerprint) {
    return Error::invalid_argument("key " + fingerprint_text(incoming.primary.fingerprint) +
                                   " cannot be merged into the stored key " +
                                   stored.row.fingerprint);
  }
  Result<openpgp::ArmorBlock> decoded = decode_stored_text(stored.row.packet);
  if (!decoded) return decoded.error();
  stored_block = std::move(*decoded);
  Result<FramedStream> stored_packets = frame_stream(stored_block->body, "stored key");
  if (!stored_packets) return stored_packets.error();
  for (const FramedPacket& packet : stored_packets->packets) {
    if (packet.tag == openpgp::kTagSignature) stored_signatures.insert(openpgp::as_chars(packet.body));
  }

  openpgp::BytesWriter incoming_writer;
  if (Status s = openpgp::serialize_public(incoming, incoming_writer); !s) {
    return Error{s.error().kind, "incoming key does not serialise: " + s.error().text};
  }
  Result<FramedStream> incoming_packets = frame_stream(incoming_writer.bytes(), "incoming key");
  if (!incoming_packets) return incoming_packets.error();

  PacketUnion merged;
  if (Status s = merged.add(*stored_packets, "stored key"); !s) return s.error();
  if (Status s = merged.add(*incoming_packets, "incoming key"); !s) return s.error();
  const Bytes packets = merged.packets();

  Result<std::vector<openpgp::Entity>> keys =
      openpgp::read_keys_for_store(packets, reading_time(policy));
  if (!keys) return Error{keys.error().kind, "merged key does not read: " + keys.error().text};
  if (keys->size() != 1) {
    return Error::invalid_data("merged key reads as " + std::to_string(keys->size()) + " keys");
  }
  openpgp::Entity& key = keys->front();
  if (fingerprint_text(key.primary.fingerprint) != stored.row.fingerprint) {
    return Error::invalid_data("merged key reads as another key: " +
                               fingerprint_text(key.primary.fingerprint));
  }
  (void)openpgp::keep_designated(key, openpgp::designations(key));
  std::unordered_set<std::string_view> names;
  for (const openpgp::Identity& identity : key.identities) names.insert(openpgp::as_chars(identity.name));
  for (const UidRow& uid : stored.row.uids) {
    if (!names.contains(uid.name)) {
      return Error::invalid_data("merged key loses the stored user ID \"" + uid.name + "\"");
    }
  }
  for (size_t h = 1; h < stored.row.handles.size(); ++h) {
    const Bytes& fingerprint = stored.row.handles[h].fingerprint;
    bool found = false;
    for (const openpgp::Subkey& subkey : key.subkeys)
      found = found || subkey.key.fingerprint == fingerprint;
    if (!found) {
      return Error::invalid_data("merged key loses the stored subkey " +
                                 fingerprint_text(fingerprint));
    }
  }
  return std::move(key);
}

}  // namespace

PGPUid record_of(const UidRow& uid, const std::string& fingerprint, bool with_token) {
  PGPUid record;
  record.Verify = uid.verified;
  if (with_token) record.Token = uid.token;
  record.Email = uid.email;
  record.Name = uid.name;
  record.Fingerprint = fingerprint;
  return record;
}

PGPkey record_of(const KeyRow& row) {
  PGPkey record;
  record.Packet = row.packet;
  record.Fingerprint = row.fingerprint;
  record.Uids.reserve(row.uids.size());
  for (const UidRow& uid : row.uids) record.Uids.push_back(record_of(uid, row.fingerprint, false));
  return record;
}

std::string email_key(std::string_view email) {
  std::string key(email);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string store_address(std::string_view uid) {
  std::string bracketed = extractEmail(uid);
  if (!bracketed.empty() || uid.size() > kMaxBareAddressUid) return bracketed;
  const auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!uid.empty() && white(uid.front())) uid.remove_prefix(1);
  while (!uid.empty() && white(uid.back())) uid.remove_suffix(1);
  const size_t at = uid.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == uid.size() ||
      uid.find('@', at + 1) != std::string_view::npos) {
    return {};
  }
  for (const char c : uid) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet <= 0x20 || octet == 0x7F || c == '<' || c == '>') return {};
  }
  return std::string(uid);
}

namespace {

Result<PreparedKey> prepare(openpgp::Entity key, const Digest& input, const KeyPolicy& policy,
                            const StoredSignatures& stored,
                            std::span<const openpgp::PublicKey> certifiers) {
  PreparedKey prepared;
  Result<std::string> packet = armored_public_part(key);
  if (!packet) return packet.error();
  if (packet->size() > policy.max_key_text) {
    Result<size_t> dropped =
        drop_certifications(key, policy.max_key_text, policy.own_packets_headroom, stored,
                            certifiers);
    if (!dropped) return dropped.error();
    prepared.dropped_certifications = *dropped;
    packet = armored_public_part(key);
    if (!packet) return packet.error();
    if (packet->size() > policy.max_key_text + policy.own_packets_headroom) {
      return Error::internal("key text of " + std::to_string(packet->size()) +
                             " octets after the size policy, beyond its limit of " +
                             std::to_string(policy.max_key_text + policy.own_packets_headroom));
    }
  }
  prepared.revoker_revocations = key.revoker_revocations.size();
  KeyRow& row = prepared.row;
  row.packet = std::move(*packet);
  row.fingerprint = fingerprint_text(key.primary.fingerprint);
  row.input = input;
  row.handles.reserve(1 + key.subkeys.size());
  row.handles.push_back({key.primary.fingerprint, key.primary.key_id});
  for (const openpgp::Subkey& subkey : key.subkeys) {
    // A subkey read twice is found once.
    bool seen = false;
    for (const KeyHandle& handle : row.handles)
      seen = seen || handle.fingerprint == subkey.key.fingerprint;
    const bool signs = subkey.binding.key_flags && (*subkey.binding.key_flags & 0x02);
    if (!seen) row.handles.push_back({subkey.key.fingerprint, subkey.key.key_id, signs});
  }
  row.uids.reserve(key.identities.size());
  for (const openpgp::Identity& identity : key.identities) {
    // The row keeps the key's fingerprint once, not in each user ID.
    PGPUid record = uid_record(identity, {});
    UidRow& uid = row.uids.emplace_back();
    uid.name = std::move(record.Name);
    uid.email = std::move(record.Email);
    uid.email_key = email_key(store_address(uid.name));
    uid.verified = policy.trust;
    uid.token = std::move(record.Token);
    uid.token_digest = sha256(openpgp::as_bytes(uid.token));
  }
  prepared.key = std::move(key);
  return prepared;
}

}  // namespace

uint32_t reading_time(const KeyPolicy& policy) {
  if (policy.now) return *policy.now;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now < 0 ? 0 : now > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(now);
}

PreparedPackets prepare_packets(ByteSpan packets, std::optional<Error> fault, const Digest& input,
                                const KeyPolicy& policy) {
  PreparedPackets out;
  if (holds_secret_key_packets(packets)) {
    out.error = Error{openpgp::ErrorKind::kInvalidData,
                      "holds secret key material; nothing of this key is stored"};
    return out;
  }
  openpgp::KeyRunReading reading =
      openpgp::read_key_run_for_store(packets, std::move(fault), reading_time(policy));
  if (reading.error) {
    out.error = std::move(reading.error);
    out.ends_read = reading.ends_read;
    return out;
  }
  out.keys.reserve(reading.keys.size());
  for (openpgp::Entity& entity : reading.keys) {
    Result<PreparedKey> prepared = prepare_key(std::move(entity), input, policy);
    if (!prepared) {
      out.keys.clear();
      out.error = prepared.error();
      return out;
    }
    out.keys.push_back(std::move(*prepared));
  }
  return out;
}

Result<openpgp::Entity> read_stored_text(std::string_view packet, const KeyPolicy& policy) {
  Result<openpgp::ArmorBlock> block = decode_stored_text(packet);
  if (!block) return block.error();
  Result<std::vector<openpgp::Entity>> read =
      openpgp::read_keys_for_store(block->body, reading_time(policy));
  if (!read) return Error{read.error().kind, "stored key does not read: " + read.error().text};
  if (read->size() != 1) {
    return Error::invalid_data("stored key reads as " + std::to_string(read->size()) + " keys");
  }
  return std::move(read->front());
}

Result<PreparedKey> prepare_key(openpgp::Entity key, const Digest& input, const KeyPolicy& policy) {
  return prepare(std::move(key), input, policy, {}, {});
}

Result<PreparedKey> merge_key(const StoredKey& stored, const PreparedKey& incoming,
                              const KeyPolicy& policy,
                              std::span<const openpgp::PublicKey> trusted_certifiers) {
  std::optional<openpgp::ArmorBlock> stored_block;
  StoredSignatures stored_signatures;
  Result<openpgp::Entity> key =
      read_union(stored, incoming.key, policy, stored_block, stored_signatures);
  if (!key) return key.error();
  Result<PreparedKey> merged =
      prepare(std::move(*key), incoming.row.input, policy, stored_signatures, trusted_certifiers);
  if (!merged) return merged.error();
  // Both sides' revocations by designated revokers were checked before:
  // the stored key's when it was stored, incoming's by the put.
  merged->revoker_revocations = 0;
  // What the upload lost to the size policy before the merge is lost as well.
  merged->dropped_certifications += incoming.dropped_certifications;

  std::unordered_map<std::string_view, const UidRow*> stored_uids, incoming_uids;
  for (const UidRow& uid : stored.row.uids) stored_uids.emplace(uid.name, &uid);
  for (const UidRow& uid : incoming.row.uids) incoming_uids.emplace(uid.name, &uid);
  for (UidRow& uid : merged->row.uids) {
    auto from_incoming = incoming_uids.find(uid.name);
    const bool incoming_verified =
        from_incoming != incoming_uids.end() && from_incoming->second->verified;
    if (auto from_stored = stored_uids.find(uid.name); from_stored != stored_uids.end()) {
      uid.verified = uid.verified || from_stored->second->verified || incoming_verified;
      uid.token_digest = from_stored->second->token_digest;
      uid.token.clear();
    } else if (from_incoming != incoming_uids.end()) {
      // The caller may have shown incoming's token already.
      uid.verified = uid.verified || incoming_verified;
      uid.token = from_incoming->second->token;
      uid.token_digest = from_incoming->second->token_digest;
    }
  }
  return merged;
}

Result<std::string> public_text_with_uids(std::string_view packet,
                                          std::span<const std::string> names) {
  Result<openpgp::ArmorBlock> block = decode_stored_text(packet);
  if (!block) return block.error();
  Result<FramedStream> framed = frame_stream(block->body, "stored key");
  if (!framed) return framed.error();

  const std::unordered_set<std::string_view> shown(names.begin(), names.end());
  std::vector<ByteSpan> kept;
  size_t kept_size = 0;
  bool in_hidden_uid = false;
  for (const FramedPacket& p : framed->packets) {
    // A user ID's signatures follow it up to the next packet of another kind.
    if (p.tag == openpgp::kTagUserId) {
      in_hidden_uid = !shown.contains(openpgp::as_chars(p.body));
    } else if (p.tag != openpgp::kTagSignature) {
      in_hidden_uid = false;
    }
    if (in_hidden_uid) continue;
    kept.push_back(p.octets);
    kept_size += p.octets.size();
  }

  openpgp::StringWriter text;
  text.reserve(openpgp::ArmorEncoder::text_size(kept_size, kPublicKeyBlock, true));
  Result<openpgp::ArmorEncoder> writer =
      openpgp::ArmorEncoder::open(text, kPublicKeyBlock, {}, true);
  if (!writer) return writer.error();
  for (ByteSpan octets : kept) {
    if (Status s = writer->write(octets); !s) return s.error();
  }
  if (Status s = writer->close(); !s) return s.error();
  return text.take();
}

bool holds_secret_key_packets(ByteSpan packets) {
  // Frames as the packet reader does, so that every packet it could meet is
  // looked at: past an octet that is no packet header it goes on at the
  // next octet, and a packet cut short ends the stream. A secret key packet
  // cut short is still a secret key's part.
  openpgp::ByteReader in(packets);
  Bytes joined;
  while (!in.empty()) {
    openpgp::ByteReader header = in;
    uint8_t tag = 0;
    openpgp::BodyLength length;
    const openpgp::FrameStatus head = openpgp::read_packet_header(header, &tag, &length);
    if (head == openpgp::FrameStatus::kBadHeader) {
      (void)in.skip(1);
      continue;
    }
    if (tag == openpgp::kTagSecretKey || tag == openpgp::kTagSecretSubkey) return true;
    if (head == openpgp::FrameStatus::kShort) return false;
    openpgp::PacketFrame frame;
    if (openpgp::frame_packet(in.rest(), &frame, &joined) != openpgp::FrameStatus::kPacket) {
      return false;
    }
    (void)in.skip(frame.size);
  }
  return false;
}

}  // namespace storage
