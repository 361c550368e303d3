// The fixture of the keystore command tests that run the built program on
// a fresh store of each backend.
#ifndef TESTS_KEYSTORE_COMMAND_STORE_COMMAND_H_
#define TESTS_KEYSTORE_COMMAND_STORE_COMMAND_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/keystore/command/store_urls.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace command_test {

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

#endif  // TESTS_KEYSTORE_COMMAND_STORE_COMMAND_H_
