// Inputs the benchmarks read: keys made with the test suite's key builder.
//
// Everything here is built in memory before any timing starts; nothing reads
// a file but builtin_key_text. Like the builder, it aborts on a library
// failure: a benchmark without its input has nothing to measure.
#ifndef BENCH_INPUTS_H_
#define BENCH_INPUTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/key_builder.h"

namespace bench {

// append_builtin_shape_key appends one key shaped like the built-in key:
// an EdDSA primary with one user ID and its positive certification, then an
// ECDH encryption subkey, an EdDSA signing subkey with its back-signature and
// an EdDSA authentication subkey. Reading it takes five signature checks.
// Every call makes fresh key pairs, so no two keys share a fingerprint.
void append_builtin_shape_key(test_support::Block& block, std::string_view user_id,
                              uint32_t created = test_support::kBaseTime);

// builtin_key_text returns the built-in key block as the command holds it
// (tests/data/builtin/key.asc); aborts if the file cannot be read.
std::string builtin_key_text();

}  // namespace bench

#endif  // BENCH_INPUTS_H_
