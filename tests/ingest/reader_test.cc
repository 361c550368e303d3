// The reader's jobs when a file's reading fails part-way: the block that
// the failure cuts short falls whole, rather than leave its keys to be
// taken with the next block's, and the next file is read afresh.
#include "internal/service/ingest/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "tests/support/key_builder.h"

namespace ingest {
namespace {

using test_support::Block;
using test_support::certify;
using test_support::KeyKind;
using test_support::TestKey;

// block_of makes an armored block of `n` keys.
std::string block_of(int n) {
  Block block;
  for (int i = 0; i < n; ++i) {
    const TestKey k = TestKey::make(KeyKind::kEd25519);
    const std::string uid = "Key " + std::to_string(i) + " <k" + std::to_string(i) + "@x.example>";
    block.key(k).uid(uid).sig(certify(k, k, uid));
  }
  return block.armored() + "\n";
}

// Jobs writes down the jobs it takes, and runs out of memory when it is
// handed its key number `fail_at`.
struct Jobs final : JobSink {
  void key(KeyItem item) override {
    if (++keys == fail_at) throw std::bad_alloc();
    std::string line = "block " + std::to_string(item.place->block) + " key " +
                       std::to_string(item.key) + " of " + *item.place->file;
    if (item.fault) line += ", fault: " + item.fault->text;
    if (item.ends_block) line += ", ends";
    lines.push_back(line);
  }
  void block_end(BlockEnd end) override {
    lines.push_back("block " + std::to_string(end.place->block) + " ends");
  }
  void note(Note note) override { lines.push_back(std::to_string(note.status) + " " + note.text); }
  bool failed() const override { return false; }

  size_t fail_at = 0;
  size_t keys = 0;
  std::vector<std::string> lines;
};

TEST(IngestReader, ABlockCutShortByTheReadingFallsWhole) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ingest-reader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string first = (dir / "first.asc").string();
  const std::string second = (dir / "second.asc").string();
  std::ofstream(first) << block_of(1) << block_of(3);
  std::ofstream(second) << block_of(1);
  for (unsigned decoders : {1u, 4u}) {
    SCOPED_TRACE(decoders);
    Jobs jobs;
    jobs.fail_at = 2;  // the first key of the three, handed on when the second comes
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> stop{0};
    Reader reader({"test", size_t{1} << 20, false, nullptr, decoders}, jobs, bytes, stop);
    reader.read_files({first, second});
    const std::vector<std::string> want = {
        "block 1 key 1 of " + first + ", ends",
        "block 2 key 2 of " + first +
            ", fault: the reading of the file ended inside the block, ends",
        "2 test: " + first + ": out of memory while reading the input",
        "block 1 key 1 of " + second + ", ends",
    };
    EXPECT_EQ(jobs.lines, want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ingest
