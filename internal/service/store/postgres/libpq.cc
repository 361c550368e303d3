/*
 * Gives the program its own definitions of the libpq functions it calls, each forwarding through a
 * table of function pointers. The first call to any of them opens the shared library and looks up
 * every function. The outcome, good or bad, is kept in one static table that the later calls read.
 * A forwarder gets the table from loaded(), which yields null unless the lookup was complete, and
 * then returns a fixed answer that callers can handle as an ordinary libpq failure.
 */
#include "internal/service/store/postgres/libpq.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <string>

namespace storage {
namespace {

// The library's name for the dynamic loader: its interface version, which
// has stayed 5 since PostgreSQL 8.
constexpr const char* kLibpq = "libpq.so.5";

// Each member takes its type from the declaration in libpq-fe.h, so a forwarder that passes the
// wrong arguments does not compile. decltype does not evaluate its operand, so naming ::PQclear
// here needs no symbol from the library. A further function needs a member here, a find line in
// open_libpq and a forwarder below.
struct Libpq {
  std::string failure;  // empty once every function was found
  decltype(&::PQclear) clear = nullptr;
  decltype(&::PQcmdStatus) cmd_status = nullptr;
  decltype(&::PQcmdTuples) cmd_tuples = nullptr;
  decltype(&::PQconnectdb) connectdb = nullptr;
  decltype(&::PQconninfoFree) conninfo_free = nullptr;
  decltype(&::PQconninfoParse) conninfo_parse = nullptr;
  decltype(&::PQerrorMessage) error_message = nullptr;
  decltype(&::PQexec) exec = nullptr;
  decltype(&::PQexecPrepared) exec_prepared = nullptr;
  decltype(&::PQfinish) finish = nullptr;
  decltype(&::PQfreemem) freemem = nullptr;
  decltype(&::PQgetResult) get_result = nullptr;
  decltype(&::PQgetisnull) getisnull = nullptr;
  decltype(&::PQgetlength) getlength = nullptr;
  decltype(&::PQgetvalue) getvalue = nullptr;
  decltype(&::PQntuples) ntuples = nullptr;
  decltype(&::PQprepare) prepare = nullptr;
  decltype(&::PQputCopyData) put_copy_data = nullptr;
  decltype(&::PQputCopyEnd) put_copy_end = nullptr;
  decltype(&::PQreset) reset = nullptr;
  decltype(&::PQresultErrorField) result_error_field = nullptr;
  decltype(&::PQresultErrorMessage) result_error_message = nullptr;
  decltype(&::PQresultStatus) result_status = nullptr;
  decltype(&::PQsetNoticeProcessor) set_notice_processor = nullptr;
  decltype(&::PQstatus) status = nullptr;
  decltype(&::PQtransactionStatus) transaction_status = nullptr;
};

// F is deduced from the slot, so the cast gives exactly the type the member declares. Only the
// first missing name is recorded: were PQprepare and PQreset both absent, failure would read
// "libpq.so.5 has no PQprepare".
template <typename F>
void find(void* library, const char* name, F& slot, std::string& failure) {
  // The search goes through the library's own handle. A search of the whole program could find the
  // forwarder of the same name below, which would then call itself without end.
  slot = reinterpret_cast<F>(dlsym(library, name));
  if (slot == nullptr && failure.empty()) failure = std::string(kLibpq) + " has no " + name;
}

Libpq open_libpq() {
  Libpq l;
  // Never closed: its functions are in use until the process ends.
  void* library = dlopen(kLibpq, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror clears its message as it hands it out, so it is called once and the pointer kept for
    // both the test and the copy.
    const char* why = dlerror();
    l.failure = why != nullptr ? why : std::string("cannot open ") + kLibpq;
    return l;
  }
  // A short name for the member inside l: what find writes through f is already in the table that
  // is returned.
  std::string& f = l.failure;
  find(library, "PQclear", l.clear, f);
  find(library, "PQcmdStatus", l.cmd_status, f);
  find(library, "PQcmdTuples", l.cmd_tuples, f);
  find(library, "PQconnectdb", l.connectdb, f);
  find(library, "PQconninfoFree", l.conninfo_free, f);
  find(library, "PQconninfoParse", l.conninfo_parse, f);
  find(library, "PQerrorMessage", l.error_message, f);
  find(library, "PQexec", l.exec, f);
  find(library, "PQexecPrepared", l.exec_prepared, f);
  find(library, "PQfinish", l.finish, f);
  find(library, "PQfreemem", l.freemem, f);
  find(library, "PQgetResult", l.get_result, f);
  find(library, "PQgetisnull", l.getisnull, f);
  find(library, "PQgetlength", l.getlength, f);
  find(library, "PQgetvalue", l.getvalue, f);
  find(library, "PQntuples", l.ntuples, f);
  find(library, "PQprepare", l.prepare, f);
  find(library, "PQputCopyData", l.put_copy_data, f);
  find(library, "PQputCopyEnd", l.put_copy_end, f);
  find(library, "PQreset", l.reset, f);
  find(library, "PQresultErrorField", l.result_error_field, f);
  find(library, "PQresultErrorMessage", l.result_error_message, f);
  find(library, "PQresultStatus", l.result_status, f);
  find(library, "PQsetNoticeProcessor", l.set_notice_processor, f);
  find(library, "PQstatus", l.status, f);
  find(library, "PQtransactionStatus", l.transaction_status, f);
  // The table may come back with some slots null. failure is then not empty, and loaded() keeps
  // such a table from the forwarders.
  return l;
}

// The static is initialised once, and threads that arrive meanwhile wait for it. A failure is kept
// as well: a library installed later is not noticed until the process starts again.
const Libpq& libpq() {
  static const Libpq l = open_libpq();
  return l;
}

// loaded is libpq once every function was found. A connection or result
// exists only if it was, so the functions that take one need no check of
// their own beyond a null argument, which they hand to libpq when it is
// there and answer for it when it is not.
const Libpq* loaded() {
  const Libpq& l = libpq();
  // One missing function turns all of them off, even those that were found, so a forwarder never
  // has to test its own slot.
  return l.failure.empty() ? &l : nullptr;
}

}  // namespace

// The pointer leads into the static table's string, which nothing changes after the table is made,
// so the caller must not free it.
const char* libpq_load_failure() {
  const Libpq& l = libpq();
  return l.failure.empty() ? nullptr : l.failure.c_str();
}

}  // namespace storage

