// A throwaway gpg home for the tests that run gpg, often as a key server's
// client: a short folder under /tmp (gpg-agent's socket path has a length
// limit), mode 0700, whose dirmngr.conf names the test's key server, has
// dirmngr resolve names itself and bounds its connections. Every gpg run is
// bounded in time, and the agent and dirmngr that gpg starts in the home
// are killed, the folder removed, when the home goes. It runs gpg and gives
// what gpg said; judging that is each test's business.
#ifndef TESTS_SUPPORT_GPG_HOME_H_
#define TESTS_SUPPORT_GPG_HOME_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace test_support {

// gpg_installed tells whether gpg and gpgconf are where Debian puts them.
bool gpg_installed();

class GpgHome {
 public:
  // GpgHome makes the folder; with a `keyserver` (hkp://127.0.0.1:PORT)
  // dirmngr asks that server. The test fails, and path() is empty, when the
  // folder or its files cannot be made.
  explicit GpgHome(const std::string& keyserver = {});
  // ~GpgHome kills the agent and dirmngr of the home, whatever the test did,
  // and removes the folder.
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  const std::string& path() const { return path_; }

  // gpg runs `gpg --homedir HOME --batch --yes ARGS`, `input` on its
  // standard input (else /dev/null); a run past `deadline` is killed and
  // its result says timed_out.
  ProcessResult gpg(const std::vector<std::string>& args,
                    const std::optional<std::string>& input = std::nullopt,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

  // make_key makes a key for `user_id` without a passphrase that never
  // expires, Ed25519 with a Curve25519 encryption subkey, and gives its
  // fingerprint; empty, and the test fails, when gpg makes none.
  std::string make_key(const std::string& user_id) const;

  // exported is the armored public key of `fingerprint`; empty, and the
  // test fails, when gpg exports none.
  std::string exported(const std::string& fingerprint) const;

 private:
  std::string path_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_GPG_HOME_H_
