/*
 * Delivers finished messages in one of two ways behind the Transport interface: as a file in a
 * Maildir, or on the standard input of a shell command. open_maildir and open_command check what
 * they are given and hand back the matching object, whose send then runs once per message and
 * blocks until the message is on disk or the command has ended. System calls that fail become
 * Error::io values carrying the errno text. Within a command's send, writing the message and
 * waiting for the exit share one deadline.
 */
#include "internal/service/mail/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

extern char** environ;

namespace mail {
namespace {

using openpgp::Error;
using Clock = std::chrono::steady_clock;

// The error number is a parameter because posix_spawn returns its own instead of setting errno.
std::string system_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  // A negative fd owns nothing, so a failed open can be wrapped directly and checked afterwards.
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Makes only the last part of the path, so a missing parent is an error. A folder that exists
// already is accepted with its mode unchanged, and stat follows a symbolic link to one.
openpgp::Status make_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return openpgp::Status::success();
  if (errno != EEXIST) return Error::io(system_error("cannot make " + dir.string(), errno));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return Error::io(system_error("cannot read " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Error::io(dir.string() + " is not a folder");
  return openpgp::Status::success();
}

// A write may take just part of the text: if 4096 of 10000 octets go out, the loop goes on with
// the remaining 5904. A signal before anything was written only repeats the call.
openpgp::Status write_all(int fd, std::string_view text, const std::string& what) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io(system_error("cannot write " + what, errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return openpgp::Status::success();
}

// A message is written under tmp and shows up in new by a rename, so whoever lists new never meets
// half a message. Both must lie on one file system, as rename does not cross them.
class Maildir final : public Transport {
 public:
  explicit Maildir(std::filesystem::path dir) : dir_(std::move(dir)) {
    char host[256] = "localhost";
    // The initialiser zeroes the rest of the array and the call may fill at most 255 octets, so a
    // host name cut short still ends in a null.
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    // A Maildir name holds no "/" and no ":" (the flags' separator).
    for (char& c : host) {
      if (c == '/' || c == ':') c = '_';
    }
    host_ = host;
  }

  openpgp::Status send(std::string_view message) override {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    // Unique within the folder: the time, this process and a counter of
    // its own, as Maildir's readers expect.
    const std::string name = std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" +
                             std::to_string(::getpid()) + "Q" + std::to_string(++counter_) + "." +
                             host_;
    const std::filesystem::path temporary = dir_ / "tmp" / name, delivered = dir_ / "new" / name;
    {
      // O_EXCL turns a name already present in tmp into an error rather than an overwrite. The
      // inner scope closes the file before the rename.
      Fd file(
          ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file.fd < 0) return Error::io(system_error("cannot make " + temporary.string(), errno));
      openpgp::Status written = write_all(file.fd, message, temporary.string());
      // Synced before the rename, so that after a crash new does not hold a name whose content
      // never reached the disk.
      if (written.ok() && ::fsync(file.fd) != 0) {
        written = Error::io(system_error("cannot sync " + temporary.string(), errno));
      }
      if (!written.ok()) {
        ::unlink(temporary.c_str());
        return written;
      }
    }
    if (::rename(temporary.c_str(), delivered.c_str()) != 0) {
      // Saved first because unlink may change errno.
      const int error = errno;
      ::unlink(temporary.c_str());
      return Error::io(
          system_error("cannot move the message into " + (dir_ / "new").string(), error));
    }
    // The rename is durable once the folder's entry is on disk.
    Fd folder(::open((dir_ / "new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An error from here on comes after the message is already in new, so it does not mean that
    // nothing was delivered.
    if (folder.fd < 0 || ::fsync(folder.fd) != 0) {
      return Error::io(system_error("cannot sync " + (dir_ / "new").string(), errno));
    }
    return openpgp::Status::success();
  }

 private:
  std::filesystem::path dir_;
  std::string host_;
  // Atomic, so that threads sending through one object in the same microsecond still get different
  // names.
  std::atomic<unsigned long> counter_{0};
};

// SIGPIPE held back on this thread while it writes to a command that may
// have exited: the write then fails with EPIPE, and the signal it raised is
// taken off this thread's pending set before the mask is restored.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    const struct timespec zero = {0, 0};
    // The zero timeout makes this a poll: it takes a pending SIGPIPE and ends at once when there
    // is none.
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

class Command final : public Transport {
 public:
  Command(std::string command, std::chrono::milliseconds timeout)
      : command_(std::move(command)), timeout_(timeout) {}

  openpgp::Status send(std::string_view message) override {
    int fds[2];
    // Close-on-exec keeps both ends out of programs started meanwhile by other threads; the copy
    // that dup2 makes as the command's standard input does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::io(system_error("cannot make a pipe", errno));
    Fd read_end(fds[0]), write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.fd, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string shell = "/bin/sh", dash_c = "-c";
    char* argv[] = {shell.data(), dash_c.data(), command_.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return Error::io(system_error("cannot run the mail command", spawned));
    ::close(read_end.fd);
    // With the parent's read end closed, a command that exits early makes the write fail with
    // EPIPE instead of leaving a full pipe until the deadline. The -1 stops the destructor from
    // closing a number that may since belong to another file.
    read_end.fd = -1;

    const Clock::time_point deadline = Clock::now() + timeout_;
    openpgp::Status fed = feed(write_end.fd, message, deadline);
    ::close(write_end.fd);
    // Closing the write end is what gives the command its end of input; one that reads to the end
    // would otherwise wait until it is killed.
    write_end.fd = -1;
    int status = 0;
    if (!wait_until(pid, deadline, &status)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Error::io("the mail command did not finish in time");
    }
    // A command that exits 0 without reading the whole message has not
    // taken it; one that failed says more by its status than the write did.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return fed;
    if (WIFEXITED(status)) {
      return Error::io("the mail command failed with exit status " +
                       std::to_string(WEXITSTATUS(status)));
    }
    // Without WUNTRACED waitpid reports no stopped child, so what has not exited was ended by a
    // signal.
    return Error::io("the mail command was ended by signal " + std::to_string(WTERMSIG(status)));
  }

 private:
  static openpgp::Status feed(int fd, std::string_view message, Clock::time_point deadline) {
    NoSigpipe no_sigpipe;
    // Non-blocking, so that a command that stops reading cannot hold the write past the deadline.
    // The command's own end of the pipe stays blocking.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return Error::io(system_error("cannot write to the mail command", errno));
    }
    while (!message.empty()) {
      const ssize_t n = ::write(fd, message.data(), message.size());
      if (n >= 0) {
        message.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN)
        return Error::io(system_error("cannot write to the mail command", errno));
      // Rounded down to whole milliseconds, so less than one left counts as none. The poll's
      // result is not looked at, since the next write shows whether there is room.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error::io("the mail command did not take the message in time");
      struct pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return openpgp::Status::success();
  }

  static bool wait_until(pid_t pid, Clock::time_point deadline, int* status) {
    for (;;) {
      const pid_t done = ::waitpid(pid, status, WNOHANG);
      if (done == pid) return true;
      if (done < 0 && errno != EINTR) return true;
      // Tested after waitpid, so a command that has already ended is still reaped when feeding it
      // used up the time.
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string command_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

openpgp::Result<std::unique_ptr<Transport>> open_maildir(const std::filesystem::path& dir) {
  // The order matters: dir has to exist before its subfolders can be made.
  for (const std::filesystem::path& folder : {dir, dir / "tmp", dir / "new", dir / "cur"}) {
    if (openpgp::Status made = make_folder(folder); !made.ok()) return made.error();
  }
  return std::unique_ptr<Transport>(new Maildir(dir));
}

openpgp::Result<std::unique_ptr<Transport>> open_command(std::string command,
                                                         std::chrono::milliseconds timeout) {
  if (command.find_first_not_of(" \t") == std::string::npos) {
    return Error{openpgp::ErrorKind::kInvalidArgument, "the mail command is empty"};
  }
  return std::unique_ptr<Transport>(new Command(std::move(command), timeout));
}

}  // namespace mail
