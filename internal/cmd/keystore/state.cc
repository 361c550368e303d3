/*
 * Writes a stored key's state as one line of JSON and reads such a line back. append_state_line
 * turns a storage::KeyRow into text; parse_state_line runs a Parser over a line and gives a
 * StateEntry or an error. The Parser goes through the text once, from left to right: object()
 * walks the names and hands each value to a callback, which picks the reader for it. Its methods
 * share the position at_ and the first failure why_, and return false once something fails. The
 * two directions must agree on names and escapes, so a change to one needs the other.
 */
#include "internal/cmd/keystore/state.h"

#include <cstring>
#include <optional>

#include "internal/service/storage/hex.h"
#include "internal/service/storage/json.h"

namespace keystore {
namespace {

using openpgp::Error;
using openpgp::Result;

// Parser reads the one shape of a state line: objects of known names,
// strings, booleans and an array of objects. Names may come in any order;
// an unknown name, a duplicate or a missing one is an error.
class Parser {
 public:
  // The text is viewed, not copied, so it must outlive the parser.
  explicit Parser(std::string_view text) : text_(text) {}

  Result<StateEntry> entry() {
    StateEntry entry;
    bool fingerprint = false, input = false, packet = false, uids = false;
    // Each flag is set by the assignment in its return, which also passes on whether the value was
    // read. A name seen twice finds its flag set, matches no line and falls through to fail().
    if (!object([&](std::string_view name) -> bool {
          if (name == "Fingerprint" && !fingerprint) return fingerprint = string(entry.fingerprint);
          if (name == "Input" && !input) return input = digest(entry.input);
          if (name == "Packet" && !packet) return packet = string(entry.packet);
          if (name == "Uids" && !uids) return uids = uid_list(entry.uids);
          return fail("an unknown or repeated name");
        })) {
      return error();
    }
    skip_space();
    // These checks need no return of their own: fail() keeps the first reason, and why_ is tested
    // after them. A newline is not skipped as space, so the line has to come without the one
    // append_state_line ends it with.
    if (at_ < text_.size()) fail("text after the object");
    if (!fingerprint || !input || !packet || !uids) fail("a name missing");
    if (!why_.empty()) return error();
    return entry;
  }

 private:
  // `member` is called just after the ':' and must read the whole value. A comma always leads to
  // another name, so "{}" is accepted but a comma before '}' is not.
  template <typename Member>
  bool object(Member member) {
    if (!expect('{')) return false;
    skip_space();
    if (peek() == '}') return expect('}');
    for (;;) {
      std::string name;
      skip_space();
      if (!string(name) || !expect(':') || !member(name)) return false;
      skip_space();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      return expect('}');
    }
  }

  bool uid_list(std::vector<StateEntry::Uid>& uids) {
    if (!expect('[')) return false;
    skip_space();
    if (peek() == ']') return expect(']');
    for (;;) {
      // The reference holds until the next emplace_back, which comes only in the next round.
      // Entries left by a failure are dropped with the whole StateEntry.
      StateEntry::Uid& uid = uids.emplace_back();
      bool verify = false, digest_given = false;
      skip_space();
      if (!object([&](std::string_view name) -> bool {
            if (name == "Verify" && !verify) return verify = boolean(uid.verified);
            if (name == "TokenDigest" && !digest_given) {
              return digest_given = digest(uid.token_digest);
            }
            return fail("an unknown or repeated name in a user ID");
          })) {
        return false;
      }
      if (!verify || !digest_given) return fail("a user ID without Verify or TokenDigest");
      skip_space();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      return expect(']');
    }
  }

  // The result says whether a value was read, not which one, so reading "false" returns true.
  bool boolean(bool& out) {
    skip_space();
    if (text_.substr(at_, 4) == "true") {
      at_ += 4;
      return out = true;
    }
    if (text_.substr(at_, 5) == "false") {
      at_ += 5;
      out = false;
      return true;
    }
    return fail("not true or false");
  }

  bool digest(storage::Digest& out) {
    std::string text;
    if (!string(text)) return false;
    std::optional<openpgp::Bytes> bytes = storage::parse_hex(text);
    // Both lengths are checked before the copy: the digest must fill `out` exactly and be written
    // with two characters a byte.
    if (!bytes || bytes->size() != out.size() || text.size() != 2 * out.size()) {
      return fail("not a SHA-256 digest in hex");
    }
    std::memcpy(out.data(), bytes->data(), out.size());
    return true;
  }

  // Characters are appended to `out`, so callers pass an empty string.
  bool string(std::string& out) {
    skip_space();
    if (!expect('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative where char
      // is signed; they are passed through unchanged.
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) break;
      const char e = text_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          // The writer escapes only control characters this way.
          if (at_ + 4 > text_.size()) return fail("a short \\u escape");
          std::optional<openpgp::Bytes> code = storage::parse_hex(text_.substr(at_, 4));
          // The four digits decode to two bytes: "000a" gives 0x00 and 0x0a, a newline. From 0x80
          // up one byte would no longer be the character's UTF-8 form, so it is refused.
          if (!code || code->size() != 2 || (*code)[0] != 0 || (*code)[1] >= 0x80) {
            return fail("a \\u escape beyond ASCII");
          }
          out.push_back(static_cast<char>((*code)[1]));
          at_ += 4;
          break;
        }
        default:
          return fail("an unknown escape");
      }
    }
    return fail("an unterminated string");
  }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  // The end of the text reads as '\0', which matches none of the characters looked for.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool expect(char c) {
    skip_space();
    if (peek() != c) return fail(std::string("'") + c + "' expected");
    ++at_;
    return true;
  }
  // It returns false so that a caller can fail and return in one statement. Later failures do not
  // replace the first, and columns count bytes from 1.
  bool fail(const std::string& why) {
    if (why_.empty()) why_ = why + " at column " + std::to_string(at_ + 1);
    return false;
  }
  Error error() const { return Error::invalid_data("not a state line: " + why_); }

  std::string_view text_;
  // at_ does not pass text_.size(), which the substr calls rely on.
  size_t at_ = 0;
  std::string why_;
};

}  // namespace

// append_json_string is left to write the quotes itself, whereas those around the hex digests are
// written here. A key without user IDs gets "Uids":[], which uid_list accepts.
void append_state_line(std::string& out, const storage::KeyRow& row) {
  out.append("{\"Fingerprint\":");
  storage::append_json_string(out, row.fingerprint);
  out.append(",\"Input\":\"");
  storage::append_hex(out, row.input, storage::HexCase::kLower);
  out.append("\",\"Packet\":");
  storage::append_json_string(out, row.packet);
  out.append(",\"Uids\":[");
  for (size_t i = 0; i < row.uids.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(row.uids[i].verified ? "{\"Verify\":true" : "{\"Verify\":false");
    out.append(",\"TokenDigest\":\"");
    storage::append_hex(out, row.uids[i].token_digest, storage::HexCase::kLower);
    out.append("\"}");
  }
  out.append("]}\n");
}

Result<StateEntry> parse_state_line(std::string_view line) { return Parser(line).entry(); }

}  // namespace keystore
