// The stores the command tests run keystore on, one kind for each backend:
// a fresh, empty store for each URL made, in the test's folder (SQLite) or
// as a new database on the server that CTest starts (PostgreSQL).
#ifndef TESTS_KEYSTORE_COMMAND_STORE_URLS_H_
#define TESTS_KEYSTORE_COMMAND_STORE_URLS_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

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

// StoreCommandTest runs the built keystore (KEYSTORE_PATH) on a fresh store
// of its parameter's backend, `url_`, with a folder of its own for files.
class StoreCommandTest : public test_support::TempDirTest,
                         public ::testing::WithParamInterface<Backend> {
 protected:
  explicit StoreCommandTest(std::string prefix) : TempDirTest(std::move(prefix)) {}

  void SetUp() override;

  // write writes `content` to the file `name` in the folder, and gives its path.
  std::string write(const std::string& name, const std::string& content);

  // run runs keystore on the store with `args`.
  test_support::ProcessResult run(const std::vector<std::string>& args);

  std::string url_;
};

}  // namespace command_test

#endif  // TESTS_KEYSTORE_COMMAND_STORE_URLS_H_
