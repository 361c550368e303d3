// The web flow in a real browser, on both backends: keystore serve with a
// Maildir outbox, and tests/browser/flow.mjs driving headless Chromium
// through it (search, upload a key file, ask for the message, follow its
// link, publish, find; then unpublish through the management link). The
// store is then asked, apart from the browser, whether it holds what the
// pages said. Screenshots of every step go to BROWSER_SHOTS_DIR/<backend>/
// and are named in the test's output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/server/command/serving.h"
#include "tests/support/gpg_home.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using command_test::Backend;
using serve_test::Serving;

const char kChromium[] = "/usr/bin/chromium";

class Browser : public test_support::TempDirTest, public ::testing::WithParamInterface<Backend> {
 protected:
  Browser() : TempDirTest("browser") {}

  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }
};

TEST_P(Browser, PublishesAnAddressThroughThePagesAndUnpublishesIt) {
  if (!fs::exists(kChromium) || !fs::exists(BROWSER_DRIVER_DIR "/node_modules/playwright-core")) {
    GTEST_SKIP() << "Chromium or the browser driver is not installed (./setup.sh installs both)";
  }
  if (!test_support::gpg_installed()) GTEST_SKIP() << "gpg is not installed";
  const std::string address = "tester@example.org", hostile_address = "hostile@example.org";
  test_support::GpgHome home;
  const std::string fingerprint = home.make_key("Browser Tester <" + address + ">");
  const std::string hostile = home.make_key("Mallory\" onmouseover=\"alert(1)\" <" +
                                            hostile_address + "> <script>alert(2)</script>");
  ASSERT_FALSE(fingerprint.empty() || hostile.empty());
  const std::string key_file = write("tester.asc", home.exported(fingerprint));
  const std::string hostile_file = write("hostile.asc", home.exported(hostile));

  const std::string store = GetParam().make_url(dir_, "keys");
  const fs::path outbox = dir_ / "outbox";
  Serving serving({"--store", store, "serve", "--listen", "127.0.0.1:0", "--threads", "2",
                   "--outbox", outbox.string(), "--mail-from", "Key server <keys@example.org>",
                   // The removal's message follows the verification's to the
                   // same address within seconds.
                   "--mail-interval", "1"});
  const unsigned port = serving.port();
  ASSERT_NE(port, 0u) << serving.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const fs::path shots = fs::path(BROWSER_SHOTS_DIR) / GetParam().name;
  fs::remove_all(shots);

  test_support::ProcessOptions options;
  options.args = {"BASE_URL=" + base,
                  "OUTBOX=" + outbox.string(),
                  "SHOTS=" + shots.string(),
                  "ADDRESS=" + address,
                  "KEY_FILE=" + key_file,
                  "HOSTILE_ADDRESS=" + hostile_address,
                  "HOSTILE_KEY_FILE=" + hostile_file,
                  std::string("CHROMIUM=") + kChromium,
                  "node",
                  BROWSER_DRIVER_DIR "/flow.mjs"};
  options.deadline = std::chrono::seconds(120);
  const test_support::ProcessResult flow = test_support::run_program_with("/usr/bin/env", options);
  std::cout << flow.out;
  ASSERT_EQ(flow.exit_status, 0) << flow.out << flow.err << serving.err();
  EXPECT_NE(flow.out.find("every step held"), std::string::npos);
  size_t screenshots = 0;
  for (const auto& entry : fs::directory_iterator(shots))
    screenshots += entry.path().extension() == ".png";
  EXPECT_GE(screenshots, 10u);

  // What the pages said, as the store holds it: the key stored, its
  // address unpublished again by its owner, and no token in the log.
  const test_support::ProcessResult got = serve_test::keystore(store, {"get", fingerprint});
  EXPECT_EQ(got.exit_status, 0) << got.err;
  const test_support::ProcessResult found = serve_test::keystore(store, {"find", address});
  EXPECT_NE(found.exit_status, 0) << found.out;
  for (const auto& entry : fs::directory_iterator(outbox / "new")) {
    std::ifstream in(entry.path());
    const std::string message((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    const size_t link = message.find("/verify/") != std::string::npos ? message.find("/verify/")
                                                                      : message.find("/manage/");
    ASSERT_NE(link, std::string::npos) << message;
    const std::string token = message.substr(link + 8, 16);
    EXPECT_EQ(serving.err().find(token), std::string::npos) << "a token reached the log";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Browser, ::testing::ValuesIn(serve_test::backends()),
                         serve_test::backend_name);

}  // namespace
