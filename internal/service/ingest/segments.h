// Armored text in segments, so that several threads decode it: the reading
// thread cuts a file's text at the places where blocks are likely to begin
// (a cheap look at the end of what it read), a worker decodes each segment
// on its own as a reader started afresh there would, and the segments are
// then taken in order by SegmentedText, which gives its handler exactly what
// one TextReader over the whole text gives.
//
// Where a segment was cut is a guess, never trusted: a segment's own
// decoding counts only when the text before it ended between blocks and the
// segment itself ends between blocks; any other segment is read again, in
// order, by the one reader that follows the whole text. So a body that goes
// bad early, a block longer than a segment or a cut in the middle of a line
// cost time, never a different outcome.
#ifndef INGEST_SEGMENTS_H_
#define INGEST_SEGMENTS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/key_runs.h"
#include "internal/service/ingest/input.h"
#include "internal/service/ingest/jobs.h"

namespace ingest {

// kSegment is the size a segment grows to before the reading thread looks
// for a place to cut it; kMaxSegment is the most it holds, cut where it
// may (a block longer than that is decoded by the one reader in order).
// kSegmentRead is how much the reading thread reads at a time: a chunk
// holds a segment's worth and a read, and chunks are what the reading
// keeps in memory beyond the keys.
inline constexpr size_t kSegment = size_t{64} << 10;
inline constexpr size_t kMaxSegment = size_t{256} << 10;
inline constexpr size_t kSegmentRead = size_t{256} << 10;

// SegmentHandler is an InputHandler that also takes keys with their digest.
class SegmentHandler : public InputHandler {
 public:
  // digested_key is key() for a key whose packets' digest was made where
  // it was cut (none for a key given up).
  virtual void digested_key(openpgp::KeyPiece piece, std::optional<KeyDigest> digest) = 0;
};

// What decoding a segment met, in order, as a handler would have been told.
struct BlockBegan {
  std::string type;
};
struct KeyCut {
  openpgp::KeyPiece piece;
  std::optional<KeyDigest> digest;
};
struct BlockEnded {
  std::optional<openpgp::Error> fault;
};
struct BinaryMet {
  uint64_t offset = 0;
};
using TextEvent = std::variant<BlockBegan, KeyCut, BlockEnded, BinaryMet>;

// TextChunk is text as the reading thread read it: segments cut from it
// share it rather than each holding a copy.
struct TextChunk {
  std::unique_ptr<char[]> octets;
  size_t size = 0;
};

// TextChunks keeps a few chunks that segments are done with, for the
// reading thread to read into again: memory new from the system is faulted
// in page by page as a read fills it, and reading 25 MB so took 8 to 10 ms
// where dd takes 4. Any thread may give a chunk back.
class TextChunks : public std::enable_shared_from_this<TextChunks> {
 public:
  static std::shared_ptr<TextChunks> make() { return std::shared_ptr<TextChunks>(new TextChunks); }

  // take gives a chunk of `size` octets, which goes back to this store,
  // or to the system, when the last of its segments is done with it.
  std::shared_ptr<TextChunk> take(size_t size);

 private:
  static constexpr size_t kKept = 2;
  TextChunks() { kept_.reserve(kKept); }
  void give_back(TextChunk* chunk) noexcept;

  std::mutex mu_;
  std::vector<std::unique_ptr<TextChunk>> kept_;
};

// TextSegment is a piece of a file's text, and what decoding it on its own
// gave.
struct TextSegment {
  uint64_t offset = 0;  // of its first octet in the file
  std::string_view text;
  std::shared_ptr<const TextChunk> chunk;  // what holds the text
  // speculate: the reading thread cut it where a block may begin, so that
  // decoding it on its own is worth trying.
  bool speculate = false;

  // decoded: it was decoded on its own and ended between blocks, with
  // `events` met and `after` known of its text.
  bool decoded = false;
  std::vector<TextEvent> events;
  TextSoFar after;

  // of makes a segment that holds a copy of `text`.
  static TextSegment of(uint64_t offset, std::string_view text, bool speculate);
};

// SegmentRules is what decoding a segment needs to know of the command.
struct SegmentRules {
  size_t max_key_size = 0;
  // wanted tells whether the keys of a block of this type are read.
  std::function<bool(const std::string& type)> wanted;
  Digester digest = nullptr;  // when set, every key cut is digested
};

// decode_segment decodes `segment` as a reader started afresh at its offset
// would, unless it is not to be speculated on. It leaves it not decoded
// when it ends elsewhere than between blocks, or when there is no memory
// for what it met: the one reader in order reads it then.
void decode_segment(TextSegment& segment, const SegmentRules& rules);

// SegmentCutter cuts a file's text into segments as it is read, on the
// reading thread: at the first line, `segment` octets or more into what it
// holds, that begins as a head line does (a segment so cut is speculated
// on, as is the first of the text); failing that, at `max_segment` octets,
// wherever they end. It reads into chunks of its own that the segments
// share, and looks only at the lines near the places it cuts.
class SegmentCutter {
 public:
  explicit SegmentCutter(size_t segment = kSegment, size_t max_segment = kMaxSegment,
                         size_t read = kSegmentRead,
                         std::shared_ptr<TextChunks> chunks = TextChunks::make());

  // room is where the next read goes: never empty, at most `read` octets.
  std::span<char> room();
  // took counts `n` octets read into room() and appends to `out` the
  // segments they complete.
  void took(size_t n, std::vector<TextSegment>& out);
  // cut_all appends what is held to `out` as a segment, if anything is: at
  // a pause of the input, and at its end. The next segment is then not
  // speculated on.
  void cut_all(std::vector<TextSegment>& out);

 private:
  // cut makes a segment of what is held up to `end` in the chunk.
  void cut(size_t end, bool next_at_head, std::vector<TextSegment>& out);
  // next_chunk moves what is held to a new chunk, with room for a read.
  void next_chunk();

  const size_t segment_;
  const size_t max_segment_;
  const size_t read_;
  const std::shared_ptr<TextChunks> chunks_;
  std::shared_ptr<TextChunk> chunk_;
  size_t start_ = 0;     // of what is held, in the chunk
  size_t filled_ = 0;    // of the chunk, read
  size_t searched_ = 0;  // from start_: no head line begins between segment_ and this
  uint64_t offset_ = 0;  // of the chunk's start_ in the file
  bool at_head_ = true;  // start_ is the text's start, or that of a line that may be a head line
};

// SegmentedText takes one file's segments in order and gives `handler` what
// a TextReader over the whole text gives it.
class SegmentedText {
 public:
  SegmentedText(size_t max_key_size, SegmentHandler& handler)
      : handler_(handler), reader_(max_key_size, handler) {}

  // take takes the next segment: what its decoding gave, when that holds,
  // or its text. May throw std::bad_alloc.
  void take(TextSegment& segment);
  // finish says that the text has ended.
  void finish() { reader_.finish(); }

 private:
  SegmentHandler& handler_;
  TextReader reader_;  // of the whole text, for the segments not decoded
};

}  // namespace ingest

#endif  // INGEST_SEGMENTS_H_
