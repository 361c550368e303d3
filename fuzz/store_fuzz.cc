// The store's rules for one key, on keys from anyone: the secret-packet
// check on the raw octets, the size policy, the merge of a key stored again
// and the view of a stored key with some of its user IDs. The input is
//
//   octet 0    the text limit: 128 + 24 * octet (255: the default limit)
//   octet 1    which user IDs and subkeys a part of a key keeps, which
//              user IDs a view shows
//   octet 2    bit 0: the policy trusts; the other bits, which stored user
//              IDs are verified
//   octet 3    the length of a program that builds two keys of one primary
//              key with real signatures (the stored one and the one stored
//              again), from steps as the structure target takes them
//   the rest   packet octets, read as keys
//
// Every key read is prepared, merged with itself and with a part of itself,
// and viewed; the two keys the program builds are merged, and a key read is
// merged into a built one of another primary key; a stored text the store
// did not write (the input as text, its packet octets armored) is viewed
// and merged into. A violated property aborts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/key_program.h"
#include "internal/openpgp/armor.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/packet.h"
#include "internal/openpgp/serialize.h"
#include "internal/service/storage/converter.h"
#include "internal/service/store/stored_key.h"
#include "tests/support/key_builder.h"
#include "tests/support/packets.h"

namespace {

using openpgp::Bytes;
using openpgp::ByteSpan;
using openpgp::Entity;
using openpgp::Result;
using storage::KeyPolicy;
using storage::PreparedKey;
using storage::StoredKey;
using storage::UidRow;
using test_support::Block;
using test_support::SigOptions;
using test_support::TestKey;

using fuzz::can_sign;
using fuzz::check;

std::string text_of(ByteSpan octets) {
  return std::string(openpgp::as_chars(octets));
}

Bytes body_of(const openpgp::Signature& sig) {
  Result<Bytes> body = openpgp::signature_body(sig);
  check(body.ok(), "a signature that was read writes");
  return std::move(body).value();
}

std::vector<std::string> names_of(const Entity& key) {
  std::vector<std::string> names;
  for (const openpgp::Identity& identity : key.identities) names.push_back(text_of(identity.name));
  return names;
}

std::vector<std::string> names_of(const storage::KeyRow& row) {
  std::vector<std::string> names;
  for (const UidRow& uid : row.uids) names.push_back(uid.name);
  return names;
}

const UidRow* find_uid(const storage::KeyRow& row, const std::string& name) {
  for (const UidRow& uid : row.uids) {
    if (uid.name == name) return &uid;
  }
  return nullptr;
}

bool has_handle(const storage::KeyRow& row, const Bytes& fingerprint) {
  for (const storage::KeyHandle& h : row.handles) {
    if (h.fingerprint == fingerprint) return true;
  }
  return false;
}

size_t armored_size(const Entity& key) {
  openpgp::BytesWriter out;
  check(openpgp::serialize_public(key, out).ok(), "a key that was read serialises");
  return openpgp::ArmorEncoder::text_size(out.bytes().size(), "PGP PUBLIC KEY BLOCK", true);
}

// without_certifications is `key` less every certification by another key:
// the least the size policy can make of it.
Entity without_certifications(const Entity& key) {
  Entity least = key;
  for (openpgp::Identity& identity : least.identities) {
    std::erase_if(identity.signatures,
                  [&](const openpgp::Signature& sig) { return !sig.issued_by(key.primary); });
  }
  return least;
}

// read_text reads a stored text back as the one key it must hold.
Entity read_text(const std::string& text, const std::string& fingerprint) {
  Result<std::vector<Entity>> keys = openpgp::read_key_ring(openpgp::as_bytes(text));
  check(keys.ok() && keys->size() == 1, "a stored text reads back to one key");
  check(storage::fingerprint_text(keys->front().primary.fingerprint) == fingerprint,
        "a stored text reads back to its own key");
  return std::move(keys->front());
}

// has_duplicates tells whether the key holds a packet twice where a merge
// keeps it once: a signature twice on one component, a subkey twice.
bool has_duplicates(const Entity& key) {
  auto twice = [](const std::vector<openpgp::Signature>& sigs) {
    std::set<Bytes> seen;
    for (const openpgp::Signature& sig : sigs) {
      if (!seen.insert(body_of(sig)).second) return true;
    }
    return false;
  };
  std::vector<openpgp::Signature> own = key.revocations;
  own.insert(own.end(), key.direct_signatures.begin(), key.direct_signatures.end());
  if (twice(own)) return true;
  for (const openpgp::Identity& identity : key.identities) {
    if (twice(identity.signatures)) return true;
  }
  std::set<Bytes> subkeys;
  for (const openpgp::Subkey& subkey : key.subkeys) {
    if (!subkeys.insert(subkey.key.fingerprint).second || twice(subkey.revocations)) return true;
  }
  return false;
}

// check_prepared checks what prepare_key made of `key`: refused only when
// the key does not fit even without certifications by other keys; else a
// text within the limit that reads back to the key with every user ID, less
// only the oldest certifications by other keys, as many as it says.
void check_prepared(const Entity& key, const Result<PreparedKey>& prepared,
                    const KeyPolicy& policy) {
  if (!prepared) {
    check(armored_size(without_certifications(key)) > policy.max_key_text,
          "a key is refused only when it does not fit without certifications by others");
    return;
  }
  const storage::KeyRow& row = prepared->row;
  const std::string fingerprint = storage::fingerprint_text(key.primary.fingerprint);
  check(row.fingerprint == fingerprint, "the row's fingerprint is the key's");
  check(row.packet.size() <= policy.max_key_text, "a stored text is within the limit");
  check(prepared->dropped_certifications == 0 || armored_size(key) > policy.max_key_text,
        "a key that fits loses nothing");
  check(!row.handles.empty() && row.handles[0].fingerprint == key.primary.fingerprint,
        "the primary key is the first handle");
  for (const openpgp::Subkey& subkey : key.subkeys) {
    check(has_handle(row, subkey.key.fingerprint), "every subkey is a handle");
  }
  for (const UidRow& uid : row.uids) {
    check(!uid.token.empty() && storage::sha256(openpgp::as_bytes(uid.token)) == uid.token_digest,
          "a fresh token and its digest");
    check(uid.verified == policy.trust, "a new user ID is verified only on trust");
  }

  const Entity back = read_text(row.packet, fingerprint);
  check(names_of(back) == names_of(key), "the stored text holds every user ID, in order");
  check(names_of(row) == names_of(key), "the row holds every user ID, in order");
  check(back.subkeys.size() == key.subkeys.size(), "the stored text holds every subkey");
  check(back.revocations.size() == key.revocations.size() &&
            back.direct_signatures.size() == key.direct_signatures.size(),
        "the stored text holds the primary key's own signatures");

  size_t dropped = 0;
  bool kept_after_dropped = false;  // a certification by another key kept after one dropped
  for (size_t i = 0; i < key.identities.size(); ++i) {
    const std::vector<openpgp::Signature>& had = key.identities[i].signatures;
    const std::vector<openpgp::Signature>& kept = back.identities[i].signatures;
    // What is kept is what was there, in order, less some.
    size_t k = 0;
    for (const openpgp::Signature& sig : had) {
      const bool by_other = !sig.issued_by(key.primary);
      if (k < kept.size() && body_of(kept[k]) == body_of(sig)) {
        ++k;
        if (by_other) kept_after_dropped = kept_after_dropped || dropped > 0;
        continue;
      }
      check(by_other, "only certifications by other keys are dropped");
      ++dropped;
    }
    check(k == kept.size(), "the stored text holds no signature the key did not");
  }
  check(dropped == prepared->dropped_certifications, "the count of dropped certifications");
  check(!kept_after_dropped, "the certifications met last go first");
}

// as_stored gives a prepared key as a store reads it back, its user IDs
// verified as `verified` says, bit by bit.
StoredKey as_stored(const PreparedKey& key, uint8_t verified) {
  StoredKey stored{1, key.row};
  for (size_t i = 0; i < stored.row.uids.size(); ++i) {
    stored.row.uids[i].token.clear();
    stored.row.uids[i].verified = verified >> (i % 8) & 1;
  }
  return stored;
}

// check_merged checks a merge that succeeded: a text within the limit that
// reads back to the stored key, with every user ID and subkey of either
// side; stored user IDs keep their state and take no new token, new ones
// keep incoming's.
void check_merged(const StoredKey& stored, const PreparedKey& incoming, const PreparedKey& merged,
                  const KeyPolicy& policy) {
  const storage::KeyRow& row = merged.row;
  check(row.fingerprint == stored.row.fingerprint, "a merge keeps the stored key");
  check(row.packet.size() <= policy.max_key_text, "a merged text is within the limit");
  check(row.input == incoming.row.input, "the input digest is incoming's");
  const Entity back = read_text(row.packet, row.fingerprint);
  check(names_of(back) == names_of(row), "the row holds the merged text's user IDs");
  for (const UidRow& uid : stored.row.uids) {
    const UidRow* now = find_uid(row, uid.name);
    check(now != nullptr, "a merge loses no stored user ID");
    check(now->token_digest == uid.token_digest, "a stored user ID keeps its token digest");
    check(now->token.empty(), "a stored user ID gets no new token");
    check(!uid.verified || now->verified, "a stored user ID stays verified");
  }
  for (const UidRow& uid : incoming.row.uids) {
    check(find_uid(row, uid.name) != nullptr, "a merge loses no incoming user ID");
  }
  for (const UidRow& uid : row.uids) {
    const UidRow* before = find_uid(stored.row, uid.name);
    const UidRow* in = find_uid(incoming.row, uid.name);
    check(before || in, "a merged user ID comes from one side");
    const bool verified = policy.trust || (before && before->verified) || (in && in->verified);
    check(uid.verified == verified, "a merged user ID is verified when a side says so");
    if (!before) {
      check(uid.token == in->token && uid.token_digest == in->token_digest,
            "a new user ID keeps incoming's token");
    }
  }
  for (const storage::KeyHandle& h : stored.row.handles) {
    check(has_handle(row, h.fingerprint), "a merge loses no stored subkey");
  }
  for (const storage::KeyHandle& h : incoming.row.handles) {
    check(has_handle(row, h.fingerprint), "a merge loses no incoming subkey");
  }
}

// check_merge merges `incoming` into `stored`. `must` says that the merge
// cannot fail: both sides are parts of one sound key that fits the limit.
void check_merge(const StoredKey& stored, const PreparedKey& incoming, const KeyPolicy& policy,
                 bool must) {
  const StoredKey before = stored;
  Result<PreparedKey> merged = storage::merge_key(stored, incoming, policy);
  check(!must || merged.ok(), "parts of one key merge");
  if (!merged) return;
  check_merged(stored, incoming, *merged, policy);
  if (merged->dropped_certifications != 0 || incoming.dropped_certifications != 0) return;
  // Merging the same key once more finds nothing new.
  Result<PreparedKey> again = storage::merge_key(as_stored(*merged, 0), incoming, policy);
  check(again.ok() && again->row.packet == merged->row.packet,
        "a merge done twice changes nothing");
}

// check_view checks a stored text shown with the user IDs that `mask`
// picks, and a name the key does not hold: exactly those user IDs, each
// with its signatures, and every subkey.
void check_view(const PreparedKey& prepared, uint8_t mask) {
  std::vector<std::string> shown;
  for (size_t i = 0; i < prepared.row.uids.size(); ++i) {
    if (mask >> (i % 8) & 1) shown.push_back(prepared.row.uids[i].name);
  }
  std::vector<std::string> names = shown;
  names.push_back(std::string("\0not a user ID of this key", 26));
  Result<std::string> text = storage::public_text_with_uids(prepared.row.packet, names);
  check(text.ok(), "a stored text gives a view");
  Result<std::vector<Entity>> keys = openpgp::read_key_ring(openpgp::as_bytes(*text));
  if (shown.empty() && prepared.key.primary.version == 4) {
    // A version 4 key without user IDs is no key to the reader.
    check(!keys.ok() || keys->empty(), "a view without user IDs holds none");
    return;
  }
  check(keys.ok() && keys->size() == 1, "a view reads back to one key");
  const Entity& view = keys->front();
  check(view.primary.fingerprint == prepared.key.primary.fingerprint, "a view of the same key");
  check(names_of(view) == shown, "a view holds exactly the user IDs asked for");
  for (size_t i = 0, j = 0; i < prepared.key.identities.size(); ++i) {
    if (!(mask >> (i % 8) & 1)) continue;
    check(view.identities[j++].signatures.size() == prepared.key.identities[i].signatures.size(),
          "a user ID shown with all its signatures");
  }
  check(view.subkeys.size() == prepared.key.subkeys.size(), "a view holds every subkey");
}

// part_of keeps the user IDs and subkeys of `key` that `mask` picks, at
// least one user ID where a key needs one.
Entity part_of(const Entity& key, uint8_t mask) {
  Entity part = key;
  part.identities.clear();
  part.subkeys.clear();
  for (size_t i = 0; i < key.identities.size(); ++i) {
    if (mask >> (i % 8) & 1) part.identities.push_back(key.identities[i]);
  }
  if (part.identities.empty() && !key.identities.empty()) {
    part.identities.push_back(key.identities.front());
  }
  for (size_t i = 0; i < key.subkeys.size(); ++i) {
    if (mask >> (7 - i % 8) & 1) part.subkeys.push_back(key.subkeys[i]);
  }
  return part;
}

struct Header {
  KeyPolicy policy;
  uint8_t mask = 0;
  uint8_t verified = 0;
};

// check_key runs every rule on one key read, and gives it prepared.
std::optional<PreparedKey> check_key(const Entity& key, const storage::Digest& input,
                                     const Header& h) {
  Result<PreparedKey> prepared = storage::prepare_key(key, input, h.policy);
  check_prepared(key, prepared, h.policy);
  if (!prepared) return std::nullopt;

  // Merged with itself: the same text, nothing new.
  Result<PreparedKey> self =
      storage::merge_key(as_stored(*prepared, h.verified), *prepared, h.policy);
  check(self.ok(), "a key merges with itself");
  check_merged(as_stored(*prepared, h.verified), *prepared, *self, h.policy);
  check(self->row.uids.size() == prepared->row.uids.size(), "a key merged with itself: no new ID");
  check(has_duplicates(prepared->key) || self->row.packet == prepared->row.packet,
        "a key merged with itself: the same text");

  // A part of it stored, the whole key stored again, and the other way.
  const Entity part = part_of(key, h.mask);
  Result<PreparedKey> part_prepared = storage::prepare_key(part, input, h.policy);
  check_prepared(part, part_prepared, h.policy);
  if (part_prepared) {
    check_merge(as_stored(*part_prepared, h.verified), *prepared, h.policy, true);
    check_merge(as_stored(*prepared, h.verified), *part_prepared, h.policy, true);
  }

  check_view(*prepared, h.mask);
  return std::move(prepared).value();
}

// armored gives `octets` as a public key block, whatever they hold.
std::string armored(ByteSpan octets) {
  openpgp::StringWriter text;
  Result<openpgp::ArmorEncoder> writer =
      openpgp::ArmorEncoder::open(text, "PGP PUBLIC KEY BLOCK", {}, true);
  check(writer.ok() && writer->write(octets).ok() && writer->close().ok(), "octets armor");
  return text.take();
}

// check_damaged gives the rules that read a stored text one that the store
// did not write: the input as text, and its packet octets armored. A view
// of it may fail; a merge into it either fails or keeps all of `stored`.
void check_damaged(const PreparedKey& stored, ByteSpan all, ByteSpan raw, const Header& h) {
  const std::vector<std::string> names = names_of(stored.row);
  for (const std::string& text : {text_of(all), armored(raw)}) {
    (void)storage::public_text_with_uids(text, names);
    StoredKey damaged = as_stored(stored, h.verified);
    damaged.row.packet = text;
    Result<PreparedKey> merged = storage::merge_key(damaged, stored, h.policy);
    if (merged) check_merged(damaged, stored, *merged, h.policy);
  }
}

// BuiltKey is one of the two keys a program builds, as it grows: the
// primary key with its own signatures, and what follows them.
struct BuiltKey {
  Block head;
  Block rest;
  std::string user_id;
  const TestKey* subkey = nullptr;

