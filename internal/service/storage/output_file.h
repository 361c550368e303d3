// Where a command's output goes when it is named on the command line: the
// one rule by which keyconv -o, keystore export and keystore backup write a
// path. Never write over a path you did not make (a device, a FIFO, a link)
// as if it were your file:
// - "-" is standard output;
// - a regular file, or a path where nothing is, is written whole or not at
//   all: a temporary file beside it takes the text and is renamed over it
//   once complete and on disk, keeping an existing file's mode and, where
//   the process may, its owner; a new file is made 0600, for the output
//   holds tokens;
// - a symbolic link is followed, and its target is what is written or
//   replaced (the temporary file beside the target);
// - a character device, a FIFO or a socket is written through, opened as it
//   is: no temporary, no rename (or refused, when the caller needs a file);
// - anything else (a directory, a block device) is refused.
// It knows nothing of what is written.
#ifndef STORAGE_OUTPUT_FILE_H_
#define STORAGE_OUTPUT_FILE_H_

#include <memory>
#include <string>
#include <string_view>

namespace storage {

class OutputFile {
 public:
  enum class Kind {
    kStandardOutput,  // "-": descriptor 1, not closed here
    kReplace,         // a temporary beside the target, renamed over it at commit
    kThrough,         // a device, FIFO or socket, written as it is
  };
  // Accept says which paths a caller can use.
  enum class Accept {
    kStream,    // anything written in order: standard output, a device, a FIFO
    kFileOnly,  // only a file made whole (a database): the rest is refused
  };

  // open readies `path` for writing by the rule above. Returns nothing, with
  // the errno in *error, when it cannot: ENOTSUP (as "Operation not
  // supported") for a path of a kind `accept` refuses, EISDIR for a
  // directory, ELOOP for too many links, or the failing call's errno.
  static std::unique_ptr<OutputFile> open(const std::string& path, Accept accept, int* error);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // write writes all of `text`; 0 or the errno of the failure.
  int write(std::string_view text);
  // commit flushes a file to disk and, for kReplace, renames the temporary
  // over the target and syncs the target's directory; 0 or the errno. After
  // a failure the target is as it was (or, written through, as far as the
  // writes went).
  int commit();
  // abandon removes the temporary file; the target keeps what it held.
  void abandon();

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  // target is the path written or replaced: the link's target for a link.
  const std::string& target() const { return target_; }
  // temporary is the temporary file's path (kReplace), until commit or
  // abandon: for a writer that fills the file by its name.
  const std::string& temporary() const { return temporary_; }

 private:
  OutputFile(Kind kind, int fd, std::string target, std::string temporary)
      : kind_(kind), fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)) {}

  Kind kind_;
  int fd_;
  std::string target_;
  std::string temporary_;
};

}  // namespace storage

#endif  // STORAGE_OUTPUT_FILE_H_
