/*
 * Starts the built keystore as a child whose standard error comes through a pipe, and gathers that
 * text in err_ for the tests to search. Output is taken in by read_err alone, so err_ grows while
 * wait_for, port or wait_exit runs and not in between. wait_exit reaps the child and sets pid_ to
 * -1, after which nothing signals that process ID again; the destructor kills a child that is
 * still there. The free functions run keystore or curl to the end under a deadline.
 */
#include "tests/server/command/serving.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/server/wire.h"

extern char** environ;

namespace serve_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Serving::Serving(const std::vector<std::string>& args) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of spawned programs. The copy that dup2 makes on standard error
  // does not inherit the flag, so the child keeps that one.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<std::string> all = {KEYSTORE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so the pointers are taken once it is complete: adding
  // to it later could move the strings.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // After a failure the content of pid_ is unspecified; -1 makes the destructor, stop and
  // wait_exit leave it alone.
  if (posix_spawn(&pid_, KEYSTORE_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // With this process's write end closed, the pipe reports its end once the child is gone.
  err_fd_ = pipe_fds[0];
  EXPECT_GT(pid_, 0);
}

Serving::~Serving() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Serving::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  // Looks before it reads, and through all the text so far: something that came in during an
  // earlier call is found at once.
  while (err_.find(text) == std::string::npos) {
    if (!read_err(until)) return false;
  }
  return true;
}

unsigned Serving::port() {
  constexpr std::string_view kListening = "listening on 127.0.0.1:";
  if (!wait_for(std::string(kListening))) return 0;
  const Clock::time_point until = Clock::now() + 20s;
  // The search for the newline starts at the prefix, so the end of an earlier line does not count.
  while (err_.find('\n', err_.find(kListening)) == std::string::npos) {
    if (!read_err(until)) return 0;
  }
  return wire_test::port_of(err_);
}

int Serving::stop(int signal, std::chrono::milliseconds timeout) {
  // kill(-1, ...) would signal every process this user may signal.
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return wait_exit(timeout);
}

// Polls for the exit and reads in turns of up to 20 ms, because a child that writes to a full pipe
// would block and never exit. On a timeout pid_ is kept, so the destructor can still kill the
// child.
int Serving::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const Clock::time_point until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // Takes in what the child wrote before it exited, so that err() is complete for the checks
      // after a stop.
      while (read_err(Clock::now() + 1s)) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= until) return -1;
    read_err(Clock::now() + 20ms);
  }
}

bool Serving::read_err(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  // A negative timeout would make poll wait without end. With exactly 0 left, it still looks once
  // without blocking.
  if (left.count() < 0) return false;
  pollfd p{err_fd_, POLLIN, 0};
  // A closed pipe counts as ready too; the read then gives 0, which is reported as the end.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
  if (n <= 0) return false;
  err_.append(chunk, static_cast<size_t>(n));
  return true;
}

const std::vector<command_test::Backend>& backends() {
  static const std::vector<command_test::Backend> all = {{"sqlite", command_test::sqlite_url},
                                                         {"postgres", command_test::postgres_url}};
  return all;
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
std::string backend_name(const ::testing::TestParamInfo<command_test::Backend>& info) {
  return info.param.name;
}

test_support::ProcessResult keystore(const std::string& store,
                                     const std::vector<std::string>& args) {
  test_support::ProcessOptions options;
  options.args = {"--store", store};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.deadline = 60s;
  return test_support::run_program_with(KEYSTORE_PATH, options);
}

constexpr char kCurl[] = "/usr/bin/curl";

bool curl_installed() { return std::filesystem::exists(kCurl); }

test_support::ProcessResult curl(const std::vector<std::string>& args) {
  test_support::ProcessOptions options;
  options.args = {"-sS", "--noproxy", "*"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.deadline = 30s;
  return test_support::run_program_with(kCurl, options);
}

bool verify_address(const std::string& store, const std::string& add_output,
                    const std::string& address) {
  // A user ID's record is {"Verify":false,"Token":"<32 hex>","Email":...}.
  constexpr std::string_view kToken = "\"Token\":\"";
  constexpr size_t kTokenSize = 32;
  // Finds the quote that closes the token and works backwards. With that quote at 100, the token
  // is at 68 to 99 and the 9 characters of kToken at 59 to 67; a position below 41 is refused, as
  // the subtraction would wrap.
  const size_t email = add_output.find("\",\"Email\":\"" + address + "\"");
  if (email == std::string::npos || email < kToken.size() + kTokenSize ||
      add_output.compare(email - kTokenSize - kToken.size(), kToken.size(), kToken) != 0) {
    ADD_FAILURE() << "no token for " << address << " in " << add_output;
    return false;
  }
  const std::string token = add_output.substr(email - kTokenSize, kTokenSize);
  const test_support::ProcessResult verified = keystore(store, {"verify", token});
  if (verified.exit_status != 0 ||
      (verified.out + verified.err).find("verified") == std::string::npos) {
    ADD_FAILURE() << "keystore verify of " << address << ": " << verified.out << verified.err;
    return false;
  }
  return true;
}

}  // namespace serve_test
