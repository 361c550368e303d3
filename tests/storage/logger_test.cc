#include "internal/service/storage/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace storage {
namespace {

// kStampShape is the shape of the time stamp; a 9 stands for any digit.
constexpr std::string_view kStampShape = "9999/99/99 99:99:99 ";

bool has_stamp(std::string_view line) {
  // Keeps the loop's index in range; a true result also means the 20 characters of the stamp can
  // be cut off.
  if (line.size() < kStampShape.size()) return false;
  for (size_t i = 0; i < kStampShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStampShape[i] == '9' ? !digit : line[i] != kStampShape[i]) return false;
  }
  return true;
}

TEST(LoggerTest, LineIsTimestampedAndEndsInOneLineFeed) {
  struct Case {
    std::string message;
    std::string tail;  // what follows the time stamp
  };
  const Case cases[] = {
      {"Error serializing public key: bad", "Error serializing public key: bad\n"},
      {"already ended\n", "already ended\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string line = log_line(c.message);
    ASSERT_TRUE(has_stamp(line)) << line;
    EXPECT_EQ(line.substr(kStampShape.size()), c.tail);
  }
}

TEST(LoggerTest, FieldsAreZeroPaddedLocalTime) {
  // A fixed zone makes the stamp checkable against the clock.
  setenv("TZ", "UTC", 1);
  // localtime_r may go on using the old zone until tzset reads TZ again, so both changes of TZ are
  // followed by it.
  tzset();
  // The second may change while the line is made, so a match with either clock reading will do.
  const std::time_t before = std::time(nullptr);
  const std::string line = log_line("m");
  const std::time_t after = std::time(nullptr);
  unsetenv("TZ");
  tzset();
  char expected_before[32];
  char expected_after[32];
  std::tm tm{};
  std::strftime(expected_before, sizeof expected_before, "%Y/%m/%d %H:%M:%S m\n",
                gmtime_r(&before, &tm));
  std::strftime(expected_after, sizeof expected_after, "%Y/%m/%d %H:%M:%S m\n",
                gmtime_r(&after, &tm));
  EXPECT_TRUE(line == expected_before || line == expected_after) << line;
}

TEST(LoggerTest, FatalWritesTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(log_fatal("Error encoding public key armor: broken"), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
              "Error encoding public key armor: broken\n$");
}

}  // namespace
}  // namespace storage

namespace storage {
namespace {

// A report as a JSON line: the time in UTC to the millisecond, the level,
// the program a report begins with (when it begins with one), and the rest
// escaped; plain, the line as it is with one line feed.
TEST(LoggerTest, ReportsAsJsonLinesOrAsTheyAre) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  struct Case {
    std::string line;
    LogLevel level;
    std::string json;
  } cases[] = {
      {"keystore: no key 00", LogLevel::kWarning,
       R"({"time":"2023-11-14T22:13:20.123Z","level":"warning","program":"keystore","message":"no key 00"})"},
      {"keyconv: a \"b\"\\c\n", LogLevel::kError,
       R"({"time":"2023-11-14T22:13:20.123Z","level":"error","program":"keyconv","message":"a \"b\"\\c"})"},
      {"Error serializing public key: x", LogLevel::kInfo,
       R"({"time":"2023-11-14T22:13:20.123Z","level":"info","message":"Error serializing public key: x"})"},
      {"keystore: two\nlines\x01", LogLevel::kInfo,
       R"({"time":"2023-11-14T22:13:20.123Z","level":"info","program":"keystore","message":"two\nlines\u0001"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(report_text(c.line, c.level, LogFormat::kJson, at), c.json + "\n");
    std::string plain = c.line;
    if (!plain.ends_with('\n')) plain.push_back('\n');
    EXPECT_EQ(report_text(c.line, c.level, LogFormat::kPlain, at), plain);
  }
  EXPECT_EQ(parse_log_format("json"), LogFormat::kJson);
  EXPECT_EQ(parse_log_format("plain"), LogFormat::kPlain);
  EXPECT_EQ(parse_log_format("JSON"), std::nullopt);
}

}  // namespace
}  // namespace storage
