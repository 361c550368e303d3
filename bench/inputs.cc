/*
 * Generates key pairs and appends their signed packets to the caller's block, or loads a stored
 * key block from disk; the two paths share no state.
 */
#include "bench/inputs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

using test_support::KeyKind;
using test_support::SigOptions;
using test_support::TestKey;

void append_builtin_shape_key(test_support::Block& block, std::string_view user_id,
                              uint32_t created) {
  const TestKey primary = TestKey::make(KeyKind::kEdDsaLegacy, 4, created);
  const TestKey encrypt = TestKey::make(KeyKind::kEcdhLegacy, 4, created);
  const TestKey sign = TestKey::make(KeyKind::kEdDsaLegacy, 4, created);
  const TestKey auth = TestKey::make(KeyKind::kEdDsaLegacy, 4, created);
  SigOptions options;
  options.created = created;
  SigOptions certification = options;
  // Set on a copy, so these flags stay out of the subkey bindings, which pass their own to bind.
  certification.key_flags = 0x03;

  // In OpenPGP a signature applies to the user ID or subkey before it, so each sig call must
  // directly follow its uid or subkey.
  block.key(primary).uid(user_id).sig(
      test_support::certify(primary, primary, user_id, certification));
  block.subkey(encrypt).sig(test_support::bind(primary, encrypt, 0x0C, options));
  block.subkey(sign).sig(test_support::bind(primary, sign, 0x02, options));
  block.subkey(auth).sig(test_support::bind(primary, auth, 0x20, options));
}

std::string builtin_key_text() {
  const std::string path = std::string(TEST_DATA_DIR) + "/builtin/key.asc";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench: cannot read %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream text;
  // Copies the file in one go; an empty file yields an empty string, not an abort.
  text << in.rdbuf();
  return text.str();
}

}  // namespace bench
