/*
 * Gives each test one store URL, made in SetUp, and puts it before the arguments of each keystore
 * run, so that successive runs share a store.
 */
#include "tests/keystore/command/store_command.h"

#include <fstream>

namespace command_test {

void StoreCommandTest::SetUp() {
  TempDirTest::SetUp();
  url_ = GetParam().make_url(dir_, "keys");
}

std::string StoreCommandTest::write(const std::string& name, const std::string& content) {
  const std::string path = (dir_ / name).string();
  // The temporary stream closes as the statement ends, so the file is complete on return.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

test_support::ProcessResult StoreCommandTest::run(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--store", url_};
  all.insert(all.end(), args.begin(), args.end());
  return test_support::run_program(KEYSTORE_PATH, all);
}

}  // namespace command_test
