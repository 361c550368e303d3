// The libpq handles the PostgreSQL backend runs on: a connection and its
// results, each owned and finished or cleared when it goes, and the binary
// forms that travel on them: Params, the parameters of one statement; Row,
// the columns of one result row; CopyStream, the rows of a binary COPY.
// Nothing here knows the store's tables (schema.h) or its rules
// (backend.cc).
#ifndef STORE_POSTGRES_CONNECTION_H_
#define STORE_POSTGRES_CONNECTION_H_

#include <libpq-fe.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"

namespace storage::postgres {

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using PgResult = std::unique_ptr<PGresult, ResultClearer>;

// Type oids, for the elements of an array parameter.
inline constexpr unsigned kByteaOid = 17;
inline constexpr unsigned kInt8Oid = 20;

// drop_notice is a notice processor that drops the server's notices (of a
// CREATE that found nothing to do, say): they are not the caller's
// business, and its errors come back as results.
void drop_notice(void*, const char*);

// first_word names a statement of ours in an error: "CREATE", "COPY", ...
std::string_view first_word(std::string_view sql);

// pg_error is the error of `what` that failed with libpq's or the server's
// message `detail`.
openpgp::Error pg_error(std::string_view what, const std::string& detail);

// Big-endian integers, as the binary forms of PostgreSQL's types are.
inline void put_be(std::string& out, uint64_t value, int octets) {
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

inline uint64_t get_be(const char* data, int octets) {
  uint64_t value = 0;
  for (int i = 0; i < octets; ++i) value = value << 8 | static_cast<uint8_t>(data[i]);
  return value;
}

inline openpgp::ByteSpan span_of(std::string_view text) { return openpgp::as_bytes(text); }

// binary_octets gives the binary form of a bytea: its octets.
inline std::string binary_octets(openpgp::ByteSpan value) {
  return std::string(openpgp::as_chars(value));
}

// Params are the bound parameters of one statement, each in binary form.
// Octets are pointed to, not copied: they must outlive the statement's run.
class Params {
 public:
  Params& octets(openpgp::ByteSpan value) {
    if (value.size() > static_cast<size_t>(INT_MAX)) {
      too_long_ = true;
      value = {};
    }
    // A null pointer would be SQL NULL: an empty value points at "".
    values_.push_back(value.empty() ? "" : reinterpret_cast<const char*>(value.data()));
    lengths_.push_back(static_cast<int>(value.size()));
    return *this;
  }
  Params& text(std::string_view value) { return octets(span_of(value)); }
  Params& int8(int64_t value) { return owned(static_cast<uint64_t>(value), 8); }
  Params& int4(int32_t value) { return owned(static_cast<uint32_t>(value), 4); }
  Params& boolean(bool value) { return owned(value ? 1 : 0, 1); }

  // array gives a one-dimensional array of `element` (a type oid) whose
  // elements are already in binary form.
  Params& array(unsigned element, const std::vector<std::string>& elements);

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const {
    formats_.assign(values_.size(), 1);
    return formats_.data();
  }
  // too_long tells whether a value was beyond what libpq takes (2 GiB): it
  // was bound empty, and the statement must not run.
  bool too_long() const { return too_long_; }

 private:
  Params& owned(uint64_t value, int octets_count) {
    std::string& out = owned_.emplace_back();
    put_be(out, value, octets_count);
    return octets(span_of(out));
  }

  std::deque<std::string> owned_;  // a deque keeps its elements in place
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  mutable std::vector<int> formats_;
  bool too_long_ = false;
};

// check_result is success when `r`, a result on `conn`, has the status
// `wanted`; else the error of `what`, with the server's primary message
// (libpq's own when there is no result).
openpgp::Status check_result(PGconn* conn, const PgResult& r, ExecStatusType wanted,
                             std::string_view what);

// run_unnamed runs `sql`, SQL text of this program's own, with `params` in
// binary form, as the connection's unnamed statement, its results in
// binary: for what is not among a session's prepared statements.
openpgp::Result<PgResult> run_unnamed(PGconn* conn, const char* sql, const Params& params,
                                      ExecStatusType wanted);

// Row reads the binary columns of one result row, checking each against the
// form this program writes, so that a damaged row is an error, not a key:
// each read is false for a NULL or a value of another size.
class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}

  bool octets(int column, std::string& out) const {
    if (PQgetisnull(result_, row_, column)) return false;
    out.assign(PQgetvalue(result_, row_, column),
               static_cast<size_t>(PQgetlength(result_, row_, column)));
    return true;
  }
  bool octets(int column, openpgp::Bytes& out) const {
    if (PQgetisnull(result_, row_, column)) return false;
    const char* data = PQgetvalue(result_, row_, column);
    out.assign(data, data + PQgetlength(result_, row_, column));
    return true;
  }
  template <size_t N>
  bool fixed(int column, std::array<uint8_t, N>& out) const {
    if (PQgetisnull(result_, row_, column) || PQgetlength(result_, row_, column) != N) {
      return false;
    }
    std::memcpy(out.data(), PQgetvalue(result_, row_, column), N);
    return true;
  }
  bool int8(int column, int64_t& out) const {
    if (PQgetisnull(result_, row_, column) || PQgetlength(result_, row_, column) != 8) {
      return false;
    }
    out = static_cast<int64_t>(get_be(PQgetvalue(result_, row_, column), 8));
    return true;
  }
  bool int4(int column, int32_t& out) const {
    if (PQgetisnull(result_, row_, column) || PQgetlength(result_, row_, column) != 4) {
      return false;
    }
    out = static_cast<int32_t>(get_be(PQgetvalue(result_, row_, column), 4));
    return true;
  }
  bool boolean(int column, bool& out) const {
    if (PQgetisnull(result_, row_, column) || PQgetlength(result_, row_, column) != 1) {
      return false;
    }
    out = PQgetvalue(result_, row_, column)[0] != 0;
    return true;
  }

 private:
  const PGresult* result_;
  int row_;
};

// CopyStream sends the rows of a binary COPY, a chunk at a time.
class CopyStream {
 public:
  explicit CopyStream(PGconn* conn);

  void tuple(int fields) { put_be(buffer_, static_cast<uint64_t>(fields), 2); }
  void octets(openpgp::ByteSpan value) {
    put_be(buffer_, value.size(), 4);
    buffer_.append(openpgp::as_chars(value));
  }
  void text(std::string_view value) { octets(span_of(value)); }
  void int8(int64_t value) {
    put_be(buffer_, 8, 4);
    put_be(buffer_, static_cast<uint64_t>(value), 8);
  }
  void int4(int32_t value) {
    put_be(buffer_, 4, 4);
    put_be(buffer_, static_cast<uint32_t>(value), 4);
  }
  void boolean(bool value) {
    put_be(buffer_, 1, 4);
    buffer_.push_back(value ? 1 : 0);
  }

  // flush sends what is gathered once there is enough of it, or all of it;
  // false once a send failed.
  bool flush(bool all = false);

  // finish ends the COPY: with its trailer, or, after a failure to send,
  // by telling the server to give it up. False when the rows did not all go.
  bool finish();

 private:
  PGconn* conn_;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace storage::postgres

#endif  // STORE_POSTGRES_CONNECTION_H_
