/*
 * Makes the store URLs: for SQLite by naming a file in the test's folder, for PostgreSQL by
 * creating a database on the admin server first.
 */
#include "tests/keystore/command/store_urls.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace command_test {

std::ostream& operator<<(std::ostream& out, const Backend& backend) { return out << backend.name; }

std::string sqlite_url(const std::filesystem::path& dir, const std::string& store) {
  return "sqlite:" + (dir / (store + ".db")).string();
}

std::string postgres_url(const std::filesystem::path&, const std::string&) {
  static int next = 0;
  const char* admin = std::getenv("KEYSTORE_TEST_POSTGRES");
  if (!admin || !*admin) {
    ADD_FAILURE() << "KEYSTORE_TEST_POSTGRES is not set: run these tests through ctest, whose "
                     "fixture starts the test server";
    return "postgresql://unset";
  }
  // The process ID keeps parallel test processes apart, the counter the calls within one:
  // keystore_store_4711_0, then keystore_store_4711_1.
  const std::string name =
      "keystore_store_" + std::to_string(getpid()) + "_" + std::to_string(next++);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(admin), PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> made(
      PQexec(conn.get(), ("CREATE DATABASE " + name).c_str()), PQclear);
  // A failed connection is reported here too, since PQexec then gives no successful result and the
  // connection holds the message.
  EXPECT_EQ(PQresultStatus(made.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
  // A dbname among the parameters names the database in place of the path's.
  const std::string url = admin;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "dbname=" + name;
}

}  // namespace command_test
