#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors the child is given are moved at least this high first, so that
// none of them is overwritten while the others are put in place as 0, 1, 2.
constexpr int kFirstSpareFd = 10;

// Fd owns a descriptor of the parent.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// make_pipe opens a pipe whose ends are closed in the child at exec unless
// it puts them in place itself.
bool make_pipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

// fill_pipe shrinks the pipe behind the non-blocking `fd` to one page and
// fills it; returns the octets written.
size_t fill_pipe(int fd) {
  (void)::fcntl(fd, F_SETPIPE_SZ, 4096);
  const std::string filler(4096, '#');
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::write(fd, filler.data(), filler.size());
    if (n > 0) {
      total += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return total;
    }
  }
}

// child_fail reports `error` to the parent and ends the child.
[[noreturn]] void child_fail(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_child(const std::string& path, char* const* argv, const ProcessOptions& o,
                              int in_fd, int out_fd, int err_fd, int report_fd) {
  auto fail = [&report_fd](int error) { child_fail(report_fd, error); };
  auto lift = [&](int fd) {
    if (fd < 0) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstSpareFd);
    if (moved < 0) fail(errno);
    return moved;
  };
  report_fd = lift(report_fd);
  in_fd = lift(in_fd);
  out_fd = lift(out_fd);
  err_fd = lift(err_fd);
  // A descriptor of -1 leaves 0 or 1 closed.
  const int targets[][2] = {
      {in_fd, STDIN_FILENO}, {out_fd, STDOUT_FILENO}, {err_fd, STDERR_FILENO}};
  for (const auto& [from, to] : targets) {
    if (from < 0) {
      ::close(to);
    } else if (::dup2(from, to) < 0) {
      fail(errno);
    }
  }

  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) (void)::sigaction(s, &action, nullptr);
  }
  action.sa_handler = SIG_IGN;
  for (int s : o.ignored_signals) {
    if (::sigaction(s, &action, nullptr) != 0) fail(errno);
  }
  for (const Limit& l : o.limits) {
    rlimit r;
    if (::getrlimit(l.resource, &r) != 0) fail(errno);
    r.rlim_cur = l.value;
    if (::setrlimit(l.resource, &r) != 0) fail(errno);
  }
  ::execv(path.c_str(), argv);
  child_fail(report_fd, errno);
}

// Reader collects one of the child's streams.
struct Reader {
  Fd fd;
  std::string* sink = nullptr;
  size_t skip = 0;           // octets of filling still to drop
  Clock::time_point from{};  // not read before this
};

}  // namespace

ProcessResult run_program_with(const std::string& path, const ProcessOptions& o) {
  ProcessResult result;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + o.deadline;

  std::vector<std::string> words = {path};
  words.insert(words.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The parent's ends, and the descriptors the child is given.
  Reader out, err;
  Fd in_write, child_in, child_out, child_err, report_read, report_write;
  if (!make_pipe(&err.fd, &child_err) || !make_pipe(&report_read, &report_write)) {
    result.start_error = errno;
    return result;
  }
  err.sink = &result.err;
  out.sink = &result.out;

  if (o.close_stdin) {
    // Nothing to give: descriptor 0 stays closed.
  } else if (o.input) {
    if (!make_pipe(&child_in, &in_write)) {
      result.start_error = errno;
      return result;
    }
    (void)::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  } else {
    child_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  switch (o.output) {
    case Output::kPipe:
      if (!make_pipe(&out.fd, &child_out)) result.start_error = errno;
      break;
    case Output::kDevFull:
      child_out.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      if (!child_out.open()) result.start_error = errno;
      break;
    case Output::kClosed:
      break;
    case Output::kBrokenPipe: {
      Fd reader;
      if (!make_pipe(&reader, &child_out)) result.start_error = errno;
      break;  // `reader` closes here, before the child exists
    }
    case Output::kFullNonBlockingPipe:
      if (!make_pipe(&out.fd, &child_out)) {
        result.start_error = errno;
        break;
      }
      (void)::fcntl(child_out.get(), F_SETFL, O_NONBLOCK);
      out.skip = fill_pipe(child_out.get());
      out.from = start + o.read_delay;
      break;
    case Output::kFile:
      child_out.reset(::open(o.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!child_out.open()) result.start_error = errno;
      break;
  }
  if (result.start_error != 0) return result;

  // A child that stops reading its input must not end the test process with
  // SIGPIPE: this thread blocks it for the run and takes back one it caused.
  sigset_t pipe_only, old_mask, pending_before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending_before);

  const pid_t pid = ::fork();
  if (pid == 0) {
    start_child(path, argv.data(), o, child_in.get(), child_out.get(), child_err.get(),
                report_write.get());
  }
  child_in.reset();
  child_out.reset();
  child_err.reset();
  report_write.reset();
  if (pid < 0) {
    result.start_error = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return result;
  }

  size_t written = 0;
  bool reaped = false, signalled = o.send_signal == 0;
  int status = 0;
  for (;;) {
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    if (reaped && !out.fd.open() && !err.fd.open() && !report_read.open()) break;

    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    if (!signalled && !reaped && now >= start + o.signal_after &&
        result.out.size() + result.err.size() >= o.signal_after_output) {
      ::kill(pid, o.send_signal);
      signalled = true;
    }

    pollfd fds[4];
    Fd* owners[4];
    nfds_t n = 0;
    auto watch = [&](Fd& fd, short events) {
      if (!fd.open()) return;
      fds[n] = {fd.get(), events, 0};
      owners[n++] = &fd;
    };
    watch(report_read, POLLIN);
    watch(err.fd, POLLIN);
    if (now >= out.from) watch(out.fd, POLLIN);
    watch(in_write, POLLOUT);
    // Short waits: the child's end shows only through waitpid, and the
    // deadline, the delayed read and the signal are all kept by this loop.
    if (::poll(fds, n, n == 0 ? 1 : 10) < 0 && errno != EINTR) break;

    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *owners[i];
      if (&fd == &in_write) {
        const std::string& text = *o.input;
        const ssize_t w = ::write(fd.get(), text.data() + written, text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == text.size()) fd.reset();
        continue;
      }
      char buf[4096];
      const ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        fd.reset();
        continue;
      }
      if (&fd == &report_read) {
        int error = 0;
        std::memcpy(&error, buf, std::min(sizeof error, static_cast<size_t>(r)));
        result.start_error = error;
        continue;
      }
      Reader& reader = &fd == &out.fd ? out : err;
      size_t taken = std::min(reader.skip, static_cast<size_t>(r));
      reader.skip -= taken;
      reader.sink->append(buf + taken, static_cast<size_t>(r) - taken);
    }
    if (o.input && in_write.open() && written == o.input->size()) in_write.reset();
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  sigset_t pending_after;
  sigpending(&pending_after);
  if (sigismember(&pending_after, SIGPIPE) && !sigismember(&pending_before, SIGPIPE)) {
    const timespec now{0, 0};
    (void)sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (o.output == Output::kFile) {
    std::ifstream file(o.out_path, std::ios::binary);
    result.out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return result;
}

ProcessResult run_program(const std::string& path, const std::vector<std::string>& args,
                          bool close_stdin) {
  ProcessOptions options;
  options.args = args;
  options.close_stdin = close_stdin;
  return run_program_with(path, options);
}

}  // namespace test_support
