// ByteReader and ByteWriter: the one way this layer reads and builds binary
// data.
//
// ByteReader is a non-owning cursor over bytes. Every read goes through one
// bounds check; a read that cannot be satisfied returns false and leaves the
// cursor where it was, so a copy of a reader is a cheap save point. Fields with
// a length prefix become child readers, and the caller checks that a child was
// used up. ByteWriter is its mirror: it appends to a growing buffer, so bodies
// are built first and framed afterwards (OpenPGP lengths vary in width).
#ifndef OPENPGP_BYTES_H_
#define OPENPGP_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace openpgp {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// as_bytes views the octets of a text; as_chars views octets as a text.
// Neither copies.
inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteSpan data) : data_(data) {}

  size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // rest returns the unread bytes without consuming them.
  ByteSpan rest() const { return data_; }

  // take consumes n bytes into *out; false (cursor unchanged) if fewer remain.
  [[nodiscard]] bool take(size_t n, ByteSpan* out) {
    if (data_.size() < n) return false;
    *out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // skip consumes n bytes; false (cursor unchanged) if fewer remain.
  [[nodiscard]] bool skip(size_t n) {
    ByteSpan ignored;
    return take(n, &ignored);
  }
  // child consumes n bytes and yields a reader over them.
  [[nodiscard]] bool child(size_t n, ByteReader* out) {
    ByteSpan s;
    if (!take(n, &s)) return false;
    *out = ByteReader(s);
    return true;
  }
  [[nodiscard]] bool u8(uint8_t* out) {
    ByteSpan s;
    if (!take(1, &s)) return false;
    *out = s[0];
    return true;
  }
  // u16 and u32 read big-endian numbers, as every OpenPGP number is.
  [[nodiscard]] bool u16(uint16_t* out) {
    ByteSpan s;
    if (!take(2, &s)) return false;
    *out = static_cast<uint16_t>(s[0] << 8 | s[1]);
    return true;
  }
  [[nodiscard]] bool u32(uint32_t* out) {
    ByteSpan s;
    if (!take(4, &s)) return false;
    *out = uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
    return true;
  }
  // peek_u8 reads the next byte without consuming it.
  [[nodiscard]] bool peek_u8(uint8_t* out) const {
    if (data_.empty()) return false;
    *out = data_[0];
    return true;
  }

 private:
  ByteSpan data_;
};

class ByteWriter {
 public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void bytes(ByteSpan b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  size_t size() const { return buf_.size(); }
  size_t capacity() const { return buf_.capacity(); }
  const Bytes& data() const { return buf_; }
  Bytes take() { return std::move(buf_); }
  // clear empties the writer and keeps its memory for what is written next.
  void clear() { buf_.clear(); }
  // reserve makes room for `size` octets in all.
  void reserve(size_t size) { buf_.reserve(size); }

 private:
  Bytes buf_;
};

}  // namespace openpgp

#endif  // OPENPGP_BYTES_H_
