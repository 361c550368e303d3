#include "internal/service/store/stored_key.h"

#include <algorithm>
#include <deque>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/packet_reader.h"
#include "internal/openpgp/serialize.h"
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
// drop: where it is in the key, when it was made, and the octets its packet
// takes.
struct Certification {
  uint32_t created = 0;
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

// drop_certifications drops the oldest certifications by other keys from
// `key` until its armored text fits in `limit`, and gives how many it
// dropped. The text's length follows from the count of packet octets alone,
// so each signature is measured once and the key is not written again for
// every one dropped: a flooded key holds a hundred thousand of them. Fails,
// leaving `key` as it was, when the key does not fit even without any.
Result<size_t> drop_certifications(openpgp::Entity& key, size_t limit) {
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
      certifications.push_back({sig.created, i, j, scratch.size()});
      removable += scratch.size();
    }
  }
  auto text_size = [](size_t octets) {
    return openpgp::ArmorEncoder::text_size(octets, kPublicKeyBlock, true);
  };
  if (text_size(total - removable) > limit) {
    return Error::invalid_data("key text of " + std::to_string(text_size(total)) +
                               " octets, and of " + std::to_string(text_size(total - removable)) +
                               " without its " + std::to_string(certifications.size()) +
                               " certifications by other keys, beyond the store's limit of " +
                               std::to_string(limit));
  }

  // The oldest go first; of those made at one time, the first in the key.
  std::sort(certifications.begin(), certifications.end(),
            [](const Certification& a, const Certification& b) {
              if (a.created != b.created) return a.created < b.created;
              if (a.identity != b.identity) return a.identity < b.identity;
              return a.index < b.index;
            });
  std::vector<std::vector<bool>> dropped(key.identities.size());
  for (size_t i = 0; i < key.identities.size(); ++i) {
    dropped[i].assign(key.identities[i].signatures.size(), false);
  }
  size_t octets = total;
  size_t count = 0;
  while (text_size(octets) > limit) {
    const Certification& c = certifications[count++];
    dropped[c.identity][c.index] = true;
    octets -= c.size;
  }
  for (size_t i = 0; i < key.identities.size(); ++i) {
    remove_signatures(key.identities[i], dropped[i]);
  }
  return count;
}

// FramedPacket is one packet of a stream as its header frames it: the whole
// packet as it stands in the stream, and its body.
struct FramedPacket {
  uint8_t tag = 0;
  ByteSpan body;
  ByteSpan octets;
};

// FramedStream holds the packets of a stream, and the joined bodies of those
// with partial lengths, which the stream does not hold in one piece.
struct FramedStream {
  std::vector<FramedPacket> packets;
  std::list<Bytes> joined;
};

