#include "internal/openpgp/sodium.h"

#include <sodium.h>

namespace openpgp::crypto {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Where the set-up fails, every answer is no and the portable code runs,
// which gives the same results.
bool processor_has_avx2() {
  static const bool has = sodium_ready() && sodium_runtime_has_avx2() != 0;
  return has;
}

bool processor_has_clmul() {
  static const bool has =
      sodium_ready() && sodium_runtime_has_pclmul() != 0 && sodium_runtime_has_ssse3() != 0;
  return has;
}

}  // namespace openpgp::crypto
