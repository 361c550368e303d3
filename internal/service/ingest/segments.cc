#include "internal/service/ingest/segments.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace ingest {
namespace {

// A line feed and the start of a head line after it.
constexpr std::string_view kHeadLine = "\n-----BEGIN ";

// Recorder writes down what a segment's decoding meets, for the handler of
// the whole text to be told later, in order.
class Recorder final : public InputHandler {
 public:
  Recorder(const SegmentRules& rules, std::vector<TextEvent>& events)
      : rules_(rules), events_(events) {}

  bool block_begins(const std::string& type) override {
    events_.emplace_back(std::in_place_type<BlockBegan>, BlockBegan{type});
    return rules_.wanted(type);
  }
  void key(openpgp::KeyPiece piece) override {
    std::optional<KeyDigest> digest;
    if (const auto* run = std::get_if<openpgp::KeyRun>(&piece); run && rules_.digest) {
      digest = rules_.digest(run->packets);
    }
    events_.emplace_back(std::in_place_type<KeyCut>, KeyCut{std::move(piece), digest});
  }
  void block_ends(std::optional<openpgp::Error> fault) override {
    events_.emplace_back(std::in_place_type<BlockEnded>, BlockEnded{std::move(fault)});
  }
  // Only the end of the text finds no block, and no segment reads that.
  void no_block(openpgp::Error) override {}
  void binary_text(uint64_t offset) override {
    events_.emplace_back(std::in_place_type<BinaryMet>, BinaryMet{offset});
  }

 private:
  const SegmentRules& rules_;
  std::vector<TextEvent>& events_;
};

}  // namespace

void decode_segment(TextSegment& segment, const SegmentRules& rules) {
  segment.decoded = false;
  segment.events.clear();
  if (!segment.speculate) return;
  try {
    Recorder recorder(rules, segment.events);
    TextReader reader(rules.max_key_size, recorder, segment.offset);
    reader.take(segment.text);
    if (reader.between_blocks()) {
      segment.after = reader.so_far();
      segment.decoded = true;
      return;
    }
  } catch (const std::bad_alloc&) {
  }
  segment.events = {};
}

TextSegment TextSegment::of(uint64_t offset, std::string_view text, bool speculate) {
  auto chunk = std::make_shared<TextChunk>();
  chunk->octets.reset(new char[std::max<size_t>(text.size(), 1)]);
  chunk->size = text.size();
  std::memcpy(chunk->octets.get(), text.data(), text.size());
  TextSegment segment;
  segment.offset = offset;
  segment.text = std::string_view(chunk->octets.get(), text.size());
  segment.chunk = std::move(chunk);
  segment.speculate = speculate;
  return segment;
}

std::shared_ptr<TextChunk> TextChunks::take(size_t size) {
  std::unique_ptr<TextChunk> chunk;
  {
    std::lock_guard lock(mu_);
    if (!kept_.empty()) {
      chunk = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  if (!chunk || chunk->size != size) {
    chunk = std::make_unique<TextChunk>();
    chunk->octets.reset(new char[size]);
    chunk->size = size;
  }
  std::shared_ptr<TextChunks> self = shared_from_this();
  return std::shared_ptr<TextChunk>(chunk.release(),
                                    [self](TextChunk* done) { self->give_back(done); });
}

void TextChunks::give_back(TextChunk* chunk) noexcept {
  std::unique_ptr<TextChunk> owned(chunk);
  std::lock_guard lock(mu_);
  if (kept_.size() < kKept) kept_.push_back(std::move(owned));  // room was made at the start
}

SegmentCutter::SegmentCutter(size_t segment, size_t max_segment, size_t read,
                             std::shared_ptr<TextChunks> chunks)
    : segment_(std::max<size_t>(segment, 1)),
      max_segment_(std::max(max_segment, segment_)),
      read_(std::max<size_t>(read, 1)),
      chunks_(std::move(chunks)) {}

std::span<char> SegmentCutter::room() {
  if (!chunk_ || filled_ == chunk_->size) next_chunk();
  return {chunk_->octets.get() + filled_, std::min(read_, chunk_->size - filled_)};
}

void SegmentCutter::next_chunk() {
  // What is held is less than a segment at most, so a chunk of that and a
  // read always has room; the octets held are copied once.
  std::shared_ptr<TextChunk> chunk = chunks_->take(max_segment_ + read_);
  const size_t held = filled_ - start_;
  if (held > 0) std::memcpy(chunk->octets.get(), chunk_->octets.get() + start_, held);
  chunk_ = std::move(chunk);
  start_ = 0;
  filled_ = held;
}

void SegmentCutter::took(size_t n, std::vector<TextSegment>& out) {
  filled_ += n;
  const char* const octets = chunk_->octets.get();
  while (filled_ - start_ >= segment_) {
    // The line feed before a line that begins as a head line does, at or
    // past segment_: base64 holds no '-', so the search skips bodies fast.
    // No cut lies past max_segment_.
    const size_t from = std::max(segment_, searched_) - 1;
    const size_t held = filled_ - start_;
    const size_t until = std::min(held, max_segment_ - 1 + kHeadLine.size());
    const void* found = from < until ? memmem(octets + start_ + from, until - from,
                                              kHeadLine.data(), kHeadLine.size())
                                     : nullptr;
    if (found) {
      cut(static_cast<size_t>(static_cast<const char*>(found) - octets) + 1, true, out);
      continue;
    }
    // A head line's start may lie across the end of what is held.
    searched_ = std::max(searched_, held >= kHeadLine.size() ? held - kHeadLine.size() + 1 : 0);
    if (held < max_segment_) return;
    cut(start_ + max_segment_, false, out);
  }
}

void SegmentCutter::cut_all(std::vector<TextSegment>& out) {
  if (filled_ > start_) cut(filled_, false, out);
}

void SegmentCutter::cut(size_t end, bool next_at_head, std::vector<TextSegment>& out) {
  TextSegment& segment = out.emplace_back();
  segment.offset = offset_;
  segment.text = std::string_view(chunk_->octets.get() + start_, end - start_);
  segment.chunk = chunk_;
  segment.speculate = at_head_;
  offset_ += end - start_;
  start_ = end;
  at_head_ = next_at_head;
  searched_ = 0;
}

void SegmentedText::take(TextSegment& segment) {
  if (!segment.decoded || !reader_.between_blocks()) {
    reader_.take(segment.text);
    return;
  }
  // Binary data is reported once per file: the segment's decoding knew
  // nothing of the text before it.
  const bool binary_reported = reader_.so_far().binary_reported;
  for (TextEvent& event : segment.events) {
    if (auto* key = std::get_if<KeyCut>(&event)) {
      handler_.digested_key(std::move(key->piece), key->digest);
    } else if (auto* began = std::get_if<BlockBegan>(&event)) {
      handler_.block_begins(began->type);
    } else if (auto* ended = std::get_if<BlockEnded>(&event)) {
      handler_.block_ends(std::move(ended->fault));
    } else if (!binary_reported) {
      handler_.binary_text(std::get<BinaryMet>(event).offset);
    }
  }
  reader_.skip(segment.text.size(), segment.after);
}

}  // namespace ingest
