// measure: runs a command and prints its wall time, its peak resident set and
// how it ended, so that a script can tell how time and memory grow with an
// input without a tool the machine may lack.
//
//   measure COMMAND [ARG...]      (standard input and output pass through)
//
// prints to standard error one tab-separated line:
//
//   seconds  peak_rss_kib  status  user_seconds  system_seconds
//
// where status is the exit status, or "signal N".
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: measure COMMAND [ARG...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("measure: fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    std::perror("measure: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) {
    std::perror("measure: wait");
    return 2;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char ended[32];
  if (WIFSIGNALED(status)) {
    std::snprintf(ended, sizeof ended, "signal %d", WTERMSIG(status));
  } else {
    std::snprintf(ended, sizeof ended, "%d", WEXITSTATUS(status));
  }
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::fprintf(stderr, "%.4f\t%ld\t%s\t%.3f\t%.3f\n", seconds, usage.ru_maxrss, ended,
               secs(usage.ru_utime), secs(usage.ru_stime));
  return 0;
}
