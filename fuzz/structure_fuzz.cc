// Key blocks built from the fuzzer's input, with real signatures: the input
// is a program of steps (a key, a user ID, a certification by some key, a
// binding with or without its back-signature, a revocation, a stray packet,
// a broken signature...), so that the reader's rules on sound and unsound
// combinations are explored where random bytes would never reach them. The
// same properties as for bare packet streams must hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/key_program.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/serialize.h"
#include "tests/support/key_builder.h"

using fuzz::can_sign;
using test_support::Block;
using test_support::TestKey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::KeyProgram program(openpgp::ByteSpan(data, size), fuzz::kPoolSize);
  Block block;
  const TestKey* primary = &fuzz::pool_key(0);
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
    fuzz::check_same_key(key, back);
    openpgp::BytesWriter again_out;
    fuzz::check(openpgp::serialize_public(back, again_out).ok() && again_out.bytes() == out.bytes(),
                "writing is idempotent");
  }
  return 0;
}
