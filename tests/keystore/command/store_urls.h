// The stores the command tests run keystore on, one kind for each backend:
// a fresh, empty store for each URL made, in the test's folder (SQLite) or
// as a new database on the server that CTest starts (PostgreSQL).
#ifndef TESTS_KEYSTORE_COMMAND_STORE_URLS_H_
#define TESTS_KEYSTORE_COMMAND_STORE_URLS_H_

#include <filesystem>
#include <ostream>
#include <string>

namespace command_test {

// Backend names a backend and makes URLs of fresh stores on it.
struct Backend {
  std::string name;
  std::string (*make_url)(const std::filesystem::path& dir, const std::string& store);
};
std::ostream& operator<<(std::ostream& out, const Backend& backend);

// sqlite_url names the file `store`.db in `dir`.
std::string sqlite_url(const std::filesystem::path& dir, const std::string& store);

// postgres_url makes a new database on the server whose admin database
// KEYSTORE_TEST_POSTGRES names (the CTest fixture sets it); the test fails
// when it is not set or the database cannot be made.
std::string postgres_url(const std::filesystem::path& dir, const std::string& store);

}  // namespace command_test

#endif  // TESTS_KEYSTORE_COMMAND_STORE_URLS_H_
