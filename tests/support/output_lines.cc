/*
 * Cuts text by scanning for line feeds and masks tokens by regex replacement, neither function
 * relying on the other.
 */
#include "tests/support/output_lines.h"

#include <gtest/gtest.h>

#include <regex>

namespace test_support {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "output does not end in a line feed";
    // Without this, npos + 1 would wrap to 0 and the loop would start over forever.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string mask_tokens(const std::string& text) {
  static const std::regex token("\"Token\":\"[0-9a-f]{32}\"");
  return std::regex_replace(text, token, "\"Token\":\"-\"");
}

}  // namespace test_support
