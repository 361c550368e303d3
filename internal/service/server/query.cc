/*
 * Turns a query string or form text into decoded name and value pairs, kept in the order they
 * came. Query::parse splits first and decodes each piece afterwards, so an encoded separator stays
 * data: a=1%262 is one field with the value 1&2.
 */
#include "internal/service/server/query.h"

namespace server {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%') {
      // The bounds checks make a cut-off escape such as %4 fail like a wrong digit; %41 gives 4 *
      // 16 + 1 = 65, the letter A.
      const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Query> Query::parse(std::string_view text, size_t max_fields) {
  Query query;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (field.empty()) continue;
    // Empty fields were skipped above and do not count towards the limit.
    if (query.fields_.size() == max_fields) return std::nullopt;
    const size_t eq = field.find('=');
    std::optional<std::string> name = percent_decode(field.substr(0, eq), true);
    std::optional<std::string> value =
        percent_decode(eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    query.fields_.emplace_back(std::move(*name), std::move(*value));
  }
  return query;
}

// The first of several equal names wins. The pointer refers into this Query and must not outlive
// it.
const std::string* Query::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (field == name) return &value;
  }
  return nullptr;
}

}  // namespace server
