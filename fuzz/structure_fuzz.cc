// Key blocks built from the fuzzer's input, with real signatures: the input
// is a program of steps (a key, a user ID, a certification by some key, a
// binding with or without its back-signature, a revocation, a stray packet,
// a broken signature...), so that the reader's rules on sound and unsound
// combinations are explored where random bytes would never reach them. The
// same properties as for bare packet streams must hold.
#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/serialize.h"
#include "tests/support/key_builder.h"

namespace {

using test_support::Block;
using test_support::KeyKind;
using test_support::SigOptions;
using test_support::TestKey;

// A few keys, made once: generating keys for every input would drown the
// fuzzer in key generation.
struct Pool {
  std::array<std::unique_ptr<TestKey>, 8> keys;
  Pool() {
    const std::pair<KeyKind, uint8_t> kinds[] = {
        {KeyKind::kEdDsaLegacy, 4}, {KeyKind::kEdDsaLegacy, 4}, {KeyKind::kEcdhLegacy, 4},
        {KeyKind::kEd25519, 6},     {KeyKind::kEd25519, 6},     {KeyKind::kX25519, 6},
        {KeyKind::kEd448, 6},       {KeyKind::kEdDsaLegacy, 4},
    };
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i] = std::make_unique<TestKey>(
          TestKey::make(kinds[i].first, kinds[i].second, test_support::kBaseTime - 100 * i));
    }
  }
};

const Pool& pool() {
  static const Pool p;
  return p;
}

// can_sign stands in a key that can sign for one that cannot: a key that
// cannot sign makes no signature, sound or not.
const TestKey& can_sign(const TestKey& k) { return k.pub().can_sign() ? k : *pool().keys[0]; }

class Program {
 public:
  Program(const uint8_t* data, size_t size) : in_(openpgp::ByteSpan(data, size)) {}

  bool more() const { return !in_.empty(); }
  uint8_t byte() {
    uint8_t b = 0;
    (void)in_.u8(&b);
    return b;
  }
  const TestKey& key() { return *pool().keys[byte() % pool().keys.size()]; }
  SigOptions options() {
    SigOptions o;
    uint8_t b = byte();
    o.created = test_support::kBaseTime + (b & 0x0F);
    if (b & 0x10) o.flip_value = true;
    if ((b & 0x60) == 0x60) o.wrong_tag = true;
    if (b & 0x80) o.issuer = static_cast<test_support::Issuer>(byte() % 4);
    return o;
  }

 private:
  openpgp::ByteReader in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program program(data, size);
  Block block;
  const TestKey* primary = pool().keys[0].get();
  const TestKey* subkey = nullptr;
  std::string user_id = "u";
  for (int steps = 0; program.more() && steps < 48; ++steps) {
    switch (program.byte() % 12) {
      case 0:
        primary = &program.key();
        block.key(*primary);
        break;
      case 1:
        user_id = std::string(1, static_cast<char>('a' + program.byte() % 4));
        block.uid(user_id);
        break;
      case 2: {
        const TestKey& signer = can_sign(program.byte() & 1 ? *primary : program.key());
        const uint8_t types[] = {0x10, 0x11, 0x12, 0x13, 0x30, 0x18, 0x1F, 0x20};
        uint8_t type = types[program.byte() % 8];
        block.sig(test_support::certify(signer, *primary, user_id, program.options(), type));
        break;
      }
      case 3:
        subkey = &program.key();
        block.subkey(*subkey);
        break;
      case 4:
        if (subkey) {
          uint8_t flags = program.byte();
          bool omit_back = (flags & 0x80) || !subkey->pub().can_sign();
          block.sig(
              test_support::bind(can_sign(*primary), *subkey, flags, program.options(), omit_back));
        }
        break;
      case 5:
        if (subkey) {
          block.sig(test_support::subkey_signature(can_sign(*primary), *primary, *subkey,
                                                   openpgp::kSigSubkeyRevocation,
                                                   program.options()));
        }
        break;
      case 6: {
        const TestKey& signer = can_sign(program.byte() & 1 ? *primary : program.key());
        uint8_t type = program.byte() & 1 ? openpgp::kSigKeyRevocation : openpgp::kSigDirectKey;
        block.sig(test_support::key_signature(signer, *primary, type, program.options()));
        break;
      }
      case 7: {
        // A stray packet: marker, trust, user attribute, padding, a message
        // packet, or a tag the reader does not know.
        const uint8_t tags[] = {10, 12, 17, 21, 1, 11, 60, 0};
        uint8_t tag = tags[program.byte() % 8];
        openpgp::Bytes body(program.byte() % 8, 0x41);
        block.packet(tag, body);
        break;
      }
      case 8:
        block.legacy(program.byte() & 1);
        break;
      case 9: {
        size_t n = program.byte() % 4;
        if (n <= block.bytes().size()) block.cut(n);
        break;
      }
      case 10: {
        // A key the reader cannot read: version 5, or an unknown algorithm.
        uint8_t material[] = {0, 8, 0xFF};
        bool v5 = program.byte() & 1;
        openpgp::Bytes body = test_support::raw_key_body(v5 ? 5 : 4, v5 ? 22 : 99, material);
        block.packet(program.byte() & 1 ? openpgp::kTagPublicKey : openpgp::kTagPublicSubkey, body);
        break;
      }
      default:
        block.sig(test_support::certify(can_sign(*primary), *primary, user_id, program.options()));
        break;
    }
  }

  auto keys = openpgp::read_key_ring_packets(block.bytes());
  if (!keys) return 0;
  for (const openpgp::Entity& key : *keys) {
    openpgp::BytesWriter out;
    fuzz::check(openpgp::serialize_public(key, out).ok(), "every key read serialises");
    auto again = openpgp::read_key_ring_packets(out.bytes());
    fuzz::check(again.ok() && again->size() == 1, "a written key reads back");
    const openpgp::Entity& back = again->front();
    fuzz::check(back.primary.fingerprint == key.primary.fingerprint, "same primary key");
    fuzz::check(back.identities.size() == key.identities.size(), "same user IDs");
    for (size_t i = 0; i < key.identities.size(); ++i) {
      fuzz::check(back.identities[i].name == key.identities[i].name, "same user ID text");
      fuzz::check(back.identities[i].signatures.size() == key.identities[i].signatures.size(),
                  "same user ID signatures");
    }
    fuzz::check(back.subkeys.size() == key.subkeys.size(), "same subkeys");
    fuzz::check(back.revocations.size() == key.revocations.size(), "same key revocations");
    openpgp::BytesWriter again_out;
    fuzz::check(openpgp::serialize_public(back, again_out).ok() && again_out.bytes() == out.bytes(),
                "writing is idempotent");
  }
  return 0;
}
