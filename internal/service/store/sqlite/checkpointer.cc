#include "internal/service/store/sqlite/checkpointer.h"

#include <exception>
#include <utility>

namespace storage::sqlite {

std::unique_ptr<Checkpointer> Checkpointer::start(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return nullptr;
  // A connection finds the file in WAL mode at its first read.
  if (sqlite3_exec(raw, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return nullptr;
  }
  auto checkpointer = std::unique_ptr<Checkpointer>(new Checkpointer(std::move(db)));
  try {
    checkpointer->thread_ = std::thread([c = checkpointer.get()] { c->run(); });
  } catch (const std::exception&) {
    return nullptr;
  }
  return checkpointer;
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::poke() {
  {
    std::lock_guard lock(mu_);
    due_ = true;
  }
  wake_.notify_all();
}

void Checkpointer::settle() {
  std::unique_lock lock(mu_);
  wake_.wait(lock, [&] { return (!due_ && !running_) || stopped_; });
}

void Checkpointer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return due_ || stop_; });
    if (stop_) break;
    due_ = false;
    running_ = true;
    lock.unlock();
    // A checkpoint that fails leaves the pages in the log, where every
    // reader finds them and the next checkpoint copies them.
    (void)sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    running_ = false;
    wake_.notify_all();
  }
  stopped_ = true;
  wake_.notify_all();
}

}  // namespace storage::sqlite
