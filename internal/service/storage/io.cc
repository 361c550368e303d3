#include "internal/service/storage/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace storage {

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // A non-blocking descriptor that is full: wait until its reader has
    // taken some. An error or hang-up shows in the next write.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return errno;
    }
  }
  return 0;
}

}  // namespace storage