// The forwarders, in the order of the table. Each answers as libpq itself
// does for a null connection or result where the library cannot be opened.
using storage::loaded;

extern "C" {

void PQclear(PGresult* res) {
  if (const auto* l = loaded()) l->clear(res);
}

char* PQcmdStatus(PGresult* res) {
  const auto* l = loaded();
  return l ? l->cmd_status(res) : nullptr;
}

char* PQcmdTuples(PGresult* res) {
  // The return type is a plain char*, which a string literal does not convert to, hence an array.
  // It is static so that the pointer outlives the call.
  static char kNone[] = "";
  const auto* l = loaded();
  return l ? l->cmd_tuples(res) : kNone;
}

PGconn* PQconnectdb(const char* conninfo) {
  const auto* l = loaded();
  return l ? l->connectdb(conninfo) : nullptr;
}

void PQconninfoFree(PQconninfoOption* options) {
  if (const auto* l = loaded()) l->conninfo_free(options);
}

PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  // Cleared before the table is asked for, so that a caller who prints or frees the message after
  // a null return does not find an uninitialised pointer when the library is absent.
  if (errmsg != nullptr) *errmsg = nullptr;
  const auto* l = loaded();
  return l ? l->conninfo_parse(conninfo, errmsg) : nullptr;
}

char* PQerrorMessage(const PGconn* conn) {
  // Ends in a newline, as libpq's own messages do, so that callers who trim one treat both alike.
  // The actual cause comes from libpq_load_failure.
  static char kNone[] = "libpq is not loaded\n";
  const auto* l = loaded();
  return l ? l->error_message(conn) : kNone;
}

