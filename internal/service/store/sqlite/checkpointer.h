// Checkpointer copies what commits put in the write-ahead log into the
// database file, on a connection and thread of its own, so that a writer
// that commits a lot (a load) neither waits for the copying nor leaves a
// large log for its close to copy: the close of the last connection copies
// what is left and syncs the file. A checkpoint runs after each commit that
// leaves kBackgroundFrames or more frames in the log, passively: it copies
// what no reader still needs and takes no lock that a writer or reader
// waits for, and a commit that comes while it copies goes on at the end of
// the log. A checkpoint syncs the log before it copies and the file after,
// as one that the writer ran would.
//
// A writer waits for the checkpointer only to let the log start again from
// its beginning (backend.cc's kRestartFrames, kWriterFrames). When and for
// which commits it is asked is the backend's.
#ifndef STORE_SQLITE_CHECKPOINTER_H_
#define STORE_SQLITE_CHECKPOINTER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/service/store/sqlite/connection.h"

namespace storage::sqlite {

class Checkpointer {
 public:
  // kBackgroundFrames is how large a log is worth a checkpoint of its own:
  // a connection whose commits are of a few keys (a verification, an
  // upload) starts no thread until they add up to as many.
  static constexpr int kBackgroundFrames = 256;

  // start opens a connection to the database file at `path` and starts the
  // thread; nullptr when either cannot be had.
  static std::unique_ptr<Checkpointer> start(const std::string& path);

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // A checkpoint under way is finished, one only asked for is not: the
  // close copies what is left.
  ~Checkpointer();

  // poke asks for a checkpoint of what is committed now.
  void poke();

  // settle returns once every checkpoint asked for has run.
  void settle();

 private:
  explicit Checkpointer(Db db) : db_(std::move(db)) {}

  void run();

  Db db_;
  std::mutex mu_;
  std::condition_variable wake_;  // for the thread and for settle alike
  bool due_ = false;
  bool running_ = false;
  bool stop_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace storage::sqlite

#endif  // STORE_SQLITE_CHECKPOINTER_H_
