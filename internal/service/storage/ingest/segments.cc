#include "internal/service/storage/ingest/segments.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <utility>

namespace ingest {
namespace {

constexpr std::string_view kHeadStart = "-----BEGIN ";

// Recorder writes down what a segment's decoding meets, for the handler of
// the whole text to be told later, in order.
class Recorder final : public InputHandler {
 public:
  Recorder(const SegmentRules& rules, std::vector<TextEvent>& events)
      : rules_(rules), events_(events) {}

  bool block_begins(const std::string& type) override {
    events_.emplace_back(std::in_place_type<BlockBegan>, type);
    return rules_.wanted(type);
  }
  void key(openpgp::KeyPiece piece) override {
    std::optional<KeyDigest> digest;
    if (const auto* run = std::get_if<openpgp::KeyRun>(&piece); run && rules_.digest) {
      digest = rules_.digest(run->packets);
    }
    events_.emplace_back(std::in_place_type<KeyCut>, std::move(piece), digest);
  }
  void block_ends(std::optional<openpgp::Error> fault) override {
    events_.emplace_back(std::in_place_type<BlockEnded>, std::move(fault));
  }
  // Only the end of the text finds no block, and no segment reads that.
  void no_block(openpgp::Error) override {}
  void binary_text(uint64_t offset) override {
    events_.emplace_back(std::in_place_type<BinaryMet>, offset);
  }

 private:
  const SegmentRules& rules_;
  std::vector<TextEvent>& events_;
};

// last_cut finds the start of the last line of `text` but the first that
// begins as a head line does; 0 when none starts at or past `from`.
size_t last_cut(std::string_view text, size_t from) {
  if (from < 1) from = 1;
  size_t end = text.size();
  // Base64 holds no '-', so a line that may be a head line is found by the
  // line feed before it; lines are looked at from the end.
  while (end > from) {
    const void* lf = memrchr(text.data() + from - 1, '\n', end - from);
    if (!lf) return 0;
    const size_t start = static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
    if (text.substr(start).starts_with(kHeadStart)) return start;
    end = start - 1;
  }
  return 0;
}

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

SegmentCutter::SegmentCutter(size_t segment, size_t max_segment)
    : segment_(std::max<size_t>(segment, 1)), max_segment_(std::max(max_segment, segment_)) {}

std::span<char> SegmentCutter::room() {
  const size_t want =
      filled_ < segment_ ? segment_ - filled_ : std::min(segment_, max_segment_ - filled_);
  if (buffer_.size() < filled_ + want) buffer_.resize(filled_ + want);
  return {buffer_.data() + filled_, want};
}

void SegmentCutter::took(size_t n, std::vector<TextSegment>& out) {
  filled_ += n;
  if (filled_ < segment_) return;
  const std::string_view held(buffer_.data(), filled_);
  if (const size_t at = last_cut(held, searched_)) {
    cut(at, true, out);
  } else if (filled_ >= max_segment_) {
    cut(filled_, false, out);
  } else {
    // A head line's start may lie across the end of what is held.
    searched_ = filled_ > kHeadStart.size() ? filled_ - kHeadStart.size() : 0;
  }
}

void SegmentCutter::cut_all(std::vector<TextSegment>& out) {
  if (filled_ > 0) cut(filled_, false, out);
}

void SegmentCutter::cut(size_t size, bool next_at_head, std::vector<TextSegment>& out) {
  TextSegment& segment = out.emplace_back();
  segment.offset = offset_;
  segment.speculate = at_head_;
  std::string rest(buffer_, size, filled_ - size);
  buffer_.resize(size);
  segment.text = std::move(buffer_);
  buffer_ = std::move(rest);
  offset_ += size;
  filled_ -= size;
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
