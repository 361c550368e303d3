/*
 * Turns a parsed OpenPGP key into the row a store keeps: its armored public part, a handle for the
 * primary key and each distinct subkey, and its user IDs, each with a fresh token. prepare_key
 * drives the other functions and checks the text's size before it fills the row, so a refused key
 * draws no tokens.
 */
#include "internal/service/storage/stored_key.h"

#include <openssl/sha.h>

#include <utility>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/serialize.h"
#include "internal/openpgp/sink.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/random.h"

namespace storage {
namespace {

using openpgp::Error;
using openpgp::Result;

constexpr std::string_view kPublicKeyBlock = "PGP PUBLIC KEY BLOCK";

Digest text_digest(std::string_view text) {
  return sha256(openpgp::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// armored_public_part writes the key's public part as the converter does.
Result<std::string> armored_public_part(const openpgp::Entity& key) {
  openpgp::StringWriter text;
  text.reserve(
      openpgp::ArmorEncoder::text_size(openpgp::public_size_bound(key), kPublicKeyBlock, true));
  Result<openpgp::ArmorEncoder> writer =
      openpgp::ArmorEncoder::open(text, kPublicKeyBlock, {}, true);
  if (!writer) return writer.error();
  if (openpgp::Status s = openpgp::serialize_public(key, *writer); !s) return s.error();
  // The text is taken only once close has succeeded, so a failure at any step gives an error and
  // never a partial block.
  if (openpgp::Status s = writer->close(); !s) return s.error();
  return text.take();
}

}  // namespace

Digest sha256(openpgp::ByteSpan data) {
  Digest digest;
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

std::string email_key(std::string_view email) {
  std::string key(email);
  // Only ASCII letters are folded, whatever the locale: 'Q' becomes 'q', while the bytes of a
  // non-ASCII letter stay as they are.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

Result<PreparedKey> prepare_key(openpgp::Entity key, const Digest& input, const KeyPolicy& policy) {
  PreparedKey prepared;
  Result<std::string> packet = armored_public_part(key);
  if (!packet) return packet.error();
  // A text of exactly max_key_text octets still passes.
  if (packet->size() > policy.max_key_text) {
    return Error::invalid_data("key text of " + std::to_string(packet->size()) +
                               " octets, beyond the store's limit of " +
                               std::to_string(policy.max_key_text));
  }
  KeyRow& row = prepared.row;
  row.packet = std::move(*packet);
  row.fingerprint = fingerprint_text(key.primary.fingerprint);
  row.input = input;
  row.handles.reserve(1 + key.subkeys.size());
  // The primary handle must come first: AbsentKeys::note reads handles.front() as the key's own
  // fingerprint.
  row.handles.push_back({key.primary.fingerprint, key.primary.key_id});
  for (const openpgp::Subkey& subkey : key.subkeys) {
    // A subkey read twice is found once.
    bool seen = false;
    // The primary is compared too, and by fingerprint alone: subkeys A, B, A give three handles in
    // all, while two subkeys that share only a key ID both stay.
    for (const KeyHandle& handle : row.handles)
      seen = seen || handle.fingerprint == subkey.key.fingerprint;
    if (!seen) row.handles.push_back({subkey.key.fingerprint, subkey.key.key_id});
  }
  row.uids.reserve(key.identities.size());
  for (const openpgp::Identity& identity : key.identities) {
    UidRow& uid = row.uids.emplace_back();
    uid.name.assign(reinterpret_cast<const char*>(identity.name.data()), identity.name.size());
    uid.email = extractEmail(uid.name);
    uid.email_key = email_key(uid.email);
    uid.verified = policy.trust;
    uid.token = new_token();
    // The digest covers the token's 32 hex characters, not the 16 bytes behind them.
    uid.token_digest = text_digest(uid.token);
  }
  // Moved last, since the loops above still read the key.
  prepared.key = std::move(key);
  return prepared;
}

}  // namespace storage
