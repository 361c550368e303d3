// Decoding the fields of a query string and of an
// application/x-www-form-urlencoded body (the URL standard's form decoding):
// `name=value` pairs split at `&`, `+` read as a space and `%XX` as its
// octet. Bounded: a text with more fields than asked for is refused, so a
// request cannot make the routes hold an unbounded list. It is not a URL
// parser: the path is the router's.
#ifndef SERVER_QUERY_H_
#define SERVER_QUERY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// kMaxQueryFields bounds the fields of one query or form body.
inline constexpr size_t kMaxQueryFields = 32;

// percent_decode decodes `text`: `%XX` (two hex digits, either case) as its
// octet, and `+` as a space when `plus_is_space`. Nullopt for a `%` not
// followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Query is the decoded fields of a query string or form body, in order.
class Query {
 public:
  // parse decodes `text` (without the `?`). Empty fields (`a=1&&b=2`) are
  // passed over; a field without `=` has an empty value. Nullopt for a
  // field that does not decode or for more than `max_fields` fields.
  static std::optional<Query> parse(std::string_view text, size_t max_fields = kMaxQueryFields);

  // get gives the value of the first field named `name`, or nullptr.
  const std::string* get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace server

#endif  // SERVER_QUERY_H_
