#include "internal/service/storage/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/service/storage/io.h"

namespace storage {
namespace {

// kMaxLinks is how many symbolic links are followed, as the kernel's own
// path walk allows.
constexpr int kMaxLinks = 40;

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// read_link gives the target of the link at `path`, resolved against the
// link's directory when relative; empty, with errno set, on failure.
std::string read_link(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return {};
  if (static_cast<size_t>(n) >= target.size()) {
    errno = ENAMETOOLONG;
    return {};
  }
  target.resize(static_cast<size_t>(n));
  if (target.empty()) {
    errno = ENOENT;
    return {};
  }
  if (target.front() == '/') return target;
  return directory_of(path) + "/" + target;
}

// keep_owner_and_mode gives the new file at `fd` the owner and mode of the
// file it replaces. Where the owner cannot be kept (a process that is not
// root, replacing another's file), only the owner's permission bits are
// kept: the group or others of the old owner must not read what the new
// owner's group may.
int keep_owner_and_mode(int fd, const struct stat& old) {
  mode_t mode = old.st_mode & 07777;
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) mode &= 0700;
  }
  if (::fchmod(fd, mode) != 0) return errno;
  return 0;
}

}  // namespace

std::unique_ptr<OutputFile> OutputFile::open(const std::string& path, Accept accept, int* error) {
  if (path == "-") {
    if (accept == Accept::kFileOnly) {
      *error = ENOTSUP;
      return nullptr;
    }
    return std::unique_ptr<OutputFile>(new OutputFile(Kind::kStandardOutput, STDOUT_FILENO, "", ""));
  }
  if (path.empty()) {
    *error = ENOENT;
    return nullptr;
  }
  std::string target = path;
  struct stat st {};
  bool exists = false;
  for (int links = 0;; ++links) {
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        *error = errno;
        return nullptr;
      }
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      break;
    }
    if (links == kMaxLinks) {
      *error = ELOOP;
      return nullptr;
    }
    std::string next = read_link(target);
    if (next.empty()) {
      *error = errno;
      return nullptr;
    }
    target = std::move(next);
  }

  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      *error = EISDIR;
      return nullptr;
    }
    if (accept == Accept::kFileOnly || S_ISBLK(st.st_mode) ||
        !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      *error = ENOTSUP;
      return nullptr;
    }
    // A socket cannot be opened by its path; a device or FIFO is opened as
    // it is, never created, truncated or replaced.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      *error = errno == ENXIO && S_ISSOCK(st.st_mode) ? ENOTSUP : errno;
      return nullptr;
    }
    return std::unique_ptr<OutputFile>(new OutputFile(Kind::kThrough, fd, target, ""));
  }

  std::string temporary = target + ".XXXXXX";
  // mkostemp makes the file 0600, which a new output keeps.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  if (exists) {
    if (const int e = keep_owner_and_mode(fd, st); e != 0) {
      *error = e;
      ::close(fd);
      ::unlink(temporary.c_str());
      return nullptr;
    }
  }
  return std::unique_ptr<OutputFile>(
      new OutputFile(Kind::kReplace, fd, std::move(target), std::move(temporary)));
}

OutputFile::~OutputFile() {
  if (kind_ == Kind::kReplace) {
    abandon();
  } else if (kind_ == Kind::kThrough && fd_ >= 0) {
    ::close(fd_);
  }
}

int OutputFile::write(std::string_view text) { return write_all(fd_, text); }

int OutputFile::commit() {
  if (kind_ == Kind::kStandardOutput) return 0;
  if (kind_ == Kind::kThrough) {
    // A device or FIFO has no disk to flush to: EINVAL is its answer.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return errno;
    const int closed = ::close(fd_);
    fd_ = -1;
    return closed != 0 ? errno : 0;
  }
  if (temporary_.empty()) return EBADF;
  if (::fsync(fd_) != 0) return errno;
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return errno;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return errno;
  temporary_.clear();
  // The new name is on disk once its directory is.
  const int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const int synced = ::fsync(dir);
    const int fsync_error = errno;
    ::close(dir);
    if (synced != 0) return fsync_error;
  }
  return 0;
}

void OutputFile::abandon() {
  if (kind_ != Kind::kReplace) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace storage
