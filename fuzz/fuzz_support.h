// Checks shared by the fuzz targets. A failed check aborts, which is what a
// fuzzer reports as a finding.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/openpgp/entity.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// check_same_key aborts unless `b` has the primary key, the key revocations
// and direct-key signatures, the user IDs with their texts and signatures,
// and the subkeys with their revocations of `a`, counted and in order: what
// a key that was written and read back keeps.
void check_same_key(const openpgp::Entity& a, const openpgp::Entity& b);

// valid_json tells whether `text` is one JSON text as RFC 8259 defines it,
// with strings of well-formed UTF-8.
bool valid_json(std::string_view text);

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