  // Starts with the primary key, its direct-key signature where version 6
  // needs one, and a self-certified user ID.
  BuiltKey(const TestKey& primary, std::string uid, uint32_t created) : user_id(std::move(uid)) {
    SigOptions o;
    o.created = created;
    head.key(primary);
    if (primary.version() == 6) {
      head.sig(test_support::key_signature(primary, primary, openpgp::kSigDirectKey, o));
    }
    rest.uid(user_id);
    rest.sig(test_support::certify(primary, primary, user_id, o));
  }

  Bytes bytes() const {
    Block all = head;
    return all.append(rest).bytes();
  }
};

// build runs the program: steps on the stored key, until a step turns to
// the one stored again, which always brings a user ID of its own.
std::array<Bytes, 2> build(ByteSpan data) {
  // The stored key's program picks among the pool's first six keys.
  fuzz::KeyProgram program(data, 6);
  const TestKey& primary = can_sign(program.key());
  BuiltKey keys[2] = {{primary, "u", test_support::kBaseTime},
                      {primary, "n", test_support::kBaseTime + 1}};
  BuiltKey* k = &keys[0];
  for (int steps = 0; program.more() && steps < 32; ++steps) {
    switch (program.byte() % 10) {
      case 0:
        k = &keys[1];
        break;
      case 1:
        k->user_id = std::string(1, static_cast<char>('a' + program.byte() % 4));
        k->rest.uid(k->user_id);
        break;
      case 2: {
        const TestKey& signer = can_sign(program.byte() & 1 ? primary : program.key());
        const uint8_t types[] = {0x10, 0x11, 0x12, 0x13, 0x30};
        uint8_t type = types[program.byte() % 5];
        k->rest.sig(test_support::certify(signer, primary, k->user_id, program.options(), type));
        break;
      }
      case 3:
        k->subkey = &program.key();
        if (k->subkey != &primary) k->rest.subkey(*k->subkey);
        break;
      case 4:
        if (k->subkey && k->subkey != &primary) {
          uint8_t flags = program.byte();
          bool omit_back = (flags & 0x80) || !k->subkey->pub().can_sign();
          k->rest.sig(test_support::bind(primary, *k->subkey, flags, program.options(), omit_back));
        }
        break;
      case 5:
        if (k->subkey && k->subkey != &primary) {
          k->rest.sig(test_support::subkey_signature(
              primary, primary, *k->subkey, openpgp::kSigSubkeyRevocation, program.options()));
        }
        break;
      case 6: {
        uint8_t type = program.byte() & 1 ? openpgp::kSigKeyRevocation : openpgp::kSigDirectKey;
        k->head.sig(test_support::key_signature(primary, primary, type, program.options()));
        break;
      }
      case 7: {
        const uint8_t tags[] = {10, 12, 17, 21, 1, 60};
        uint8_t tag = tags[program.byte() % 6];
        k->rest.packet(tag, Bytes(program.byte() % 8, 0x41));
        break;
      }
      default:
        k->rest.sig(test_support::certify(primary, primary, k->user_id, program.options()));
        break;
    }
  }
  return {keys[0].bytes(), keys[1].bytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Header h;
  h.policy.max_key_text =
      data[0] == 0xFF ? storage::kDefaultMaxKeyText : 128 + 24 * size_t{data[0]};
  h.policy.own_packets_headroom = 0;  // the properties hold the text to max_key_text
  h.mask = data[1];
  h.policy.trust = data[2] & 1;
  h.verified = data[2] >> 1;
  const ByteSpan all(data, size);
  const ByteSpan program = all.subspan(4, std::min<size_t>(data[3], size - 4));
  const ByteSpan raw = all.subspan(4 + program.size());

  const bool secret = storage::holds_secret_key_packets(raw);
  (void)storage::holds_secret_key_packets(all);
  for (const test_support::RawPacket& p : test_support::split_packets(raw)) {
    check(secret || (p.tag != openpgp::kTagSecretKey && p.tag != openpgp::kTagSecretSubkey),
          "a secret key packet is seen");
  }

  const storage::Digest input = storage::sha256(raw);
  std::vector<PreparedKey> read;
  if (Result<std::vector<Entity>> keys = openpgp::read_key_ring_packets(raw); keys.ok()) {
    for (const Entity& key : *keys) {
      if (std::optional<PreparedKey> p = check_key(key, input, h)) read.push_back(std::move(*p));
    }
  }

  std::vector<PreparedKey> sides[2];
  if (!program.empty()) {
    const std::array<Bytes, 2> built = build(program);
    for (int i = 0; i < 2; ++i) {
      Result<std::vector<Entity>> keys = openpgp::read_key_ring_packets(built[i]);
      if (!keys) continue;
      for (const Entity& key : *keys) {
        if (std::optional<PreparedKey> p = check_key(key, storage::sha256(built[i]), h)) {
          sides[i].push_back(std::move(*p));
        }
      }
    }
  }
  for (const PreparedKey& stored : sides[0]) {
    for (const PreparedKey& incoming : sides[1]) {
      if (stored.row.fingerprint != incoming.row.fingerprint) continue;
      check_merge(as_stored(stored, h.verified), incoming, h.policy, false);
    }
  }

  const PreparedKey* some = !read.empty() ? &read.front() : nullptr;
  if (!some && !sides[0].empty()) some = &sides[0].front();
  if (some) check_damaged(*some, all, raw, h);
  if (!read.empty() && !sides[0].empty() &&
      read.front().row.fingerprint != sides[0].front().row.fingerprint) {
    check(!storage::merge_key(as_stored(sides[0].front(), 0), read.front(), h.policy).ok(),
          "a key does not merge into another");
  }
  return 0;
}
