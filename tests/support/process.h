// Running a program as a test would by hand: its output, its errors, its
// exit status; and running it where a shell cannot easily put it, on an
// output that fails, under resource limits, with signals ignored or sent.
//
// Every run is bounded in time: a child still running at the deadline is
// killed and the result says so. Nothing here throws; a run that could not be
// set up shows in ProcessResult::start_error.
#ifndef TEST_SUPPORT_PROCESS_H_
#define TEST_SUPPORT_PROCESS_H_

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  int exit_status = -1;    // -1 when the program did not exit normally
  int signal = 0;          // the signal that ended it; 0 when it exited
  bool timed_out = false;  // the child or its output had not ended by the
                           // deadline; a child still running is killed
  int start_error = 0;     // errno of a limit that could not be set or an exec
                           // that failed; the child then exits with 127
  std::string out;         // what reached standard output, where it can be read
  std::string err;
};

// Where the child's standard output goes.
enum class Output {
  // A pipe read to its end into ProcessResult::out.
  kPipe,
  // /dev/full: every write fails with ENOSPC.
  kDevFull,
  // Descriptor 1 closed: a write fails with EBADF, or goes to whatever file
  // the program itself opened first.
  kClosed,
  // A pipe whose read end is closed before the child starts: a write raises
  // SIGPIPE, or fails with EPIPE where the child ignores SIGPIPE.
  kBrokenPipe,
  // A non-blocking pipe of one page, already full when the child starts and
  // read only after ProcessOptions::read_delay: the first writes fail with
  // EAGAIN. ProcessResult::out holds what the child wrote, not the filling.
  kFullNonBlockingPipe,
  // The file ProcessOptions::out_path, created or truncated; its content
  // after the run is ProcessResult::out.
  kFile,
};

// A resource limit set in the child before it execs: its soft limit becomes
// `value`, its hard limit stays as it was.
struct Limit {
  int resource;  // RLIMIT_AS, RLIMIT_FSIZE, ...
  rlim_t value;  // octets for both of those
};

struct ProcessOptions {
  std::vector<std::string> args;  // after the program's own name

  // Standard input: this text through a pipe, closed once written; /dev/null
  // when absent. `close_stdin` closes descriptor 0 instead.
  std::optional<std::string> input;
  bool close_stdin = false;

  Output output = Output::kPipe;
  std::string out_path;                       // for Output::kFile
  std::chrono::milliseconds read_delay{300};  // for Output::kFullNonBlockingPipe

  std::vector<Limit> limits;
  // Signals the child starts with ignored; every other signal starts at its
  // default action and none is blocked, whatever the test process does.
  std::vector<int> ignored_signals;

  // `send_signal`, when not 0, is sent to the child once `signal_after` has
  // passed since the start and at least `signal_after_output` octets of
  // standard output and error together have arrived; once only.
  int send_signal = 0;
  std::chrono::milliseconds signal_after{0};
  size_t signal_after_output = 0;

  // A child still running this long after the start is killed with SIGKILL.
  std::chrono::milliseconds deadline{std::chrono::seconds(60)};
};

// address_space_limits_work is false where a sanitizer's run-time reserves
// its shadow memory up front (AddressSanitizer's, ThreadSanitizer's): no
// RLIMIT_AS below terabytes lets a program of such a build start.
constexpr bool address_space_limits_work() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

// run_program_with runs `path` as `options` say and collects what it wrote.
ProcessResult run_program_with(const std::string& path, const ProcessOptions& options);

// run_program runs `path` with `args`, standard input closed (or from
// /dev/null), and collects both output streams.
ProcessResult run_program(const std::string& path, const std::vector<std::string>& args = {},
                          bool close_stdin = false);

}  // namespace test_support

#endif  // TEST_SUPPORT_PROCESS_H_
