// keyconv -o on every kind of path: a regular file is replaced whole and
// keeps its mode, a new one is made 0600, a link's target is replaced and
// the link stays, a FIFO and a character device are written through and stay
// what they are, and "-" is standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kKeyconv = KEYCONV_PATH;
const std::string kKey = std::string(TEST_DATA_DIR) + "/builtin/key.asc";
const std::string kFingerprint = "\"Fingerprint\":\"";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class KeyconvOutput : public test_support::TempDirTest {
 protected:
  KeyconvOutput() : TempDirTest("keyconv-output") {}

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // convert runs keyconv on the built-in key into `out` under umask 022,
  // which a new file must not follow: it holds tokens.
  static test_support::ProcessResult convert(const std::string& out) {
    return test_support::run_program(
        "/bin/sh", {"-c", "umask 022; exec \"$0\" -o \"$1\" \"$2\"", kKeyconv, out, kKey});
  }

  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
};

TEST_F(KeyconvOutput, AFileIsReplacedWholeKeepingItsModeAndANewOneIs0600) {
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file there before
  };
  for (const Case& c : {Case{"new", -1}, Case{"private", 0600}, Case{"group", 0640}}) {
    SCOPED_TRACE(c.name);
    const std::string out = path(c.name);
    if (c.existing_mode >= 0) {
      std::ofstream(out) << "old text\n";
      ASSERT_EQ(::chmod(out.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    const auto result = convert(out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(read_file(out).find(kFingerprint), std::string::npos);
    const mode_t mode = mode_of(out);
    EXPECT_TRUE(S_ISREG(mode));
    EXPECT_EQ(mode & 07777, c.existing_mode >= 0 ? static_cast<mode_t>(c.existing_mode) : 0600);
  }
  // No temporary file is left beside them.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 3u);
}

TEST_F(KeyconvOutput, ALinkIsFollowedAndItsTargetReplaced) {
  std::filesystem::create_directory(dir_ / "real");
  const std::string target = path("real/keys.json");
  std::ofstream(target) << "old text\n";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("real/keys.json", path("link").c_str()), 0);
  // A link whose target is not there yet makes the target.
  ASSERT_EQ(::symlink("real/new.json", path("dangling").c_str()), 0);

  auto result = convert(path("link"));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(S_ISLNK(mode_of(path("link"))));
  EXPECT_EQ(mode_of(target) & 07777, 0640u);
  EXPECT_NE(read_file(target).find(kFingerprint), std::string::npos);

  result = convert(path("dangling"));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(S_ISLNK(mode_of(path("dangling"))));
  EXPECT_EQ(mode_of(path("real/new.json")), S_IFREG | 0600);
  // The temporaries were made beside the targets, and none is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "real"), {}), 2);
}

TEST_F(KeyconvOutput, AFifoIsWrittenThroughAndStaysAFifo) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::future<std::string> read = std::async(std::launch::async, [&] { return read_file(fifo); });
  const auto result = convert(fifo);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(read.get().find(kFingerprint), std::string::npos);
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(KeyconvOutput, ACharacterDeviceIsWrittenThroughAndStaysADevice) {
  // As root, a null device of the test's own; otherwise the machine's, which
  // a process that is not root could not replace anyway, so the test then
  // shows only that it is written through without complaint.
  std::string device = "/dev/null";
  if (::geteuid() == 0) {
    device = path("null");
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(device.c_str(), &before), 0);
  const auto result = convert(device);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  struct stat after {};
  ASSERT_EQ(::stat(device.c_str(), &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(KeyconvOutput, DashIsStandardOutputAndADirectoryIsRefused) {
  auto result = test_support::run_program(
      "/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" -o - \"$2\"", kKeyconv, dir_.string(), kKey});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find(kFingerprint), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "-"));

  std::filesystem::create_directory(dir_ / "directory");
  result = convert(path("directory"));
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("directory: Is a directory"), std::string::npos) << result.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "directory"));
}

}  // namespace
