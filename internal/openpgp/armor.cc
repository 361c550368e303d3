#include "internal/openpgp/armor.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "internal/openpgp/base64.h"

namespace openpgp {
namespace {

// Armor lines are split at line feeds; trailing white space (the carriage
// return of CRLF files included) never counts.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_right(s);
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// LineReader yields the lines of a text. A final fragment after the last line
// feed is a line when it is not empty; a text ending in a line feed has no
// empty line after it.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool next(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    *line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  // position is the offset just past the last line read.
  size_t position() const { return std::min(pos_, text_.size()); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr size_t kMaxBodyLine = 96;
constexpr size_t kLineLength = 64;  // of every body line the encoder writes but the last
// The groups of one chunk of the encoder's output: 3 KiB of octets, whole
// lines of characters.
constexpr size_t kChunkGroups = 1024;

// armor_fault gives the error that a base64 fault makes of a body, or none.
std::optional<Error> armor_fault(Base64Fault fault) {
  switch (fault) {
    case Base64Fault::kNone:
      return std::nullopt;
    case Base64Fault::kNotBase64:
      return Error::corrupt_armor("armor invalid: body holds a character outside base64");
    case Base64Fault::kMisplacedPadding:
      return Error::corrupt_armor("armor invalid: misplaced base64 padding");
    case Base64Fault::kDataAfterPadding:
      return Error::corrupt_armor("armor invalid: base64 data after padding");
    case Base64Fault::kEndsInsideGroup:
      return Error::corrupt_armor("armor invalid: base64 body ends inside a group");
  }
  return Error::internal("unknown base64 fault");
}

}  // namespace

std::string_view trim_armor_line(std::string_view line) { return trim(line); }

bool is_armor_head_line(std::string_view line) {
  line = trim(line);
  return line.size() > 16 && line.starts_with(kBeginPrefix);
}

bool ends_armor_body(std::string_view line) {
  line = trim_right(line);
  return (line.size() == 5 && line.front() == '=') || line.starts_with(kEndPrefix);
}

std::optional<ArmorDecoder::BodyEnd> ArmorDecoder::take_line(std::string_view line) {
  switch (state_) {
    case State::kSearching:
      if (is_armor_head_line(line)) {
        std::string_view head = trim(line);
        head.remove_prefix(kBeginPrefix.size());
        head.remove_suffix(5);
        type_.assign(head);
        saw_head_line_ = true;
        state_ = State::kHeaders;
      }
      return std::nullopt;
    case State::kHeaders: {
      // Header lines are ignored. A line without a colon means the head line
      // was not a real one, and the search goes on after this line.
      std::string_view header = trim(line);
      if (header.empty()) {
        state_ = State::kBody;
        base64_.reset();
      } else if (header.find(':') == std::string_view::npos) {
        state_ = State::kSearching;
      }
      return std::nullopt;
    }
    case State::kBody:
      break;
  }
  if (ends_armor_body(line)) return end_body(armor_fault(base64_.finish()));
  line = trim_right(line);
  if (line.size() > kMaxBodyLine) return end_body(Error::corrupt_armor("armor invalid"));
  if (auto fault = armor_fault(base64_.feed(line))) return end_body(std::move(fault));
  return std::nullopt;
}

std::optional<ArmorDecoder::BodyEnd> ArmorDecoder::finish() {
  if (state_ != State::kBody) return std::nullopt;
  return end_body(armor_fault(base64_.finish()));
}

ArmorDecoder::BodyEnd ArmorDecoder::end_body(std::optional<Error> fault) {
  state_ = State::kSearching;
  saw_head_line_ = false;
  return BodyEnd{std::move(fault)};
}

Result<ArmorBlock> decode_armor(ByteSpan text) {
  LineReader lines(as_chars(text));
  ArmorBlock block;
  ArmorDecoder decoder(&block.body);
  std::string_view line;
  while (lines.next(&line)) {
    if (std::optional<ArmorDecoder::BodyEnd> end = decoder.take_line(line)) {
      block.type = decoder.type();
      block.body_fault = std::move(end->fault);
      block.end = lines.position();
      return block;
    }
  }
  std::optional<ArmorDecoder::BodyEnd> end = decoder.finish();
  if (!end) return Error::invalid_argument("no armored data found");
  block.type = decoder.type();
  block.body_fault = std::move(end->fault);
  block.end = lines.position();
  return block;
}

ArmorEncoder::ArmorEncoder(Writer& out, std::string_view block_type, bool checksum)
    : out_(&out), block_type_(block_type), checksum_(checksum) {}

Result<ArmorEncoder> ArmorEncoder::open(Writer& out, std::string_view block_type,
                                        const std::map<std::string, std::string>& headers,
                                        bool checksum) {
  ArmorEncoder encoder(out, block_type, checksum);
  std::string head;
  head.reserve(kBeginPrefix.size() + block_type.size() + 7);
  head.append(kBeginPrefix).append(block_type).append("-----\n");
  // std::map orders its keys by std::string's operator<, which compares octets.
  for (const auto& [key, value] : headers) head.append(key).append(": ").append(value).append("\n");
  head.append("\n");
  if (Status s = encoder.emit(head); !s) return std::move(s).error();
  return encoder;
}

char* ArmorEncoder::put_group(const uint8_t* octets, size_t n, char* out) {
  // A group never straddles two lines: a line holds 16 of them. The line
  // feed before a body line goes out with the line's first group, so the
  // body never ends in a line feed nor holds an empty line.
  if (line_length_ == kLineLength) {
    *out++ = '\n';
    line_length_ = 0;
  }
  encode_base64_group(octets, n, out);
  line_length_ += 4;
  return out + 4;
}

Status ArmorEncoder::write(ByteSpan data) {
  assert(!closed_ && "write after close");
  if (failure_) return *failure_;
  if (checksum_) crc_ = crc24_update(crc_, data);

  // The characters go out a chunk at a time from a buffer on the stack, so
  // that encoding a key allocates nothing, which is worth about a sixth of
  // the time of encoding one; most keys' packets fit one chunk.
  char chunk[kChunkGroups * 4 + kChunkGroups * 4 / kLineLength + 1];
  char* out = chunk;
  size_t i = 0;
  if (pending_size_ > 0) {
    if (pending_size_ + data.size() < 3) {
      for (uint8_t octet : data) pending_[pending_size_++] = octet;
      return Status::success();
    }
    uint8_t first[3] = {pending_[0], pending_[1], 0};
    while (pending_size_ < 3) first[pending_size_++] = data[i++];
    out = put_group(first, 3, out);
  }
  // Then line by line: as many groups as the line has room for at a time.
  size_t chunk_groups = out == chunk ? 0 : 1;
  while (data.size() - i >= 3) {
    if (chunk_groups == kChunkGroups) {
      if (Status s = emit(std::string_view(chunk, static_cast<size_t>(out - chunk))); !s) return s;
      out = chunk;
      chunk_groups = 0;
    }
    if (line_length_ == kLineLength) {
      *out++ = '\n';
      line_length_ = 0;
    }
    const size_t groups = std::min(
        {(kLineLength - line_length_) / 4, (data.size() - i) / 3, kChunkGroups - chunk_groups});
    out = encode_base64_groups(&data[i], groups, out);
    i += groups * 3;
    line_length_ += groups * 4;
    chunk_groups += groups;
  }
  pending_size_ = 0;
  for (; i < data.size(); ++i) pending_[pending_size_++] = data[i];
  return emit(std::string_view(chunk, static_cast<size_t>(out - chunk)));
}

Status ArmorEncoder::close() {
  assert(!closed_ && "close twice");
  closed_ = true;
  if (failure_) return *failure_;
  std::string tail;
  tail.reserve(5 + 6 + 1 + kEndPrefix.size() + block_type_.size() + 5);
  if (pending_size_ > 0) {
    char last[5];
    tail.assign(last, put_group(pending_, pending_size_, last));
  }
  if (checksum_) {
    const uint8_t crc[3] = {static_cast<uint8_t>(crc_ >> 16), static_cast<uint8_t>(crc_ >> 8),
                            static_cast<uint8_t>(crc_)};
    char line[5] = {'=', 0, 0, 0, 0};
    encode_base64_group(crc, 3, line + 1);
    tail.append("\n").append(line, sizeof line);
  }
  tail.append("\n").append(kEndPrefix).append(block_type_).append("-----");
  return emit(tail);
}

size_t ArmorEncoder::text_size(size_t octets, std::string_view block_type, bool checksum) {
  const size_t chars = (octets + 2) / 3 * 4;
  const size_t line_feeds = chars == 0 ? 0 : (chars - 1) / kLineLength;
  return kBeginPrefix.size() + block_type.size() + 6 + 1 + chars + line_feeds + (checksum ? 6 : 0) +
         1 + kEndPrefix.size() + block_type.size() + 5;
}

Status ArmorEncoder::emit(std::string_view chars) {
  if (chars.empty()) return Status::success();
  Status s = out_->write(as_bytes(chars));
  if (!s) failure_ = s.error();
  return s;
}

}  // namespace openpgp
