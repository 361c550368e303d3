// Checks shared by the fuzz targets. A failed check aborts, which is what a
// fuzzer reports as a finding.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// valid_json tells whether `text` is one JSON text as RFC 8259 defines it,
// with strings of well-formed UTF-8.
bool valid_json(std::string_view text);

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