PGresult* PQexec(PGconn* conn, const char* query) {
  const auto* l = loaded();
  return l ? l->exec(conn, query) : nullptr;
}

PGresult* PQexecPrepared(PGconn* conn, const char* name, int n, const char* const* values,
                         const int* lengths, const int* formats, int result_format) {
  const auto* l = loaded();
  return l ? l->exec_prepared(conn, name, n, values, lengths, formats, result_format) : nullptr;
}

void PQfinish(PGconn* conn) {
  if (const auto* l = loaded()) l->finish(conn);
}

void PQfreemem(void* ptr) {
  if (const auto* l = loaded()) l->freemem(ptr);
}

PGresult* PQgetResult(PGconn* conn) {
  const auto* l = loaded();
  return l ? l->get_result(conn) : nullptr;
}

int PQgetisnull(const PGresult* res, int row, int column) {
  const auto* l = loaded();
  // 1 says the field is null, so a caller that asks this first does not go on to read through the
  // null pointer PQgetvalue returns here.
  return l ? l->getisnull(res, row, column) : 1;
}

int PQgetlength(const PGresult* res, int row, int column) {
  const auto* l = loaded();
  return l ? l->getlength(res, row, column) : 0;
}

char* PQgetvalue(const PGresult* res, int row, int column) {
  const auto* l = loaded();
  return l ? l->getvalue(res, row, column) : nullptr;
}

int PQntuples(const PGresult* res) {
  const auto* l = loaded();
  // With no rows, a loop over the result ends before it reads a field.
  return l ? l->ntuples(res) : 0;
}

PGresult* PQprepare(PGconn* conn, const char* name, const char* query, int n, const Oid* types) {
  const auto* l = loaded();
  return l ? l->prepare(conn, name, query, n, types) : nullptr;
}

int PQputCopyData(PGconn* conn, const char* buffer, int n) {
  const auto* l = loaded();
  // -1 is libpq's error answer. 0 would tell the caller that the data could not be queued yet and
  // to try again.
  return l ? l->put_copy_data(conn, buffer, n) : -1;
}

int PQputCopyEnd(PGconn* conn, const char* errormsg) {
  const auto* l = loaded();
  return l ? l->put_copy_end(conn, errormsg) : -1;
}

void PQreset(PGconn* conn) {
  if (const auto* l = loaded()) l->reset(conn);
}

char* PQresultErrorField(const PGresult* res, int field) {
  const auto* l = loaded();
  return l ? l->result_error_field(res, field) : nullptr;
}

char* PQresultErrorMessage(const PGresult* res) {
  static char kNone[] = "";
  const auto* l = loaded();
  return l ? l->result_error_message(res) : kNone;
}

ExecStatusType PQresultStatus(const PGresult* res) {
  const auto* l = loaded();
  // A null result counts as a fatal error, so the null that PQexec returns without the library
  // fails the caller's usual status check.
  return l ? l->result_status(res) : PGRES_FATAL_ERROR;
}

PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
  const auto* l = loaded();
  return l ? l->set_notice_processor(conn, proc, arg) : nullptr;
}

ConnStatusType PQstatus(const PGconn* conn) {
  const auto* l = loaded();
  // PQconnectdb returns null without the library, and this turns that null into a failed
  // connection for the caller who checks the status next.
  return l ? l->status(conn) : CONNECTION_BAD;
}

PGTransactionStatusType PQtransactionStatus(const PGconn* conn) {
  const auto* l = loaded();
  return l ? l->transaction_status(conn) : PQTRANS_UNKNOWN;
}

}  // extern "C"
