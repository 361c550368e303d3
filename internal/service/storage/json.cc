#include "internal/service/storage/json.h"
#include "internal/service/storage/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/storage/hex.h"
#include "internal/service/storage/records.h"

namespace storage {
namespace {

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

// Word-at-a-time tests (eight bytes of a 64-bit word in parallel), for the
// long runs of plain bytes that make up an armored key, where a byte-by-byte
// table walk costs several times as much; sixteen at a time below where the
// machine allows. A test gives a mask with the high bit set
// in matching bytes. A borrow can also set it in bytes above a match, never
// below one, so the lowest byte flagged is always a true match: the word is
// read with its first byte lowest, whatever the machine's byte order.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// bytes_below flags the bytes of `w` below `n` (at most 0x80).
constexpr uint64_t bytes_below(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighBits; }

constexpr uint64_t zero_bytes(uint64_t w) { return bytes_below(w, 1); }

// needing_care flags the bytes of `w` that are not plain ASCII: control
// bytes, bytes from 0x80 up, and " & \ < >. The quotation mark and the
// ampersand (0x22, 0x26) differ only in bit 2, and < and > (0x3C, 0x3E) only
// in bit 1, so one comparison serves each pair.
constexpr uint64_t needing_care(uint64_t w) {
  return (w & kHighBits) | bytes_below(w, 0x20) | zero_bytes((w | kOnes * 0x04) ^ (kOnes * 0x26)) |
         zero_bytes((w | kOnes * 0x02) ^ (kOnes * 0x3E)) | zero_bytes(w ^ (kOnes * '\\'));
}

// load_word reads eight bytes with the first one lowest; compilers make this
// one load on a little-endian machine.
uint64_t load_word(const unsigned char* p) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = w << 8 | p[i];
  return w;
}

// Lanes is sixteen bytes tested at once with the vector instructions every
// target of these compilers has (SSE2 on x86-64, NEON on ARM64): twice the
// bytes of a word for fewer operations. A comparison sets all bits of each
// lane that matches.
typedef unsigned char Lanes __attribute__((vector_size(16)));

// lanes_needing_care gives the offset of the first of the sixteen bytes at
// `p` that is not plain ASCII, or 16 when all are.
size_t lanes_needing_care(const unsigned char* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  const Lanes flagged =
      (v < 0x20) | (v >= 0x80) | ((v | 0x04) == 0x26) | ((v | 0x02) == 0x3E) | (v == '\\');
  // Read as two words, the first half's bytes are lowest in the first word
  // on a little-endian machine.
  uint64_t halves[2];
  std::memcpy(halves, &flagged, sizeof halves);
  if (halves[0] != 0) return static_cast<size_t>(std::countr_zero(halves[0])) / 8;
  if (halves[1] != 0) return 8 + static_cast<size_t>(std::countr_zero(halves[1])) / 8;
  return 16;
}

bool is_plain(unsigned char b) { return b < 0x80 && kAsciiPlain[b]; }

// plain_run_end gives the end of the run of plain ASCII bytes from `p`.
const unsigned char* plain_run_end(const unsigned char* p, const unsigned char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 16) {
      if (const size_t at = lanes_needing_care(p); at < 16) return p + at;
      p += 16;
    }
  }
  while (end - p >= 8) {
    if (const uint64_t flagged = needing_care(load_word(p)); flagged != 0) {
      return p + std::countr_zero(flagged) / 8;
    }
    p += 8;
  }
  while (p < end && is_plain(*p)) ++p;
  return p;
}

void append_ascii_escape(std::string& out, unsigned char b) {
  switch (b) {
    // clang-format off
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    // clang-format on
    default: {
      // Other control bytes and & < >, all below 0x80.
      out.append("\\u00", 4);
      append_hex(out, std::span<const uint8_t>(&b, 1), HexCase::kLower);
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

size_t estimated_size(const PGPkey& key) {
  // Every line of the armored text ends in a line feed that is written as
  // two characters; its lines hold at most 64.
  size_t size =
      kKeyFraming + key.Packet.size() + key.Packet.size() / 64 + 2 + key.Fingerprint.size();
  for (const PGPUid& uid : key.Uids) {
    size += kUidFraming + uid.Token.size() + uid.Email.size() + uid.Name.size() +
            uid.Fingerprint.size();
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

}  // namespace

void append_json_key(std::string& out, const PGPkey& key) {
  reserve_more(out, estimated_size(key));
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
    p = plain_run_end(p, end);
    if (p == end) break;
    const unsigned char b = *p;
    if (b < 0x80) {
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
  size_t size = 2;
  for (const PGPkey& key : *keys) size += estimated_size(key) + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < keys->size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_key(out, (*keys)[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace storage
