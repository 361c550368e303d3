// Reader turns files of keys into jobs, in input order, for a command that
// works on them on several threads (keyconv, keystore): each key as it is
// cut, with its place; the end of every armored block; and the reports of
// what cannot be read, which keep their place among the keys.
#ifndef INGEST_READER_H_
#define INGEST_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/service/storage/ingest/input.h"
#include "internal/service/storage/ingest/jobs.h"

namespace ingest {

// JobSink takes the reader's jobs in order.
class JobSink {
 public:
  virtual ~JobSink() = default;
  // key: a key to work on, unless it was given up.
  virtual void key(KeyItem item) = 0;
  virtual void block_end(BlockEnd end) = 0;
  virtual void note(Note note) = 0;
  // failed tells that the run cannot go on (its output or its store
  // failed): the reader reads no further file.
  virtual bool failed() const = 0;
  // input_waits: the input has nothing more for now, and the reader is
  // about to wait for it; a sink that gathers jobs hands them on here.
  virtual void input_waits() {}
};

struct ReaderSettings {
  std::string_view program;  // how reports begin
  size_t max_key_size = 0;   // for openpgp::KeyCutter
  // refuse_private_blocks: a private key block is reported and not read at
  // all, so that nothing of its keys is taken.
  bool refuse_private_blocks = false;
};

class Reader final : public InputHandler {
 public:
  // The reader counts what it reads in `bytes_read`, and stops reading once
  // `stop` is set.
  Reader(ReaderSettings settings, JobSink& sink, std::atomic<uint64_t>& bytes_read,
         const std::atomic<int>& stop)
      : settings_(settings), sink_(sink), bytes_read_(bytes_read), stop_(stop) {}

  // read_file reads one file ("-" for standard input); false when the run is
  // to stop, for a signal or a failed sink. A file that cannot be opened or
  // read is a note calling for exit status 2.
  bool read_file(const std::string& path);

  bool block_begins(const std::string& type) override;
  void key(openpgp::KeyPiece piece) override;
  void block_ends(std::optional<openpgp::Error> fault) override;
  void no_block(openpgp::Error error) override;
  void binary_text(uint64_t offset) override;

 private:
  void file_error(int error);
  void note(std::string text, int status) { sink_.note(Note{std::move(text), status}); }

  const ReaderSettings settings_;
  JobSink& sink_;
  std::atomic<uint64_t>& bytes_read_;
  const std::atomic<int>& stop_;
  std::string name_;
  size_t blocks_ = 0;
  size_t keys_ = 0;
  std::shared_ptr<const Place> place_;
  std::optional<KeyItem> waiting_;
};

}  // namespace ingest

#endif  // INGEST_READER_H_