// frame_stream frames every packet of `stream`, which stays where it is: the
// packets view it. Fails on a header without its high bit or a packet cut
// short, naming the offset.
Result<FramedStream> frame_stream(ByteSpan stream, std::string_view what) {
  FramedStream framed;
  size_t offset = 0;
  Bytes joined;
  while (offset < stream.size()) {
    openpgp::PacketFrame frame;
    const ByteSpan rest = stream.subspan(offset);
    switch (openpgp::frame_packet(rest, &frame, &joined)) {
      case openpgp::FrameStatus::kBadHeader:
        return Error::invalid_data(std::string(what) + ": packet tag octet without its high bit " +
                                   "at offset " + std::to_string(offset));
      case openpgp::FrameStatus::kShort:
        return Error::invalid_data(std::string(what) + ": packet cut short at offset " +
                                   std::to_string(offset));
      case openpgp::FrameStatus::kPacket:
        break;
    }
    FramedPacket& packet = framed.packets.emplace_back();
    packet.tag = frame.tag;
    packet.octets = rest.first(frame.size);
    packet.body = frame.body;
    if (!joined.empty()) {
      // Only partial lengths join pieces, and each piece holds an octet.
      packet.body = framed.joined.emplace_back(std::move(joined));
      joined = Bytes();
    }
    offset += frame.size;
  }
  return framed;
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

// PacketUnion gathers the packets of two keys of one primary key into its
// components: the primary key with its own signatures (revocations, direct
// key signatures), each user ID with its signatures, found by its text, and
// each subkey with its signatures, found by its key body. Components and
// signatures keep the order first met; a signature met again in the same
// component is kept once. The packets view the streams they came from.
class PacketUnion {
 public:
  Status add(const FramedStream& stream, std::string_view what) {
    const std::vector<FramedPacket>& packets = stream.packets;
    if (packets.empty() || packets.front().tag != openpgp::kTagPublicKey) {
      return Error::invalid_data(std::string(what) + " does not start with a public key");
    }
    if (!primary_.has_value()) {
      primary_.emplace().head = packets.front();
    } else if (!same_octets(primary_->head.body, packets.front().body)) {
      return Error::invalid_data(std::string(what) + " is of another primary key");
    }
    Component* current = &*primary_;
    for (size_t i = 1; i < packets.size(); ++i) {
      const FramedPacket& packet = packets[i];
      switch (packet.tag) {
        case openpgp::kTagSignature:
          if (current->seen.insert(openpgp::as_chars(packet.body)).second) {
            current->signatures.push_back(packet.body);
          }
          break;
        case openpgp::kTagUserId:
          current = &component(uids_, uid_index_, packet);
          break;
        case openpgp::kTagPublicSubkey:
          current = &component(subkeys_, subkey_index_, packet);
          break;
        default:
          return Error::invalid_data(std::string(what) + " holds a packet of tag " +
                                     std::to_string(packet.tag) + " at position " +
                                     std::to_string(i));
      }
    }
    return Status::success();
  }

  // packets writes the union as one packet stream: the primary key's
  // component, then the user IDs', then the subkeys'.
  Bytes packets() const {
    openpgp::ByteWriter out;
    write(out, *primary_);
    for (const Component& c : uids_) write(out, c);
    for (const Component& c : subkeys_) write(out, c);
    return out.take();
  }

 private:
  struct Component {
    FramedPacket head;
    std::vector<ByteSpan> signatures;
    std::unordered_set<std::string_view> seen;
  };

  static bool same_octets(ByteSpan a, ByteSpan b) { return openpgp::as_chars(a) == openpgp::as_chars(b); }

  // component finds the component whose head packet has `packet`'s body, or
  // makes one after the others. A deque keeps the components in place as it
  // grows, so the index can view their heads.
  static Component& component(std::deque<Component>& list,
                              std::unordered_map<std::string_view, size_t>& index,
                              const FramedPacket& packet) {
    auto [it, inserted] = index.try_emplace(openpgp::as_chars(packet.body), list.size());
    if (inserted) list.emplace_back().head = packet;
    return list[it->second];
  }

  static void write(openpgp::ByteWriter& out, const Component& c) {
    openpgp::append_packet(out, c.head.tag, c.head.body);
    for (ByteSpan sig : c.signatures) openpgp::append_packet(out, openpgp::kTagSignature, sig);
  }

  std::optional<Component> primary_;
  std::deque<Component> uids_;
  std::deque<Component> subkeys_;
  std::unordered_map<std::string_view, size_t> uid_index_;
  std::unordered_map<std::string_view, size_t> subkey_index_;
};

// read_union reads the union of the stored key's packets and incoming's
// again, by the reading rules, and checks that it is the stored key with
// everything the store holds of it.
Result<openpgp::Entity> read_union(const StoredKey& stored, const openpgp::Entity& incoming) {
  if (fingerprint_text(incoming.primary.fingerprint) != stored.row.fingerprint) {
    return Error::invalid_argument("key " + fingerprint_text(incoming.primary.fingerprint) +
                                   " cannot be merged into the stored key " +
                                   stored.row.fingerprint);
  }
  Result<openpgp::ArmorBlock> stored_block = decode_stored_text(stored.row.packet);
  if (!stored_block) return stored_block.error();
  Result<FramedStream> stored_packets = frame_stream(stored_block->body, "stored key");
  if (!stored_packets) return stored_packets.error();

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

  Result<std::vector<openpgp::Entity>> keys = openpgp::read_key_ring_packets(packets);
  if (!keys) return Error{keys.error().kind, "merged key does not read: " + keys.error().text};
  if (keys->size() != 1) {
    return Error::invalid_data("merged key reads as " + std::to_string(keys->size()) + " keys");
  }
  openpgp::Entity& key = keys->front();
  if (fingerprint_text(key.primary.fingerprint) != stored.row.fingerprint) {
    return Error::invalid_data("merged key reads as another key: " +
                               fingerprint_text(key.primary.fingerprint));
  }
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

Result<PreparedKey> prepare_key(openpgp::Entity key, const Digest& input, const KeyPolicy& policy) {
  PreparedKey prepared;
  Result<std::string> packet = armored_public_part(key);
  if (!packet) return packet.error();
  if (packet->size() > policy.max_key_text) {
    Result<size_t> dropped = drop_certifications(key, policy.max_key_text);
    if (!dropped) return dropped.error();
    prepared.dropped_certifications = *dropped;
    packet = armored_public_part(key);
    if (!packet) return packet.error();
    if (packet->size() > policy.max_key_text) {
      return Error::internal("key text of " + std::to_string(packet->size()) +
                             " octets after the size policy, beyond its limit of " +
                             std::to_string(policy.max_key_text));
    }
  }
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
    uid.email_key = email_key(uid.email);
    uid.verified = policy.trust;
    uid.token = std::move(record.Token);
    uid.token_digest = sha256(openpgp::as_bytes(uid.token));
  }
  prepared.key = std::move(key);
  return prepared;
}

Result<PreparedKey> merge_key(const StoredKey& stored, const PreparedKey& incoming,
                              const KeyPolicy& policy) {
  Result<openpgp::Entity> key = read_union(stored, incoming.key);
  if (!key) return key.error();
  Result<PreparedKey> merged = prepare_key(std::move(*key), incoming.row.input, policy);
  if (!merged) return merged.error();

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
