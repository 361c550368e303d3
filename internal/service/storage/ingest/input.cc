#include "internal/service/storage/ingest/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/openpgp/armor.h"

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

// TextReader cuts a text into lines, drives the armor decoder with them and
// cuts each block's body into keys as it is decoded.
class TextReader {
 public:
  TextReader(size_t max_key_size, InputHandler& handler)
      : handler_(handler), cutter_(max_key_size), decoder_(&body_) {}

  void take(std::string_view chunk) {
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

  void finish() {
    // A last line without a line feed is a line.
    if (in_line_) end_line();
    if (std::optional<openpgp::ArmorDecoder::BodyEnd> end = decoder_.finish()) {
      end_block(std::move(end->fault));
    } else if (decoder_.saw_head_line() || !found_any_) {
      handler_.no_block(openpgp::Error::invalid_argument("no armored data found"));
    }
  }

 private:
  void append(std::string_view piece) {
    const size_t room = kMaxLine - line_.size();
    line_.append(piece.substr(0, room));
    if (piece.size() <= room) return;
    overflow_ = true;
    for (char c : piece.substr(room)) {
      overflow_colon_ = overflow_colon_ || c == ':';
      overflow_text_ = overflow_text_ || !is_space(c);
      overflow_binary_ = overflow_binary_ || is_binary(c);
    }
  }

  void end_line() {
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
    in_line_ = overflow_ = overflow_colon_ = overflow_text_ = overflow_binary_ = false;
  }

  void line(std::string_view text, uint64_t offset, bool binary) {
    using State = openpgp::ArmorDecoder::State;
    const State before = decoder_.state();
    if (before == State::kSearching && !binary_reported_ && (binary || has_binary(text))) {
      binary_reported_ = true;
      handler_.binary_text(offset);
    }
    std::optional<openpgp::ArmorDecoder::BodyEnd> end = decoder_.take_line(text);
    if (before == State::kHeaders && decoder_.state() == State::kBody) {
      found_any_ = true;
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

  void end_block(std::optional<openpgp::Error> fault) {
    if (wanted_) {
      cutter_.finish(&pieces_);
      hand_on_keys();
    }
    found_any_ = true;
    wanted_ = false;
    handler_.block_ends(std::move(fault));
  }

  void hand_on_keys() {
    for (openpgp::KeyPiece& piece : pieces_) handler_.key(std::move(piece));
    pieces_.clear();
  }

  InputHandler& handler_;
  openpgp::KeyCutter cutter_;
  openpgp::Bytes body_;  // the octets the last line decoded to
  openpgp::ArmorDecoder decoder_;
  std::vector<openpgp::KeyPiece> pieces_;
  bool wanted_ = false;
  bool found_any_ = false;
  bool binary_reported_ = false;

  uint64_t position_ = 0;  // offset of the next chunk in the text
  std::string line_;       // the line being read, when it spans chunks
  uint64_t line_offset_ = 0;
  bool in_line_ = false;
  bool overflow_ = false;
  bool overflow_colon_ = false;
  bool overflow_text_ = false;
  bool overflow_binary_ = false;
};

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

std::optional<size_t> Source::read(char* into, size_t room) {
  for (;;) {
    if (stop_ && stop_->load(std::memory_order_relaxed) != 0) {
      error_ = EINTR;
      return std::nullopt;
    }
    if (before_wait_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 0) == 0) before_wait_();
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
