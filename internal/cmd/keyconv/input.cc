#include "internal/cmd/keyconv/input.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace keyconv {
namespace {

// A line that may change what the decoder makes of a text seen so far: one
// that ends a body or the armor headers, or that starts a block.
bool may_settle(std::string_view line) {
  std::string_view t = openpgp::trim_armor_line(line);
  return t.empty() || openpgp::ends_armor_body(line) || t.starts_with("-----");
}

// first_head_line gives the offset of the first head line among the whole
// lines of `text`, or npos.
size_t first_head_line(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (openpgp::is_armor_head_line(text.substr(pos, end - pos))) return pos;
    pos = end + 1;
  }
  return std::string_view::npos;
}

bool any_line(std::string_view text, bool (*test)(std::string_view)) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (test(text.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

// last_line gives the last line of a text that ends in a line feed.
std::string_view last_line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = text.rfind('\n');
  return start == std::string_view::npos ? text : text.substr(start + 1);
}

// complete_size is the length of the whole lines of `text`: all of it at the
// end of the input, else up to and with its last line feed.
size_t complete_size(std::string_view text, bool at_end) {
  if (at_end) return text.size();
  size_t last = text.rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

// compact drops what lies before `start` once it is the larger part.
void compact(std::string& text, size_t& start) {
  if (start > 0 && start >= text.size() / 2) {
    text.erase(0, start);
    start = 0;
  }
}

}  // namespace

std::optional<size_t> Source::append(std::string& out, size_t n) {
  const size_t old = out.size();
  out.resize(old + n);
  for (;;) {
    ssize_t r = ::read(fd_, out.data() + old, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error_ = errno;
      out.resize(old);
      return std::nullopt;
    }
    out.resize(old + static_cast<size_t>(r));
    counter_->fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
    return static_cast<size_t>(r);
  }
}

ArmorScanner::Event ArmorScanner::next() {
  // Decoding starts afresh at the block's head line on every attempt, so a
  // block that is still arriving is decoded again only when a line that may
  // settle it came in or the text has doubled: the work stays linear.
  size_t tried = 0;  // the text's length at the last attempt that needed more
  bool attempt = true;
  for (;;) {
    std::string_view view(text_.data() + start_, text_.size() - start_);
    size_t complete = complete_size(view, at_end_);
    // Whole lines before the first head line are passed over by the decoder
    // and need not be kept.
    size_t head = first_head_line(view.substr(0, complete));
    if (head == std::string_view::npos) head = complete;
    start_ += head;
    view.remove_prefix(head);
    complete -= head;

    if (complete > 0 && attempt) {
      std::string_view lines = view.substr(0, complete);
      auto block = openpgp::decode_armor(openpgp::as_bytes(lines));
      if (block) {
        // Only the lines up to block->end were looked at; where the text
        // ended there, the decoder may have run out of lines rather than
        // stopped at the end of the body.
        if (block->end < complete || at_end_ || openpgp::ends_armor_body(last_line(lines.substr(0, block->end)))) {
          start_ += block->end;
          found_ = true;
          return std::move(block).value();
        }
      } else if (at_end_) {
        start_ = text_.size();
        found_ = true;
        return std::move(block).error();
      }
      tried = complete;
    }
    if (at_end_) {
      if (!found_) {
        found_ = true;
        return openpgp::Error::invalid_argument("no armored data found");
      }
      return EndOfInput{};
    }

    compact(text_, start_);
    const size_t before = text_.size() - start_;
    std::optional<size_t> got = source_.append(text_, chunk_);
    if (!got) return IoFailure{source_.error()};
    if (*got == 0) at_end_ = true;

    std::string_view now(text_.data() + start_, text_.size() - start_);
    const size_t whole = complete_size(now, at_end_);
    // The lines that became whole with this read start after the last line
    // feed that was there before it.
    const size_t old_whole = complete_size(now.substr(0, before), false);
    attempt = at_end_ || tried == 0 || whole >= 2 * tried ||
              any_line(now.substr(old_whole, whole - old_whole), may_settle);
  }
}

BinaryScanner::Event BinaryScanner::next() {
  for (;;) {
    if (done_) return EndOfInput{};
    openpgp::ByteSpan data = openpgp::as_bytes(std::string_view(data_).substr(start_));
    Cut cut = splitter_.next(data, at_end_);
    if (cut.kind == Cut::Kind::kKey) {
      openpgp::Bytes key(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut.offset));
      start_ += cut.offset;
      return key;
    }
    if (cut.kind == Cut::Kind::kEnd) {
      done_ = true;
      if (cut.offset == 0 || !splitter_.holds_packets()) return EndOfInput{};
      return openpgp::Bytes(data.begin(), data.end());
    }
    compact(data_, start_);
    std::optional<size_t> got = source_.append(data_, chunk_);
    if (!got) return IoFailure{source_.error()};
    if (*got == 0) at_end_ = true;
  }
}

}  // namespace keyconv
