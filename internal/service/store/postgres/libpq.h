// libpq, loaded when the program first talks to PostgreSQL.
//
// libpq brings two dozen shared libraries with it (Kerberos, LDAP, GnuTLS
// and theirs), whose loading would slow every start of keystore, a `get`
// on a store in SQLite as well, for nothing. So the store does not name
// libpq among the libraries the dynamic loader maps at start-up. libpq.cc
// defines each libpq function the project calls, under its own name, and
// forwards it to the library, which it opens on the first call. The rest
// of the code calls libpq as it would otherwise, through <libpq-fe.h>.
#ifndef STORE_POSTGRES_LIBPQ_H_
#define STORE_POSTGRES_LIBPQ_H_

namespace storage {

// libpq_load_failure opens libpq if it is not open yet: nullptr once it is,
// otherwise why it cannot be (the text stays valid for the process). While
// it cannot, the forwarded functions answer as libpq does for a null
// connection or result, and PQconnectdb and PQconninfoParse return null.
const char* libpq_load_failure();

}  // namespace storage

#endif  // STORE_POSTGRES_LIBPQ_H_
