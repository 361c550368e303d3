#include "tests/support/temp_dir.h"

#include <stdlib.h>

namespace test_support {

void TempDirTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + ".XXXXXX")).string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void TempDirTest::TearDown() {
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace test_support
