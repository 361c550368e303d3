/*
 * Compares two keys field by field and decides whether a text is well-formed JSON. The comparison
 * aborts at the first difference through check, while the JSON side only returns a bool.
 * JsonChecker is a recursive descent parser whose methods share one cursor, i_, over a borrowed
 * view. A method that succeeds leaves the cursor just past what it matched; a false result travels
 * straight up to valid_json, and nothing is retried.
 */
#include "fuzz/fuzz_support.h"

#include <cctype>
#include <cstddef>
#include <cstdint>

namespace fuzz {

void check_same_key(const openpgp::Entity& a, const openpgp::Entity& b) {
  check(a.primary.fingerprint == b.primary.fingerprint, "same primary key");
  check(a.revocations.size() == b.revocations.size(), "same key revocations");
  check(a.direct_signatures.size() == b.direct_signatures.size(), "same direct-key signatures");
  check(a.identities.size() == b.identities.size(), "same user IDs");
  // The size check above must come first: it aborts on a mismatch, so indexing b by a's count
  // stays in bounds.
  for (size_t i = 0; i < a.identities.size(); ++i) {
    check(a.identities[i].name == b.identities[i].name, "same user ID text");
    check(a.identities[i].signatures.size() == b.identities[i].signatures.size(),
          "same user ID signatures");
  }
  check(a.subkeys.size() == b.subkeys.size(), "same subkeys");
  for (size_t i = 0; i < a.subkeys.size(); ++i) {
    check(a.subkeys[i].key.fingerprint == b.subkeys[i].key.fingerprint, "same subkey");
    check(a.subkeys[i].revocations.size() == b.subkeys[i].revocations.size(),
          "same subkey revocations");
  }
}

namespace {

class JsonChecker {
 public:
  explicit JsonChecker(std::string_view t) : t_(t) {}

  bool text() {
    ws();
    if (!value(0)) return false;
    ws();
    // Whitespace may follow the value but nothing else, so "1 2" fails here with the cursor on the
    // 2.
    return i_ == t_.size();
  }

 private:
  bool value(int depth) {
    // Bounds the recursion on deeply nested input: the outermost value has depth 0, and one at
    // depth 65 is refused. The end test also makes the t_[i_] below valid.
    if (depth > 64 || i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Any other character lands here, and number refuses it unless it starts with a minus or a
        // digit.
        return number();
    }
  }
  bool object(int depth) {
    ++i_;
    ws();
    // An empty object is accepted only here; after a comma the loop demands another name, so
    // {"a":1,} fails.
    if (peek('}')) return ++i_, true;
    for (;;) {
      ws();
      if (!string()) return false;
      ws();
      if (!peek(':')) return false;
      ++i_;
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (peek('}')) return ++i_, true;
      if (!peek(',')) return false;
      ++i_;
    }
  }
  bool array(int depth) {
    ++i_;
    ws();
    if (peek(']')) return ++i_, true;
    for (;;) {
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (peek(']')) return ++i_, true;
      if (!peek(',')) return false;
      ++i_;
    }
  }
  bool string() {
    if (!peek('"')) return false;
    ++i_;
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') return ++i_, true;
      // Raw control characters must be escaped in JSON, so a literal line feed ends the check.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= t_.size()) return false;
        char e = t_[i_++];
        if (e == 'u') {
          // Takes exactly four hex digits; surrogate escapes are not checked for pairing.
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return false;
  }
  bool utf8_sequence() {
    unsigned char c = static_cast<unsigned char>(t_[i_]);
    size_t n;
    uint32_t cp;
    // Starting at 0xC2 leaves out stray continuation bytes and the overlong leads 0xC0 and 0xC1.
    if (c >= 0xC2 && c <= 0xDF)
      n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 3, cp = c & 0x07;
    else
      return false;
    // The last continuation byte sits at i_ + n, so that index must exist.
    if (i_ + n >= t_.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(t_[i_ + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, below
    // 0x800, and ED A0 80 to 0xD800.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i_ += n + 1;
    return true;
  }
  bool number() {
    size_t start = i_;
    if (peek('-')) ++i_;
    // A leading zero stands alone: for "01" only the 0 is consumed, and the caller then fails on
    // the 1.
    if (peek('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++i_;
      if (peek('+') || peek('-')) ++i_;
      if (!digits()) return false;
    }
    return i_ > start;
  }
  bool digits() {
    size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool peek(char c) const { return i_ < t_.size() && t_[i_] == c; }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

bool valid_json(std::string_view text) { return JsonChecker(text).text(); }

}  // namespace fuzz
