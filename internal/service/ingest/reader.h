// Reader turns files of keys into jobs, in input order, for a command that
// works on them on several threads (keyconv, keystore): each key as it is
// cut, with its place; the end of every armored block; and the reports of
// what cannot be read, which keep their place among the keys.
//
// The reading thread only reads, and cuts armored text into segments
// (segments.h); decoders, threads of their own, decode the segments side by
// side, and one more thread takes them in order, follows the text as one
// reader would and hands the jobs to the sink. So reading a dump of keys
// known already costs the reading thread little more than its reads.
#ifndef INGEST_READER_H_
#define INGEST_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/key_runs.h"
#include "internal/service/ingest/input.h"
#include "internal/service/ingest/jobs.h"
#include "internal/service/ingest/pool.h"
#include "internal/service/ingest/segments.h"

namespace ingest {

// JobSink takes the reader's jobs in order, on one thread (not the reading
// one).
class JobSink {
 public:
  virtual ~JobSink() = default;
  // key: a key to work on, unless it was given up.
  virtual void key(KeyItem item) = 0;
  virtual void block_end(BlockEnd end) = 0;
  virtual void note(Note note) = 0;
  // failed tells that the run cannot go on (its output or its store
  // failed): the reader reads no further file. Asked on the reading thread.
  virtual bool failed() const = 0;
  // input_waits: the input had nothing more for a while after the jobs
  // before, and the reader waited for it; a sink that gathers jobs hands
  // them on here.
  virtual void input_waits() {}
};

struct ReaderSettings {
  std::string_view program;  // how reports begin
  size_t max_key_size = 0;   // for openpgp::KeyCutter
  // refuse_private_blocks: a private key block is reported and not read at
  // all, so that nothing of its keys is taken.
  bool refuse_private_blocks = false;
  // digest, when set, digests every key's packets into KeyItem::digest,
  // on the thread that decoded the key.
  Digester digest = nullptr;
  // decoders: the threads that decode armored text side by side, at most
  // 8 (more only cost).
  unsigned decoders = 1;
};

class Reader final : public SegmentHandler {
 public:
  // The reader counts what it reads in `bytes_read`, and stops reading once
  // `stop` is set. Its threads start here, with SIGINT and SIGTERM blocked
  // in them; those it cannot start leave it with fewer, down to none, when
  // the reading thread does all the work.
  Reader(ReaderSettings settings, JobSink& sink, std::atomic<uint64_t>& bytes_read,
         const std::atomic<int>& stop);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() override;

  // read_files reads the files in turn ("-" for standard input) and returns
  // once the sink has every job; it reads no further file once the run is
  // to stop (a signal, or a failed sink). A file that cannot be opened or
  // read is a note calling for exit status 2. Called once. Throws
  // std::bad_alloc when there was not even the memory to report that a
  // file's reading ran out of it.
  void read_files(const std::vector<std::string>& paths);

  // What the text holds, in order, on the thread that hands on jobs.
  bool block_begins(const std::string& type) override;
  void key(openpgp::KeyPiece piece) override { digested_key(std::move(piece), std::nullopt); }
  void digested_key(openpgp::KeyPiece piece, std::optional<KeyDigest> digest) override;
  void block_ends(std::optional<openpgp::Error> fault) override;
  void no_block(openpgp::Error error) override;
  void binary_text(uint64_t offset) override;

 private:
  struct Part;
  using Parts = OrderedPool<Part>;

  // On the reading thread.
  bool read_file(const std::string& path);
  int read_text(Source& source, std::string buffer, size_t filled);
  int read_binary(Source& source, std::string buffer, size_t filled);
  void hand_on(Part part);
  static Parts::Pushed pushed(Part part);
  bool abandoned() const;

  // On the thread that hands on jobs.
  void take(Part& part);
  void begin_file(std::string name);
  void end_file(int end);
  void abandon_file(const std::string& reason, int status);
  void note(std::string text, int status) { sink_.note(Note{std::move(text), status}); }

  const ReaderSettings settings_;
  const SegmentRules rules_;
  JobSink& sink_;
  std::atomic<uint64_t>& bytes_read_;
  const std::atomic<int>& stop_;

  // The reading thread's.
  uint64_t files_read_ = 0;
  const std::shared_ptr<TextChunks> chunks_ = TextChunks::make();
  // The file the thread that hands on jobs gave up (for want of memory),
  // counted from 1: the reading thread reads no more of it.
  std::atomic<uint64_t> abandoned_{0};
  std::atomic<bool> out_of_memory_{false};

  // The thread that hands on jobs'.
  uint64_t files_taken_ = 0;
  bool taking_abandoned_ = false;  // the file at hand was given up
  std::string name_;
  std::shared_ptr<const std::string> file_;  // name_, for places
  size_t blocks_ = 0;
  size_t keys_ = 0;
  bool in_wanted_block_ = false;
  std::shared_ptr<const Place> place_;
  std::optional<KeyItem> waiting_;
  std::optional<SegmentedText> text_;
  std::optional<openpgp::KeyCutter> cutter_;

  // Last: its threads end before the rest of the reader goes.
  std::unique_ptr<Parts> parts_;
};

}  // namespace ingest

#endif  // INGEST_READER_H_
