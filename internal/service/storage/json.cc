#include "internal/service/storage/json.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/storage/records.h"

namespace storage {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// kAsciiPlain[b] is true for the ASCII bytes that stand for themselves in a
// JSON string. The rest are control bytes, the quotation mark, the backslash
// and the three HTML-sensitive bytes & < >, which are escaped so the text can
// be embedded in a page.
constexpr std::array<bool, 0x80> kAsciiPlain = [] {
  std::array<bool, 0x80> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  plain['"'] = plain['\\'] = plain['&'] = plain['<'] = plain['>'] = false;
  return plain;
}();

// utf8_sequence_length gives the length of the well-formed UTF-8 sequence
// that starts at `p`, or 0 when `p` does not begin one: an invalid lead byte,
// an overlong form, an encoded surrogate, a code point above U+10FFFF, or a
// sequence cut short by a wrong byte or by `end` (RFC 3629, section 4).
size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const size_t available = static_cast<size_t>(end - p);
  const unsigned char lead = p[0];
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };

  if (lead >= 0xC2 && lead <= 0xDF) {
    return available >= 2 && continuation(p[1]) ? 2 : 0;
  }
  // For three- and four-byte forms the second byte's range is narrowed at
  // the edges: it rules out overlongs (E0, F0), surrogates (ED) and code
  // points beyond U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  size_t length = 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!continuation(p[i])) return 0;
  }
  return length;
}

void append_ascii_escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      // Other control bytes and & < >, all below 0x80.
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

// reserve_more makes room for `extra` more bytes, growing geometrically so
// that many small appends to one big output stay linear.
void reserve_more(std::string& out, size_t extra) {
  const size_t needed = out.size() + extra;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
}

// Bytes of JSON syntax around the texts of one record, a little generously.
constexpr size_t kKeyFraming = 48;
constexpr size_t kUidFraming = 80;

size_t estimated_size(const std::vector<PGPkey>& keys) {
  size_t size = 2;
  for (const PGPkey& key : keys) {
    // Every line of the armored text ends in a line feed that is written as
    // two characters; its lines hold at most 64.
    size += kKeyFraming + key.Packet.size() + key.Packet.size() / 64 + 2 + key.Fingerprint.size();
    for (const PGPUid& uid : key.Uids) {
      size += kUidFraming + uid.Token.size() + uid.Email.size() + uid.Name.size() +
              uid.Fingerprint.size();
    }
  }
  return size;
}

void append_uid(std::string& out, const PGPUid& uid) {
  out.append(uid.Verify ? "{\"Verify\":true" : "{\"Verify\":false");
  out.append(",\"Token\":");
  append_json_string(out, uid.Token);
  out.append(",\"Email\":");
  append_json_string(out, uid.Email);
  out.append(",\"Name\":");
  append_json_string(out, uid.Name);
  out.append(",\"Fingerprint\":");
  append_json_string(out, uid.Fingerprint);
  out.push_back('}');
}

void append_key(std::string& out, const PGPkey& key) {
  out.append("{\"Packet\":");
  append_json_string(out, key.Packet);
  out.append(",\"Fingerprint\":");
  append_json_string(out, key.Fingerprint);
  out.append(",\"Uids\":[");
  for (size_t i = 0; i < key.Uids.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_uid(out, key.Uids[i]);
  }
  out.append("]}");
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  reserve_more(out, text.size() + 2);
  out.push_back('"');

  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Bytes that stand for themselves are copied a run at a time; `run` is the
  // start of the pending run.
  const unsigned char* run = p;
  auto flush_run = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };

  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      if (kAsciiPlain[b]) {
        ++p;
        continue;
      }
      flush_run();
      append_ascii_escape(out, b);
      run = ++p;
      continue;
    }
    const size_t length = utf8_sequence_length(p, end);
    if (length == 0) {
      // Only this byte is replaced; the next one is judged afresh.
      flush_run();
      out.append("\\ufffd");
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source, so they are escaped.
    if (length == 3 && b == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush_run();
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
      run = p;
      continue;
    }
    p += length;
  }
  flush_run();
  out.push_back('"');
}

std::string to_json(const PGPkeyList& keys) {
  // The converter leaves the list absent when there are no keys; a present
  // but empty list means the same and is written the same way.
  if (!keys || keys->empty()) return "null";
  std::string out;
  out.reserve(estimated_size(*keys));
  out.push_back('[');
  for (size_t i = 0; i < keys->size(); ++i) {
    if (i > 0) out.push_back(',');
    append_key(out, (*keys)[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace storage
