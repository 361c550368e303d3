// Reading the JSON bodies of the API's two posts (/vks/v1/upload and
// /vks/v1/request-verify): one flat object whose values are strings or
// arrays of strings, nothing deeper. It is not a JSON library: a number,
// true, false, null or a nested object is refused, for neither request
// holds one, and so is a body past kMaxJsonFields fields or an array past
// kMaxJsonItems items, so that a request cannot make the routes hold an
// unbounded tree. The body itself is bounded by the server. Strings are
// read as RFC 8259 section 7 writes them, \u escapes (surrogate pairs
// included) turned into UTF-8; a lone surrogate is refused.
#ifndef SERVER_JSON_REQUEST_H_
#define SERVER_JSON_REQUEST_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

inline constexpr size_t kMaxJsonFields = 16;
inline constexpr size_t kMaxJsonItems = 64;

// JsonValue is a field's value: a string, or an array of strings.
struct JsonValue {
  bool is_array = false;
  std::string text;                // when not an array
  std::vector<std::string> items;  // when an array
};

// JsonObject is the fields of the object, in order.
class JsonObject {
 public:
  // parse reads `body`, white space around it allowed. Nullopt, with
  // `error` saying why when given, for anything but one object of the
  // form above, a field named twice, or text after the object.
  static std::optional<JsonObject> parse(std::string_view body, std::string* error = nullptr);

  // string gives the field `name` when it is a string, else nullptr.
  const std::string* string(std::string_view name) const;
  // array gives the field `name` when it is an array, else nullptr.
  const std::vector<std::string>* array(std::string_view name) const;
  // has tells whether the field is there at all, of either kind.
  bool has(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, JsonValue>> fields_;
};

}  // namespace server

#endif  // SERVER_JSON_REQUEST_H_
