#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace test_support {

void TempDirTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + ".XXXXXX")).string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

// A program the test started may still be removing its own files (gpg's
// agent takes its sockets away after it was told to stop), so a file that
// vanishes under remove_all is tried again rather than failing the test.
void TempDirTest::TearDown() {
  if (dir_.empty()) return;
  std::error_code error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::filesystem::remove_all(dir_, error);
    if (!error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "cannot remove " << dir_ << ": " << error.message();
}

}  // namespace test_support
