// What the commands print, made comparable: their output cut into lines,
// and the user IDs' tokens, fresh on every run, masked. It knows the
// record's form only as far as the token's field.
#ifndef TESTS_SUPPORT_OUTPUT_LINES_H_
#define TESTS_SUPPORT_OUTPUT_LINES_H_

#include <string>
#include <vector>

namespace test_support {

// lines_of cuts a program's output into its lines, line feeds dropped. Every
// line must end in a line feed: where the last does not, the test fails and
// that piece is kept as a line all the same. Empty output has no lines.
std::vector<std::string> lines_of(const std::string& text);

// mask_tokens writes every user ID's token ("Token":"<32 hex digits>") as
// "-", so that the records of two runs compare equal.
std::string mask_tokens(const std::string& text);

}  // namespace test_support

#endif  // TESTS_SUPPORT_OUTPUT_LINES_H_
