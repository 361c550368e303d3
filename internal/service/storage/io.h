// Writing to a file descriptor: the one way this program's output and
// reports leave the process.
#ifndef STORAGE_IO_H_
#define STORAGE_IO_H_

#include <string_view>

namespace storage {

// write_all writes all of `text` to `fd`. It retries short and interrupted
// writes, and waits for a non-blocking descriptor that is full to take more
// rather than give up. Returns 0 when every octet was written, else the errno
// of the write that failed (EIO for a write that took nothing); the octets
// before the failure may have been written.
[[nodiscard]] int write_all(int fd, std::string_view text);

}  // namespace storage

#endif  // STORAGE_IO_H_
