// A test fixture with a folder of its own, for tests that write files or
// have a program write them. It is a folder and nothing more: what goes in
// it is each test's business.
#ifndef TESTS_SUPPORT_TEMP_DIR_H_
#define TESTS_SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace test_support {

// TempDirTest makes a fresh folder under the system's temporary folder before
// each test and removes it, with what is in it, after.
class TempDirTest : public ::testing::Test {
 protected:
  // TempDirTest names the folder `prefix`, a dot and six random characters.
  explicit TempDirTest(std::string prefix) : prefix_(std::move(prefix)) {}

  // SetUp makes the folder; the test fails if it cannot be made.
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir_;

 private:
  std::string prefix_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_TEMP_DIR_H_
