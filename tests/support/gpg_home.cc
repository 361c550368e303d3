/*
 * Gives a test its own gpg home: the constructor makes the folder and its dirmngr.conf, gpg() runs
 * one command in it, and the destructor stops the daemons before removing the folder. make_key and
 * exported both go through gpg() and reduce its output to one string. An empty path_ means that no
 * folder was made. Failures are recorded with ADD_FAILURE, which does not end the test, so callers
 * must cope with an empty result.
 */
#include "tests/support/gpg_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>
#include <thread>

namespace test_support {

namespace {

constexpr char kGpg[] = "/usr/bin/gpg";
constexpr char kGpgconf[] = "/usr/bin/gpgconf";

bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

bool gpg_installed() { return std::filesystem::exists(kGpg) && std::filesystem::exists(kGpgconf); }

GpgHome::GpgHome(const std::string& keyserver) {
  char pattern[] = "/tmp/gpg.XXXXXX";  // mkdtemp makes it 0700
  // mkdtemp replaces the X's in place, so pattern must be a writable array and holds the real path
  // afterwards.
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "cannot make a gpg home under /tmp";
    return;
  }
  path_ = pattern;
  // The system's resolver, not dirmngr's own over the network, and no wait
  // of minutes on a server that does not answer.
  std::string dirmngr = "standard-resolver\nconnect-timeout 10\nconnect-quick-timeout 5\n";
  if (!keyserver.empty()) dirmngr += "keyserver " + keyserver + "\n";
  if (!write_file(std::filesystem::path(path_) / "dirmngr.conf", dirmngr)) {
    ADD_FAILURE() << "cannot write the configuration of " << path_;
  }
}

GpgHome::~GpgHome() {
  if (path_.empty()) return;
  ProcessOptions kill;
  kill.args = {"--homedir", path_, "--kill", "all"};
  kill.deadline = std::chrono::seconds(10);
  (void)run_program_with(kGpgconf, kill);
  // The agent may still be taking its sockets away.
  std::error_code error;
  // At most 50 tries, 20 ms apart, so about one second of waiting. A folder that is already gone
  // counts as removed.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::filesystem::remove_all(path_, error);
    if (!error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProcessResult GpgHome::gpg(const std::vector<std::string>& args,
                           const std::optional<std::string>& input,
                           std::chrono::milliseconds deadline) const {
  ProcessOptions options;
  // These come first because gpg expects its options ahead of the command, which is in args.
  options.args = {"--homedir", path_, "--batch", "--yes"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.input = input;
  options.deadline = deadline;
  return run_program_with(kGpg, options);
}

std::string GpgHome::make_key(const std::string& user_id) const {
  ProcessResult made = gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                            user_id, "future-default", "default", "never"});
  // The "=" asks for an exact match of the whole user ID. The primary key's fpr record precedes
  // those of its subkeys, so the first match below is the primary's fingerprint.
  ProcessResult listed = gpg({"--with-colons", "--list-keys", "=" + user_id});
  std::smatch m;
  if (made.exit_status != 0 ||
      !std::regex_search(listed.out, m, std::regex("\nfpr:+([0-9A-F]{40}):"))) {
    ADD_FAILURE() << "gpg made no key for " << user_id << ": " << made.err << listed.err;
    return {};
  }
  return m[1].str();
}

std::string GpgHome::exported(const std::string& fingerprint) const {
  ProcessResult exported = gpg({"--armor", "--export", fingerprint});
  // Empty output counts as a failure too, whatever the exit status says.
  if (exported.exit_status != 0 || exported.out.empty()) {
    ADD_FAILURE() << "gpg exported no key " << fingerprint << ": " << exported.err;
    return {};
  }
  return exported.out;
}

}  // namespace test_support
