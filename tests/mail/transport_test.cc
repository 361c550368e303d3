// The transports as the operator's mail system meets them: whole files in
// a Maildir's new/, and a command whose failure is never taken for a sent
// message.
#include "internal/service/mail/transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Transport : public test_support::TempDirTest {
 protected:
  Transport() : TempDirTest("mail-transport") {}

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(Transport, AMaildirGetsEachMessageWholeInNew) {
  auto outbox = mail::open_maildir(dir_ / "outbox");
  ASSERT_TRUE(outbox.ok()) << outbox.error().text;
  ASSERT_TRUE((*outbox)->send("To: a@example.org\n\nfirst\n").ok());
  ASSERT_TRUE((*outbox)->send("To: b@example.org\n\nsecond\n").ok());
  std::vector<std::string> texts;
  for (const auto& entry : fs::directory_iterator(dir_ / "outbox" / "new")) {
    texts.push_back(read(entry.path()));
    struct stat st;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"To: a@example.org\n\nfirst\n",
                                             "To: b@example.org\n\nsecond\n"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "outbox" / "tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "outbox" / "cur"));
  // A folder that is there is used as it is.
  EXPECT_TRUE(mail::open_maildir(dir_ / "outbox").ok());
}

TEST_F(Transport, AMaildirThatIsNotAFolderIsRefused) {
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(mail::open_maildir(dir_ / "file").ok());
  fs::create_directories(dir_ / "half");
  std::ofstream(dir_ / "half" / "new") << "x";
  EXPECT_FALSE(mail::open_maildir(dir_ / "half").ok());
  EXPECT_FALSE(mail::open_maildir(dir_ / "missing" / "parent").ok());
}

TEST_F(Transport, ACommandTakesTheMessageOnItsInput) {
  const fs::path out = dir_ / "taken";
  auto command = mail::open_command("cat > '" + out.string() + "'", 5s);
  ASSERT_TRUE(command.ok());
  const std::string message = "To: a@example.org\n\n" + std::string(1 << 20, 'x') + "\n";
  ASSERT_TRUE((*command)->send(message).ok());
  EXPECT_EQ(read(out), message);
}

// Every way a command can fail to take a message is an error that says so,
// and none of them ends the server (a command that exits without reading
// would raise SIGPIPE in it).
TEST_F(Transport, ACommandThatFailsIsNeverASentMessage) {
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string command;
    std::chrono::milliseconds timeout;
    std::string says;
  };
  const Case cases[] = {
      {"exit 3", 5s, "exit status 3"},
      {"cat >/dev/null; exit 75", 5s, "exit status 75"},
      {"true", 5s, "cannot write to the mail command"},
      {"kill -9 $$", 5s, "signal 9"},
      {"sleep 5", 200ms, "did not"},
      {"/nonexistent/sendmail -t -i", 5s, "exit status 127"},
  };
  for (const Case& c : cases) {
    auto command = mail::open_command(c.command, c.timeout);
    ASSERT_TRUE(command.ok());
    const auto start = std::chrono::steady_clock::now();
    openpgp::Status sent = (*command)->send(big);
    ASSERT_FALSE(sent.ok()) << c.command;
    EXPECT_NE(sent.error().text.find(c.says), std::string::npos)
        << c.command << ": " << sent.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.command;
  }
  EXPECT_FALSE(mail::open_command(" ", 5s).ok());
}

}  // namespace
