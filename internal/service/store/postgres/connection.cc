/*
 * Turns libpq calls into results and errors, and builds the binary forms of array parameters and
 * COPY rows. A statement is prepared and then executed, with each result passing through one check
 * that words its error. COPY bytes gather in a buffer that goes out in chunks; a failed send is
 * remembered, so that the end of the stream aborts the COPY.
 */
#include "internal/service/store/postgres/connection.h"

#include <algorithm>

namespace storage::postgres {
namespace {

// kCopyChunk is how much COPY data is gathered before it is sent.
constexpr size_t kCopyChunk = size_t{1} << 20;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

void drop_notice(void*, const char*) {}

std::string_view first_word(std::string_view sql) {
  // For blank text the search gives npos, which min caps at the size, since remove_prefix must not
  // go past the end.
  const size_t start = std::min(sql.find_first_not_of(" \n"), sql.size());
  sql.remove_prefix(start);
  return sql.substr(0, sql.find_first_of(" \n"));
}

openpgp::Error pg_error(std::string_view what, const std::string& detail) {
  return openpgp::Error::io("postgresql: " + std::string(what) + ": " + trimmed(detail));
}

Params& Params::array(unsigned element, const std::vector<std::string>& elements) {
  std::string& out = owned_.emplace_back();
  // An empty array has no dimensions and stops after these 12 octets; "ab" and "c" take 20 of
  // header, then 6 and 5, 31 in all.
  put_be(out, elements.empty() ? 0 : 1, 4);  // dimensions
  put_be(out, 0, 4);                         // no NULL element
  put_be(out, element, 4);
  if (!elements.empty()) {
    put_be(out, elements.size(), 4);
    put_be(out, 1, 4);  // lower bound
  }
  for (const std::string& e : elements) {
    put_be(out, e.size(), 4);
    out.append(e);
  }
  if (elements.size() > static_cast<size_t>(INT_MAX) / 2) too_long_ = true;
  // The span is taken only now, as appending may move the string's octets.
  return octets(span_of(out));
}

CopyStream::CopyStream(PGconn* conn) : conn_(conn) {
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  buffer_.append(kSignature, sizeof kSignature);  // with its NUL
  put_be(buffer_, 0, 4);                          // flags
  put_be(buffer_, 0, 4);                          // header extension
}

bool CopyStream::flush(bool all) {
  if (failed_ || (!all && buffer_.size() < kCopyChunk)) return !failed_;
  if (!buffer_.empty() &&
      PQputCopyData(conn_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
    failed_ = true;
  }
  buffer_.clear();
  return !failed_;
}

bool CopyStream::finish() {
  put_be(buffer_, 0xFFFF, 2);
  const bool sent = flush(true);
  // A non-null message makes the server fail the COPY, so no partial rows stay.
  return PQputCopyEnd(conn_, sent ? nullptr : "the client could not send its rows") == 1 && sent;
}

openpgp::Status check_result(PGconn* conn, const PgResult& r, ExecStatusType wanted,
                             std::string_view what) {
  if (!r) return pg_error(what, PQerrorMessage(conn));
  if (PQresultStatus(r.get()) == wanted) return openpgp::Status::success();
  // A result that is no error, merely not the wanted status, has no such field.
  const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
  return pg_error(what, primary ? primary : PQresultErrorMessage(r.get()));
}

openpgp::Result<PgResult> run_unnamed(PGconn* conn, const char* sql, const Params& params,
                                      ExecStatusType wanted) {
  if (params.too_long())
    return openpgp::Error::invalid_argument("postgresql: a value beyond 2 GiB");
  // With no types given, the server infers them from the SQL; preparing under the empty name
  // replaces the previous unnamed statement.
  PgResult prepared(PQprepare(conn, "", sql, params.count(), nullptr));
  if (openpgp::Status s = check_result(conn, prepared, PGRES_COMMAND_OK, first_word(sql)); !s) {
    return s.error();
  }
  PgResult r(PQexecPrepared(conn, "", params.count(), params.values(), params.lengths(),
                            params.formats(), 1));
  if (openpgp::Status s = check_result(conn, r, wanted, first_word(sql)); !s) return s.error();
  return r;
}

}  // namespace storage::postgres
