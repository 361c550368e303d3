// keystore serve as the built program, for the tests that drive it from
// outside: the process started with its standard error read as it comes,
// the port it took, and its end; and what those tests run beside it (the
// keystore command on the same store, curl) with every run bounded in time.
// It starts and stops processes and nothing more: what the tests send them
// and make of their answers is their business.
#ifndef TESTS_SERVER_COMMAND_SERVING_H_
#define TESTS_SERVER_COMMAND_SERVING_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/keystore/command/store_urls.h"
#include "tests/support/process.h"

namespace serve_test {

// Serving is keystore serve running, its standard error read as it comes;
// killed at the end of the test if it is still running.
class Serving {
 public:
  // Serving starts KEYSTORE_PATH with `args`; the test fails when it cannot
  // be started.
  explicit Serving(const std::vector<std::string>& args);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // wait_for reads standard error until it holds `text`; false at the
  // deadline or its end.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // port waits for the "listening on 127.0.0.1:PORT" line and gives PORT;
  // 0 when it does not come within 20 s.
  unsigned port();

  // stop sends `signal` and gives the exit status, -1 if it did not exit
  // normally within `timeout`.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  int wait_exit(std::chrono::milliseconds timeout);

  const std::string& err() const { return err_; }

 private:
  // read_err reads what standard error holds by `until`; false at its end
  // or at the deadline.
  bool read_err(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

// backends are the backends the server's command tests run on, and
// backend_name names a test by its backend.
const std::vector<command_test::Backend>& backends();
std::string backend_name(const ::testing::TestParamInfo<command_test::Backend>& info);

// keystore runs the built keystore on `store` with `args`, killed past a
// minute.
test_support::ProcessResult keystore(const std::string& store,
                                     const std::vector<std::string>& args);

// curl_installed tells whether curl is where Debian puts it.
bool curl_installed();

// curl runs curl with `args` after `-sS --noproxy *` (no proxy of the
// environment between it and loopback), killed past 30 s.
test_support::ProcessResult curl(const std::vector<std::string>& args);

// verify_address verifies, with `keystore verify`, the user ID with
// `address` of `add_output` (what `keystore add` printed: the one place a
// token is shown); false, and the test fails, when there is no such user ID
// or the store refuses the token.
bool verify_address(const std::string& store, const std::string& add_output,
                    const std::string& address);

}  // namespace serve_test

#endif  // TESTS_SERVER_COMMAND_SERVING_H_
