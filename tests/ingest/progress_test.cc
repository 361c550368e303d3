#include "internal/service/ingest/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace ingest {
namespace {

using std::chrono::duration;

// The progress line: a total and a percentage when the input's size is
// known, "MB read" when not, the time since the start, 1 key singular.
TEST(Progress, LineSaysHowFarOfWhatTotalAndHowLong) {
  struct Case {
    uint64_t keys, done;
    std::optional<uint64_t> total;
    double seconds;
    std::string line;
  } cases[] = {
      {1200, 1500000, 3000000, 3.0, "keystore: 1200 keys, 400 keys/s, 1.5 of 3.0 MB (50%), 0:03"},
      {1, 0, 0, 0.0, "keystore: 1 key, 0 keys/s, 0.0 of 0.0 MB (100%), 0:00"},
      {1200, 1500000, std::nullopt, 75.0, "keystore: 1200 keys, 16 keys/s, 1.5 MB read, 1:15"},
      // A file that grew as it was read: never beyond 100%.
      {10, 4000000, 3000000, 3725.0, "keystore: 10 keys, 0 keys/s, 4.0 of 4.0 MB (100%), 1:02:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress_text("keystore", c.keys, c.done, c.total, duration<double>(c.seconds)),
              c.line);
  }
}

class InputSize : public test_support::TempDirTest {
 protected:
  InputSize() : TempDirTest("progress-test") {}
};

// The size is known only when every input is a regular file.
TEST_F(InputSize, IsKnownForRegularFilesOnly) {
  const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  std::ofstream(a) << "12345";
  std::ofstream(b) << "123";
  EXPECT_EQ(input_size({a, b}), 8u);
  EXPECT_EQ(input_size({a, "/dev/null"}), std::nullopt);
  EXPECT_EQ(input_size({a, (dir_ / "absent").string()}), std::nullopt);
  EXPECT_EQ(input_size({dir_.string()}), std::nullopt);
}

}  // namespace
}  // namespace ingest
