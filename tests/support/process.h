// Running a program as a test would by hand: its output, its errors, its
// exit status.
#ifndef TEST_SUPPORT_PROCESS_H_
#define TEST_SUPPORT_PROCESS_H_

#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// run_program runs `path` with `args`, standard input closed (or from
// /dev/null), and collects both output streams.
ProcessResult run_program(const std::string& path, const std::vector<std::string>& args = {},
                          bool close_stdin = false);

}  // namespace test_support

#endif  // TEST_SUPPORT_PROCESS_H_
