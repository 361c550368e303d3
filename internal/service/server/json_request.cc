/*
 * Reads a request body into a list of named fields in one pass, without going back.
 * JsonObject::parse drives a Cursor, which takes single marks and whole strings and decodes
 * escapes as it goes; parse itself checks the object's shape and its limits. The first problem met
 * stops the reading, and the Cursor holds its message until parse hands it to the caller. The
 * finished object is searched field by field, which the small limit on fields keeps cheap.
 */
#include "internal/service/server/json_request.h"

#include <cstdint>

namespace server {
namespace {

// Cursor reads the body from left to right; a read that fails leaves the
// cursor where it was, and a string that begins but does not read says why
// in error_.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool done() const { return at_ == text_.size(); }
  // White space before `c` is passed over even when `c` is not there. This does no harm to the
  // next read, since take and string both skip it first.
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  std::optional<std::string> string() {
    skip_space();
    const size_t start = at_;
    // No string here: the caller says what was expected.
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    ++at_;
    std::string out;
    while (at_ < text_.size()) {
      // Unsigned, because in a signed char the octets of UTF-8 beyond 0x7F would be negative and
      // the next test would refuse them as control characters.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return out;
      if (c < 0x20) return fail(start, "a control character in a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      // A body that ends right after a backslash leaves the loop here and is reported as a string
      // without an end. The breaks in the switch below leave only the switch.
      if (at_ >= text_.size()) break;
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::optional<uint32_t> unit = hex4();
          if (!unit) return fail(start, "a bad \\u escape");
          uint32_t code = *unit;
          // A low surrogate may come only as the second half of a pair, which is read below, so
          // one met here has no partner.
          if (code >= 0xDC00 && code <= 0xDFFF) return fail(start, "a lone surrogate");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
              return fail(start, "a lone surrogate");
            }
            at_ += 2;
            std::optional<uint32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail(start, "a lone surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          return fail(start, "a bad escape in a string");
      }
    }
    return fail(start, "a string does not end");
  }

  const std::string& error() const { return error_; }
  // The first message stays. When string() has said "a bad escape in a string", the broader
  // message that parse then gives does not replace it.
  void set_error(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

 private:
  // Goes back to the opening quote and returns nullopt for string() to pass on, so that each
  // failure there is a single return.
  std::optional<std::string> fail(size_t start, std::string text) {
    at_ = start;
    set_error(std::move(text));
    return std::nullopt;
  }

  // The position moves only once all four digits have been read; hex digits of either case are
  // taken.
  std::optional<uint32_t> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    at_ += 4;
    return v;
  }

  // The first octet tells the length and each later one carries six bits: 0xE9 becomes C3 A9.
  // Surrogates do not reach this point, as string() has refused or joined them.
  static void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

std::optional<JsonObject> JsonObject::parse(std::string_view body, std::string* error) {
  Cursor in(body);
  JsonObject object;
  // set_error does nothing when the Cursor already has a message, so the text given here is used
  // only where string() found no fault of its own to name.
  auto refuse = [&](std::string text) -> std::optional<JsonObject> {
    in.set_error(std::move(text));
    if (error) *error = in.error();
    return std::nullopt;
  };
  if (!in.take('{')) return refuse("the body is not a JSON object");
  if (!in.take('}')) {
    // A comma must be followed by another field, so {"a":"b",} is refused for want of a field
    // name, while {} is accepted above as an object without fields.
    do {
      std::optional<std::string> name = in.string();
      if (!name) return refuse("a string was expected as a field name");
      if (object.has(*name)) return refuse("the field \"" + *name + "\" is given twice");
      // Tested before the field is added, so 16 fields pass and the 17th is refused before its
      // value is read.
      if (object.fields_.size() == kMaxJsonFields) return refuse("too many fields");
      if (!in.take(':')) return refuse("a ':' was expected after a field name");
      JsonValue value;
      if (in.take('[')) {
        value.is_array = true;
        if (!in.take(']')) {
          do {
            // Tested before the next string is read: an array of 64 items passes, and the comma
            // after the 64th leads to a refusal.
            if (value.items.size() == kMaxJsonItems) return refuse("too many items in an array");
            std::optional<std::string> item = in.string();
            if (!item) return refuse("an array may hold strings only");
            value.items.push_back(std::move(*item));
          } while (in.take(','));
          if (!in.take(']')) return refuse("an array does not end with ']'");
        }
      } else {
        std::optional<std::string> text = in.string();
        if (!text) return refuse("a field's value may be a string or an array of strings only");
        value.text = std::move(*text);
      }
      object.fields_.emplace_back(std::move(*name), std::move(value));
    } while (in.take(','));
    if (!in.take('}')) return refuse("the object does not end with '}'");
  }
  in.skip_space();
  if (!in.done()) return refuse("text after the object");
  return object;
}

// Nullptr means either no such field or one that is an array; has tells the two apart. The pointer
// leads into this object and must not be used after it is gone.
const std::string* JsonObject::string(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (field == name) return value.is_array ? nullptr : &value.text;
  }
  return nullptr;
}

const std::vector<std::string>* JsonObject::array(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (field == name) return value.is_array ? &value.items : nullptr;
  }
  return nullptr;
}

bool JsonObject::has(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (field == name) return true;
  }
  return false;
}

}  // namespace server
