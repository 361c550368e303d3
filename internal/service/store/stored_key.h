// A key as the store holds it, and the rules that make one: what is kept of
// a key that was read (the size policy against flooding), the lookup fields
// drawn from it, fresh tokens for new user IDs, and the merge of a key that
// is stored again with the one already stored.
//
// Everything here is plain computation on one key, free of any store, so
// that it runs on any thread: keystore prepares keys on its workers and
// hands them to the one thread that writes.
#ifndef STORE_STORED_KEY_H_
#define STORE_STORED_KEY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/crypto.h"
#include "internal/openpgp/entity.h"
#include "internal/openpgp/error.h"
#include "internal/service/storage/records.h"

namespace storage {

// Digest is a SHA-256 digest: of a key's input octets, or of a token. The
// crypto layer makes it (crypto.h).
using Digest = openpgp::crypto::Sha256Digest;
using openpgp::crypto::sha256;

// kDefaultMaxKeyText bounds the armored text of a stored key; see
// KeyPolicy::max_key_text. Real keys that many others have certified stay
// far below it: of the Debian keyring's 905 keys the largest text is 477
// KiB, the 99th percentile 305 KiB, the median 19 KiB. So every one of them
// is kept whole, with room to grow twice over, while a key flooded with
// 150,000 certifications (23 MiB of text with Ed25519 ones) is cut to the
// newest 6,700 or so.
inline constexpr size_t kDefaultMaxKeyText = size_t{1} << 20;

// kDefaultOwnPacketsHeadroom is KeyPolicy::own_packets_headroom: a quarter
// of the limit, some thousand self-signatures or revocations.
inline constexpr size_t kDefaultOwnPacketsHeadroom = kDefaultMaxKeyText / 4;

// KeyPolicy is what the store decides about every key it takes.
struct KeyPolicy {
  // max_key_text bounds a stored key's armored text. A key beyond it loses
  // certifications by other keys until it fits: first those not by a
  // trusted certifier (a stored key with a verified user ID, whose
  // certification verifies: Store::put tells merge_key which they are),
  // then trusted ones; in each, newcomers before those it held when
  // stored, and of each the last met first.
  size_t max_key_text = kDefaultMaxKeyText;
  // own_packets_headroom is room beyond max_key_text for a key's own
  // packets (self-signatures, revocations, direct-key signatures, subkey
  // bindings): a key whose own packets do not fit in max_key_text keeps
  // them, and no certification by another key, up to max_key_text and this
  // together, so that its owner can still revoke it; a key beyond both is
  // refused. The bound stays, so that no upload makes a text without limit.
  size_t own_packets_headroom = kDefaultOwnPacketsHeadroom;
  // now is the time the store's reading takes as now (store_reading.h: a
  // signature dated more than a day after it is not stored); the clock's
  // when unset.
  std::optional<uint32_t> now;
  // trust marks the key's user IDs verified, for a migration from another
  // server that verified them.
  bool trust = false;
};

// KeyHandle is a key or subkey by which a stored key is found.
struct KeyHandle {
  openpgp::Bytes fingerprint;  // 20 octets (version 4) or 32 (version 6)
  openpgp::KeyId key_id{};
  // proven is set on a subkey whose binding lets it sign: the reader took
  // that binding only with the subkey's verified back-signature, so the
  // key holding it proved that the subkey's owner agrees. Of several keys
  // that claim one subkey, a lookup answers only the one that proved it
  // (Store::get). Never set on the primary key.
  bool proven = false;
};

// UidRow is one user ID as the store holds it.
struct UidRow {
  std::string name;       // the whole user ID, octet for octet (PGPUid Name)
  std::string email;      // PGPUid Email: between the angle brackets, or empty
  std::string email_key;  // the address as looked up: email_key(store_address(name))
  bool verified = false;
  Digest token_digest{};  // sha256 of the token's text
  // token is the fresh token of a user ID new to the store, shown once to
  // the caller that stored it; empty for a user ID read back from a store.
  std::string token;
};

// KeyRow is what a store holds of one key.
struct KeyRow {
  std::string fingerprint;         // uppercase hex (PGPkey Fingerprint)
  std::string packet;              // the armored public part (PGPkey Packet)
  std::vector<KeyHandle> handles;  // the primary key first, then the subkeys in order
  std::vector<UidRow> uids;        // in the order the packet holds them
  // input is the sha256 of the input octets stored last into it, or
  // kNoInput when that put left out a packet it could not check then.
  Digest input{};
};

// kNoInput is the input digest of a key whose last put left out a packet it
// could not check then (a designated revoker's revocation before the
// revoker's key is stored): no input octets count as stored whole in it, so
// the same octets are read again when they come again. No octets have it
// as their digest, short of breaking SHA-256.
inline constexpr Digest kNoInput{};

// PreparedKey is a key ready to be stored: its row, and the key the row's
// packet holds (for a merge), with what the size policy dropped. A caller
// that hands keys to another thread may leave `key` empty (as constructed):
// Store::put then reads the packet again for a merge.
struct PreparedKey {
  KeyRow row;
  openpgp::Entity key;
  size_t dropped_certifications = 0;
  // revoker_revocations counts the key revocations by other keys that the
  // key holds unchecked (openpgp::Entity::revoker_revocations): Store::put
  // checks them against the designations of the key and of its stored
  // copy, and the revokers' stored keys, before it stores the key.
  size_t revoker_revocations = 0;
};

// StoredKey is a key read back from a store: `id` is the store's own.
struct StoredKey {
  int64_t id = 0;
  KeyRow row;
};

// record_of gives a stored user ID as its record, with its token when
// `with_token` (only a user ID new to the store has one).
PGPUid record_of(const UidRow& uid, const std::string& fingerprint, bool with_token);

// record_of gives a stored key as its record: never with a token, for the
// store holds none.
PGPkey record_of(const KeyRow& row);

// email_key gives the form in which an address is looked up: ASCII letters
// in lower case, every other octet as it is. Empty for an empty address.
std::string email_key(std::string_view email);

// kMaxBareAddressUid bounds a user ID that store_address takes whole as an
// address: 256 octets, RFC 5321's bound on a path (section 4.5.3.1.3), an
// address with its angle brackets.
inline constexpr size_t kMaxBareAddressUid = 256;

// store_address gives the address the store finds and verifies `uid`, a
// user ID, by (UidRow::email_key is its email_key); empty when it has none.
// It is, in this order:
// - the first address between angle brackets, as extractEmail gives it, so
//   "Alice <alice@example.org>" and "<a@x.test> <b@x.test>" give the first;
// - else the whole user ID when it is one plain address, as gpg writes a
//   user ID made of an address alone: at most kMaxBareAddressUid octets,
//   and once trimmed of ASCII white space at both ends, local@domain with
//   exactly one "@", a local part and a domain that are not empty, and no
//   space, control character (NUL and DEL among them) or angle bracket.
//   Octets beyond ASCII are kept as they are (an address in UTF-8). This is
//   a small rule, not RFC 5322's grammar: a comment after the address, as
//   in "c@x.test (work)", holds a space and gives none, for anything that
//   is more than the address is a user ID's free text, not an address to
//   be read out of it.
// The converter's records keep extractEmail's Email (PGPUid); this is the
// store's own.
std::string store_address(std::string_view uid);

// reading_time gives the time the store's reading takes as now under
// `policy`.
uint32_t reading_time(const KeyPolicy& policy);

// read_stored_text reads `packet`, an armored public key as the store holds
// it, back to the one key it holds, by the store's reading rules (a stored
// key may hold what only they keep, such as a designated revoker's
// revocation). Fails when it does not decode, does not read, or reads as
// other than one key.
openpgp::Result<openpgp::Entity> read_stored_text(std::string_view packet, const KeyPolicy& policy);

// prepare_key makes `key`, read from the input octets whose digest is
// `input`, ready to be stored: the size policy applied, the public part
// armored, every user ID with a fresh token (verified when the policy
// trusts). It runs without a store, so it knows no trusted certifiers: a
// key new to the store is trimmed by first met alone, and a merge into it
// later by trust first. Fails when the key's own packets do not fit the
// size limit and its headroom together, or when it cannot be serialised.
openpgp::Result<PreparedKey> prepare_key(openpgp::Entity key, const Digest& input,
                                         const KeyPolicy& policy);

// merge_key merges `incoming` into `stored`: the union of the two keys'
// packets, read again by the reading rules and prepared under `policy`,
// without the revocations by other keys that no designation of the union
// names (incoming's others the put has checked, stored's were when stored).
// A trim keeps first the certifications that verify against one of
// `trusted_certifiers` (KeyPolicy::max_key_text).
// User IDs already stored keep their verification state and token digest
// (verified when either side says so); new ones keep incoming's fresh
// tokens. The input digest is incoming's. Fails, with the reason as its
// text, when the union does not read as one key with stored's fingerprint,
// or would lose a user ID or subkey that is stored: the stored key then
// stays as it is.
openpgp::Result<PreparedKey> merge_key(
    const StoredKey& stored, const PreparedKey& incoming, const KeyPolicy& policy,
    std::span<const openpgp::PublicKey> trusted_certifiers = {});

// public_text_with_uids gives `packet` (an armored public key, as stored)
// with only the user IDs named in `names`, each with its signatures, and
// everything else as it was. The packets are framed, not read again.
openpgp::Result<std::string> public_text_with_uids(std::string_view packet,
                                                   std::span<const std::string> names);

// holds_secret_key_packets tells whether a key's packets hold a secret key
// or subkey packet: the store never takes such a key, nor any part of it.
bool holds_secret_key_packets(openpgp::ByteSpan packets);

// PreparedPackets is what the packets of one key, as a load or an upload
// cut them, come to: the keys ready to be stored, or why none is.
struct PreparedPackets {
  std::vector<PreparedKey> keys;
  std::optional<openpgp::Error> error;
  bool ends_read = false;  // the error ends the reading of its block (key_runs.h)
};

// prepare_packets reads `packets`, whose input digest is `input`, by the
// store's reading rules and prepares each key they hold under `policy`:
// packets that hold secret key material are refused whole, and a key that
// cannot be prepared costs all of them. `fault` is the armor's, for the
// last key of a block that went bad.
PreparedPackets prepare_packets(openpgp::ByteSpan packets, std::optional<openpgp::Error> fault,
                                const Digest& input, const KeyPolicy& policy);

}  // namespace storage

#endif  // STORE_STORED_KEY_H_
