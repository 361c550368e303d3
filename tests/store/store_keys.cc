/*
 * Builds test keys of version 4 or 6, writes them as signed packet blocks and turns those blocks
 * into the prepared form a store takes. A key is made once and can then give several blocks with
 * other user IDs or fewer subkeys, so a test can load one key in different states. Reading goes
 * through the openpgp reader, in both the binary and the armored form.
 */
#include "tests/store/store_keys.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/openpgp/keyring.h"
#include "internal/openpgp/signature.h"
#include "internal/service/storage/hex.h"

namespace store_test {

using test_support::Block;
using test_support::KeyKind;
using test_support::TestKey;

namespace {

// The flags each subkey is bound with, in order: sign, encrypt, authenticate.
constexpr uint8_t kSubkeyFlags[] = {0x02, 0x0C, 0x20};

// The flags repeat after three, so subkeys 1 and 4 encrypt and subkey 3 signs like subkey 0.
// StoreKey::block takes the same remainder; if the two differed, a subkey's algorithm would not
// fit its flags.
KeyKind subkey_kind(uint8_t version, size_t i) {
  const bool encrypts = kSubkeyFlags[i % std::size(kSubkeyFlags)] == 0x0C;
  if (version == 6) return encrypts ? KeyKind::kX25519 : KeyKind::kEd25519;
  return encrypts ? KeyKind::kEcdhLegacy : KeyKind::kEdDsaLegacy;
}

}  // namespace

StoreKey StoreKey::make(uint8_t version, size_t subkey_count) {
  StoreKey key{TestKey::make(version == 6 ? KeyKind::kEd25519 : KeyKind::kEdDsaLegacy, version),
               {}};
  for (size_t i = 0; i < subkey_count; ++i) {
    key.subkeys.push_back(TestKey::make(subkey_kind(version, i), version));
  }
  return key;
}

Block StoreKey::block(const std::vector<std::string>& uids, size_t subkey_count) const {
  Block block;
  block.key(primary);
  // The direct-key signature has to follow the primary key at once; after a user ID it would be
  // read as a signature on that.
  if (primary.version() == 6) {
    block.sig(test_support::key_signature(primary, primary, openpgp::kSigDirectKey));
  }
  for (const std::string& uid : uids)
    block.uid(uid).sig(test_support::certify(primary, primary, uid));
  for (size_t i = 0; i < std::min(subkey_count, subkeys.size()); ++i) {
    block.subkey(subkeys[i])
        .sig(test_support::bind(primary, subkeys[i], kSubkeyFlags[i % std::size(kSubkeyFlags)]));
  }
  return block;
}

std::string StoreKey::fingerprint() const { return primary.fingerprint_hex(); }

std::string StoreKey::key_id(size_t subkey) const {
  // SIZE_MAX stands for the primary key; at() throws for an index past the subkeys made.
  const TestKey& key = subkey == SIZE_MAX ? primary : subkeys.at(subkey);
  return storage::hex_text(key.pub().key_id, storage::HexCase::kUpper);
}

storage::PreparedKey prepare(const openpgp::Bytes& packets, const storage::KeyPolicy& policy) {
  openpgp::Result<std::vector<openpgp::Entity>> keys = openpgp::read_key_ring_packets(packets);
  EXPECT_TRUE(keys.ok()) << keys.error().text;
  if (!keys.ok()) return {};
  EXPECT_EQ(keys->size(), 1u);
  if (keys->size() != 1) return {};
  openpgp::Result<storage::PreparedKey> prepared =
      storage::prepare_key(std::move(keys->front()), storage::sha256(packets), policy);
  EXPECT_TRUE(prepared.ok()) << prepared.error().text;
  if (!prepared.ok()) return {};
  return std::move(prepared).value();
}

std::vector<std::string> user_ids(const std::string& armored) {
  std::vector<std::string> names;
  openpgp::Result<std::vector<openpgp::Entity>> keys =
      openpgp::read_key_ring(openpgp::as_bytes(armored));
  // Text that does not read gives an empty list and, unlike in prepare, no test failure.
  if (!keys.ok()) return names;
  for (const openpgp::Entity& key : *keys) {
    for (const openpgp::Identity& identity : key.identities) {
      names.emplace_back(identity.name.begin(), identity.name.end());
    }
  }
  return names;
}

}  // namespace store_test
