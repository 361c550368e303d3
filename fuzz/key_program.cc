/*
 * Builds the shared key pool on first use and turns program octets into signature options. Keys
 * are found by position, so their order decides what a saved input means.
 */
#include "fuzz/key_program.h"

#include <array>
#include <memory>
#include <utility>

namespace fuzz {

using test_support::KeyKind;
using test_support::SigOptions;
using test_support::TestKey;

namespace {

struct Pool {
  std::array<std::unique_ptr<TestKey>, kPoolSize> keys;
  Pool() {
    // The first entry must be able to sign, since can_sign falls back to it.
    const std::pair<KeyKind, uint8_t> kinds[kPoolSize] = {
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

}  // namespace

const TestKey& pool_key(size_t i) {
  static const Pool pool;
  return *pool.keys[i];
}

const TestKey& can_sign(const TestKey& k) { return k.pub().can_sign() ? k : pool_key(0); }

SigOptions KeyProgram::options() {
  SigOptions o;
  // For example, 0x35 gives five seconds past kBaseTime and a flipped value; the tag stays right,
  // because that needs both bits of 0x60, and no second octet is read.
  uint8_t b = byte();
  o.created = test_support::kBaseTime + (b & 0x0F);
  if (b & 0x10) o.flip_value = true;
  if ((b & 0x60) == 0x60) o.wrong_tag = true;
  if (b & 0x80) o.issuer = static_cast<test_support::Issuer>(byte() % 4);
  return o;
}

}  // namespace fuzz
