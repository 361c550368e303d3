#include "internal/openpgp/verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/openpgp/crypto.h"
#include "internal/openpgp/keyring.h"
#include "tests/support/fixtures.h"
#include "tests/support/key_builder.h"

namespace openpgp {
namespace {

Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes octets_of(std::string_view text) {
  ByteSpan b = as_bytes(text);
  return Bytes(b.begin(), b.end());
}

Bytes be(uint32_t v, int octets) {
  Bytes out;
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// The digest as RFC 9580, section 5.2.4 lays out what is hashed, built in one
// piece here.
Bytes expected_digest(const Signature& sig, const SignedData& data) {
  const uint8_t key_tag = sig.version == 6 ? 0x9B : 0x99;
  const int length_octets = sig.version == 6 ? 4 : 2;
  Bytes hashed = sig.salt;
  for (const PublicKey* k : {data.key, data.subkey}) {
    if (k == nullptr) continue;
    hashed = concat({hashed, Bytes{key_tag},
                     be(static_cast<uint32_t>(k->body.size()), length_octets), k->body});
  }
  if (data.user_id != nullptr) {
    hashed = concat(
        {hashed, Bytes{0xB4}, be(static_cast<uint32_t>(data.user_id->size()), 4), *data.user_id});
  }
  hashed = concat({hashed, sig.hashed_part, Bytes{sig.version, 0xFF},
                   be(static_cast<uint32_t>(sig.hashed_part.size()), 4)});
  auto d = crypto::digest(sig.hash_algorithm, hashed);
  EXPECT_TRUE(d.ok());
  return d.ok() ? *d : Bytes{};
}

// A thread keeps the hash state after the last signing key for the next
// signature over the same key: each digest in a run that changes the key
// (by its last octet alone, too), the hash, the version and what follows the
// key must still be the digest of exactly its own data.
TEST(SignatureDigest, EachDigestIsOfItsOwnData) {
  std::vector<Entity> keys;
  for (const test_support::Fixture& f : test_support::all_fixtures()) {
    if (f.name != "keys/rsa2048" && f.name != "keys/ed25519-cv25519") continue;
    auto read = read_key_ring(as_bytes(f.armored));
    ASSERT_TRUE(read.ok()) << read.error().text;
    for (Entity& e : *read) keys.push_back(std::move(e));
  }
  ASSERT_EQ(keys.size(), 2u);
  const PublicKey& a = keys[0].primary;
  const PublicKey& b = keys[1].primary;
  const PublicKey& sub = keys[0].subkeys.at(0).key;
  PublicKey a_changed = a;
  a_changed.body.back() ^= 0x01;
  const Bytes uid = octets_of("Alice <alice@example.org>");
  const Bytes other_uid = octets_of("Bob <bob@example.org>");

  auto sig = [](uint8_t version, uint8_t hash) {
    Signature s;
    s.version = version;
    s.hash_algorithm = hash;
    s.hashed_part = {version, 0x13, 0x01, hash, 0x00, 0x00};
    if (version == 6) s.salt = Bytes(crypto::hash_size(hash) / 2, 0x5A);
    return s;
  };
  struct Step {
    const char* name;
    Signature sig;
    SignedData data;
  };
  const Step steps[] = {
      {"a, user ID", sig(4, 10), {&a, nullptr, &uid}},
      {"a again, another user ID", sig(4, 10), {&a, nullptr, &other_uid}},
      {"a, subkey", sig(4, 10), {&a, &sub, nullptr}},
      {"a with its last octet changed", sig(4, 10), {&a_changed, nullptr, &uid}},
      {"a after the change", sig(4, 10), {&a, nullptr, &uid}},
      {"a under another hash", sig(4, 8), {&a, nullptr, &uid}},
      {"b", sig(4, 8), {&b, nullptr, &uid}},
      {"a, version 6", sig(6, 8), {&a, nullptr, &uid}},
      {"a, version 4 after version 6", sig(4, 8), {&a, nullptr, &uid}},
      {"a, the key alone", sig(4, 8), {&a, nullptr, nullptr}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Result<Bytes> d = signature_digest(step.sig, step.data);
    ASSERT_TRUE(d.ok()) << d.error().text;
    EXPECT_EQ(*d, expected_digest(step.sig, step.data));
  }
}

// A key that is the identity point, with R the identity and S zero, makes
// the Ed25519 equation hold for every message: such a signature needs no
// secret key, and OpenSSL 3.0 took it. It is refused with the same failure
// text as any other bad signature, in both forms of Ed25519, while a sound
// signature of each form still verifies.
TEST(VerifySignature, Ed25519SignatureWithoutASecretKeyFails) {
  Bytes identity(32, 0);
  identity[0] = 0x01;
  const Bytes no_s(32, 0);
  const Bytes legacy_oid = {0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};

  struct Case {
    const char* name;
    test_support::KeyKind kind;
    uint8_t version, algorithm;
    Bytes material;  // of the forged key
    Bytes values;    // of the forged signature
    const char* failure;
  };
  const Case cases[] = {
      {"EdDSA (22), version 4", test_support::KeyKind::kEdDsaLegacy, 4, kEdDsaLegacy,
       concat({legacy_oid, test_support::mpi(concat({Bytes{0x40}, identity}))}),
       concat({test_support::mpi(identity), test_support::mpi(no_s)}),
       "openpgp: invalid signature: EdDSA verification failure"},
      {"Ed25519 (27), version 6", test_support::KeyKind::kEd25519, 6, kEd25519, identity,
       concat({identity, no_s}), "openpgp: invalid signature: Ed25519 verification failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TestKey sound = test_support::TestKey::make(c.kind, c.version);
    Result<Signature> good =
        parse_signature(test_support::key_signature(sound, sound, kSigDirectKey));
    ASSERT_TRUE(good.ok()) << good.error().text;
    EXPECT_TRUE(verify_key_signature(sound.pub(), *good).ok());

    Result<PublicKey> forged =
        parse_public_key(test_support::raw_key_body(c.version, c.algorithm, c.material));
    ASSERT_TRUE(forged.ok()) << forged.error().text;
    Signature sig;
    sig.version = c.version;
    sig.type = kSigDirectKey;
    sig.key_algorithm = c.algorithm;
    sig.hash_algorithm = 10;
    sig.hashed_part = c.version == 6 ? Bytes{6, kSigDirectKey, c.algorithm, 10, 0, 0, 0, 0}
                                     : Bytes{4, kSigDirectKey, c.algorithm, 10, 0, 0};
    if (c.version == 6) sig.salt = Bytes(32, 0x5A);
    sig.values = c.values;
    Result<Bytes> d = signature_digest(sig, SignedData{&*forged, nullptr, nullptr});
    ASSERT_TRUE(d.ok()) << d.error().text;
    sig.hash_tag = {(*d)[0], (*d)[1]};  // so that only the public-key check can fail
    Status s = verify_key_signature(*forged, sig);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.failure);
  }
}

}  // namespace
}  // namespace openpgp
