#include "internal/service/ingest/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/service/ingest/process.h"

namespace ingest {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// is_binary tells the octets that text does not hold: control characters
// other than white space and the escape of terminal colours. Every packet
// stream has some of them in its first few octets (the version octet of a
// key or signature is one).
bool is_binary(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && !is_space(c) && u != 0x1B) || u == 0x7F;
}

bool has_binary(std::string_view text) {
  for (char c : text) {
    if (is_binary(c)) return true;
  }
  return false;
}

ReadEnd read_binary(Source& source, std::string& buffer, size_t first, size_t max_key_size,
                    InputHandler& handler) {
  openpgp::KeyCutter cutter(max_key_size);
  std::vector<openpgp::KeyPiece> pieces;
  size_t n = first;
  while (n > 0) {
    cutter.feed(openpgp::as_bytes(std::string_view(buffer.data(), n)), &pieces);
    for (openpgp::KeyPiece& piece : pieces) handler.key(std::move(piece));
    pieces.clear();
    std::optional<size_t> got = source.read(buffer.data(), buffer.size());
    if (!got) return source.error();
    n = *got;
  }
  cutter.finish(&pieces);
  for (openpgp::KeyPiece& piece : pieces) handler.key(std::move(piece));
  return 0;
}

ReadEnd read_text(Source& source, std::string& buffer, size_t first, size_t max_key_size,
                  InputHandler& handler) {
  TextReader reader(max_key_size, handler);
  size_t n = first;
  while (n > 0) {
    reader.take(std::string_view(buffer.data(), n));
    std::optional<size_t> got = source.read(buffer.data(), buffer.size());
    if (!got) return source.error();
    n = *got;
  }
  reader.finish();
  return 0;
}

}  // namespace

TextReader::TextReader(size_t max_key_size, InputHandler& handler, uint64_t position)
    : handler_(handler), cutter_(max_key_size), decoder_(&body_), position_(position) {}

void TextReader::take(std::string_view chunk) {
  size_t pos = 0;
  while (pos < chunk.size()) {
    const void* lf = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
    const size_t end =
        lf ? static_cast<size_t>(static_cast<const char*>(lf) - chunk.data()) : chunk.size();
    std::string_view piece = chunk.substr(pos, end - pos);
    if (lf && !in_line_) {
      line(piece, position_ + pos, false);  // a whole line within the chunk
    } else {
      if (!in_line_) {
        in_line_ = true;
        line_offset_ = position_ + pos;
      }
      append(piece);
      if (lf) end_line();
    }
    pos = lf ? end + 1 : end;
  }
  position_ += chunk.size();
}

void TextReader::finish() {
  // A last line without a line feed is a line.
  if (in_line_) end_line();
  if (std::optional<openpgp::ArmorDecoder::BodyEnd> end = decoder_.finish()) {
    end_block(std::move(end->fault));
  } else if (so_far_.open_head_line || !so_far_.found_block) {
    handler_.no_block(openpgp::Error::invalid_argument("no armored data found"));
  }
}

bool TextReader::between_blocks() const {
  return !in_line_ && decoder_.state() == openpgp::ArmorDecoder::State::kSearching;
}

void TextReader::skip(size_t size, const TextSoFar& after) {
  // A head line stays open unless a body came after it.
  so_far_.open_head_line =
      after.found_block ? after.open_head_line : so_far_.open_head_line || after.open_head_line;
  so_far_.found_block = so_far_.found_block || after.found_block;
  so_far_.binary_reported = so_far_.binary_reported || after.binary_reported;
  position_ += size;
}

void TextReader::append(std::string_view piece) {
  const size_t room = kMaxLine - line_.size();
  line_.append(piece.substr(0, room));
  if (piece.size() <= room) return;
  for (char c : piece.substr(room)) {
    overflow_colon_ = overflow_colon_ || c == ':';
    overflow_text_ = overflow_text_ || !is_space(c);
    overflow_binary_ = overflow_binary_ || is_binary(c);
  }
}

void TextReader::end_line() {
  // What lies past kMaxLine stands in as one character: a colon where
  // there is one (a header line), another one where anything but white
  // space follows (no line of the armor is that long), nothing where only
  // white space follows (it is trimmed).
  if (overflow_colon_) {
    line_.push_back(':');
  } else if (overflow_text_) {
    line_.push_back('x');
  }
  line(line_, line_offset_, overflow_binary_);
  line_.clear();
  in_line_ = overflow_colon_ = overflow_text_ = overflow_binary_ = false;
}

void TextReader::line(std::string_view text, uint64_t offset, bool binary) {
  using State = openpgp::ArmorDecoder::State;
  const State before = decoder_.state();
  if (before == State::kSearching && !so_far_.binary_reported && (binary || has_binary(text))) {
    so_far_.binary_reported = true;
    handler_.binary_text(offset);
  }
  std::optional<openpgp::ArmorDecoder::BodyEnd> end = decoder_.take_line(text);
  // The reader keeps its own note of a head line that no body followed,
  // the decoder's saw_head_line, for a reader that skips text has to set it.
  if (before == State::kSearching && decoder_.state() == State::kHeaders) {
    so_far_.open_head_line = true;
  }
  if (before == State::kHeaders && decoder_.state() == State::kBody) {
    so_far_.found_block = true;
    wanted_ = handler_.block_begins(decoder_.type());
  }
  if (!body_.empty()) {
    if (wanted_) {
      cutter_.feed(body_, &pieces_);
      hand_on_keys();
    }
    body_.clear();
  }
  if (end) end_block(std::move(end->fault));
}

void TextReader::end_block(std::optional<openpgp::Error> fault) {
  if (wanted_) {
    cutter_.finish(&pieces_);
    hand_on_keys();
  }
  so_far_.found_block = true;
  so_far_.open_head_line = false;
  wanted_ = false;
  handler_.block_ends(std::move(fault));
}

void TextReader::hand_on_keys() {
  for (openpgp::KeyPiece& piece : pieces_) handler_.key(std::move(piece));
  pieces_.clear();
}

bool Source::would_wait() const {
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 0;
}

std::optional<size_t> Source::read(char* into, size_t room) {
  for (;;) {
    if (stop_ && stop_->load(std::memory_order_relaxed) != 0) {
      error_ = EINTR;
      return std::nullopt;
    }
    if (stop_ && stop_signal_fd() >= 0) {
      // Waits for input or a stop signal, whichever comes first; the read
      // below then finds input and does not wait.
      pollfd ready[] = {{fd_, POLLIN, 0}, {stop_signal_fd(), POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
        error_ = errno;
        return std::nullopt;
      }
      if (ready[1].revents != 0) {
        error_ = EINTR;
        return std::nullopt;
      }
      if (ready[0].revents == 0) continue;  // interrupted: look at stop_ again
    }
    const ssize_t r = ::read(fd_, into, room);
    if (r >= 0) {
      counter_->fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    error_ = errno;
    return std::nullopt;
  }
}

ReadEnd read_input(Source& source, size_t max_key_size, InputHandler& handler, size_t chunk) {
  std::string buffer(chunk < 1 ? 1 : chunk, '\0');
  std::optional<size_t> first = source.read(buffer.data(), buffer.size());
  if (!first) return source.error();
  if (*first > 0 && (static_cast<uint8_t>(buffer[0]) & 0x80) != 0) {
    return read_binary(source, buffer, *first, max_key_size, handler);
  }
  return read_text(source, buffer, *first, max_key_size, handler);
}

}  // namespace ingest
