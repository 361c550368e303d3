#include "internal/service/ingest/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "internal/openpgp/keyring.h"
#include "internal/service/ingest/process.h"

namespace ingest {
namespace {

// What the reading thread hands on is bounded: a few segments per decoder,
// and their octets. Decoders may be fewer than the cores: decoding 25 MB
// of text takes them about 60 ms in all, so 8 keep up with the one reading
// thread, while more only make more threads to start and to wake (4 were
// slower).
constexpr unsigned kMaxDecoders = 8;
constexpr size_t kPartsPerDecoder = 2;
constexpr size_t kPartsCost = size_t{4} << 20;
constexpr std::chrono::milliseconds kIdleInterval{1000};

// kOutOfMemory is how a file's reading ends when its reading thread ran out
// of memory (a ReadEnd is otherwise 0 or an errno).
constexpr int kOutOfMemory = -1;

// refusal gives the reason why the keys of a block of type `type` are not
// read, or none when they are.
std::optional<std::string> refusal(const ReaderSettings& settings, const std::string& type) {
  if (openpgp::Status s = openpgp::check_key_block_type(type); !s) return s.error().text;
  if (settings.refuse_private_blocks && type == "PGP PRIVATE KEY BLOCK") {
    return "a private key block; no secret key is taken, nor any part of one";
  }
  return std::nullopt;
}

}  // namespace

// Part is what the reading thread hands on, in order.
struct Reader::Part {
  enum class Kind {
    kFile,    // a file begins; `text` is its name
    kText,    // the next segment of its text
    kBinary,  // the next octets of its packet stream, in `text`
    kEnd,     // its reading ended, as `value` says (0, an errno or kOutOfMemory)
    kNote,    // `text` is a report calling for exit status `value`
    kWaits,   // the input had nothing more for now
  };
  Kind kind = Kind::kNote;
  TextSegment segment;
  std::string text;  // for the kinds above that hold one
  int value = 0;

  static Part of(Kind kind, std::string text = {}, int value = 0) {
    Part part;
    part.kind = kind;
    part.text = std::move(text);
    part.value = value;
    return part;
  }
};

Reader::Reader(ReaderSettings settings, JobSink& sink, std::atomic<uint64_t>& bytes_read,
               const std::atomic<int>& stop)
    : settings_(settings),
      rules_{settings.max_key_size,
             [settings](const std::string& type) { return !refusal(settings, type); },
             settings.digest},
      sink_(sink),
      bytes_read_(bytes_read),
      stop_(stop) {
  const unsigned decoders = std::clamp(decoders_that_fit(settings.decoders), 1u, kMaxDecoders);
  // The stop signals stay with the reading thread, whose reads they
  // interrupt.
  StopSignalsBlocked blocked;
  parts_ = std::make_unique<Parts>(
      decoders, Parts::Limits{kPartsPerDecoder * decoders + 4, kPartsCost},
      [this](Part& part) {
        if (part.kind == Part::Kind::kText && stop_.load(std::memory_order_relaxed) == 0) {
          decode_segment(part.segment, rules_);
        }
      },
      [this](Part& part) { take(part); }, [] {}, kIdleInterval);
}

Reader::~Reader() = default;

void Reader::read_files(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!read_file(path) || out_of_memory_.load(std::memory_order_relaxed)) break;
  }
  parts_->finish();
  if (out_of_memory_.load()) throw std::bad_alloc();
}

bool Reader::read_file(const std::string& path) {
  const bool is_stdin = path == "-";
  const std::string name = is_stdin ? "<stdin>" : path;
  ++files_read_;
  hand_on(Part::of(Part::Kind::kFile, name));
  int fd = is_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    hand_on(Part::of(Part::Kind::kNote,
                     std::string(settings_.program) + ": " + name + ": " + std::strerror(errno),
                     2));
    return true;
  }
  Source source(fd, &bytes_read_, &stop_);
  int end = 0;
  try {
    std::string buffer(kSegment, '\0');
    if (source.would_wait()) hand_on(Part::of(Part::Kind::kWaits));
    std::optional<size_t> first = source.read(buffer.data(), buffer.size());
    if (!first) {
      end = source.error();
    } else if (*first > 0 && (static_cast<uint8_t>(buffer[0]) & 0x80) != 0) {
      end = read_binary(source, std::move(buffer), *first);
    } else {
      end = read_text(source, std::move(buffer), *first);
    }
  } catch (const std::bad_alloc&) {
    end = kOutOfMemory;
  }
  if (!is_stdin) ::close(fd);
  if (stop_.load() != 0) return false;
  hand_on(Part::of(Part::Kind::kEnd, {}, end));
  return !sink_.failed();
}

int Reader::read_text(Source& source, std::string buffer, size_t filled) {
  SegmentCutter cutter(kSegment, kMaxSegment, kSegmentRead, chunks_);
  std::vector<TextSegment> cut;
  std::vector<Parts::Pushed> parts;
  // The segments of a read are handed on at once: one lock, one wake-up.
  auto hand_on_cut = [&] {
    for (TextSegment& segment : cut) {
      Part part = Part::of(Part::Kind::kText);
      part.segment = std::move(segment);
      parts.push_back(pushed(std::move(part)));
    }
    cut.clear();
    parts_->push_all(parts, &stop_);
  };
  // The first read, which told text from binary, is taken as a read.
  for (size_t taken = 0; taken < filled;) {
    std::span<char> room = cutter.room();
    const size_t n = std::min(room.size(), filled - taken);
    std::memcpy(room.data(), buffer.data() + taken, n);
    cutter.took(n, cut);
    taken += n;
  }
  buffer = {};
  hand_on_cut();
  for (;;) {
    if (abandoned()) return 0;
    if (source.would_wait()) {
      // What came before a pause is read while the input waits.
      cutter.cut_all(cut);
      hand_on_cut();
      hand_on(Part::of(Part::Kind::kWaits));
    }
    std::span<char> room = cutter.room();
    std::optional<size_t> got = source.read(room.data(), room.size());
    if (!got || *got == 0) {
      cutter.cut_all(cut);
      hand_on_cut();
      return got ? 0 : source.error();
    }
    cutter.took(*got, cut);
    hand_on_cut();
  }
}

int Reader::read_binary(Source& source, std::string buffer, size_t filled) {
  // Each read goes on as a copy of what it brought: a part that kept the
  // buffer would hold all of it, however little a read from a pipe brings.
  buffer.resize(std::max(buffer.size(), kReadChunk));
  for (;;) {
    hand_on(Part::of(Part::Kind::kBinary, std::string(buffer.data(), filled)));
    if (abandoned()) return 0;
    if (source.would_wait()) hand_on(Part::of(Part::Kind::kWaits));
    std::optional<size_t> got = source.read(buffer.data(), buffer.size());
    if (!got) return source.error();
    if (*got == 0) return 0;
    filled = *got;
  }
}

Reader::Parts::Pushed Reader::pushed(Part part) {
  const bool needs_work = part.kind == Part::Kind::kText && part.segment.speculate;
  const size_t cost = part.segment.text.size() + part.text.size();
  return {std::move(part), needs_work, cost};
}

void Reader::hand_on(Part part) {
  Parts::Pushed p = pushed(std::move(part));
  parts_->push(std::move(p.item), p.needs_work, p.cost, &stop_);
}

bool Reader::abandoned() const { return abandoned_.load(std::memory_order_relaxed) == files_read_; }

void Reader::take(Part& part) {
  if (stop_.load(std::memory_order_relaxed) != 0) return;
  try {
    switch (part.kind) {
      case Part::Kind::kFile:
        begin_file(std::move(part.text));
        return;
      case Part::Kind::kNote:
        note(std::move(part.text), part.value);
        return;
      case Part::Kind::kWaits:
        sink_.input_waits();
        return;
      case Part::Kind::kEnd:
        end_file(part.value);
        return;
      case Part::Kind::kText:
        if (taking_abandoned_) return;
        if (!text_) text_.emplace(settings_.max_key_size, *this);
        text_->take(part.segment);
        return;
      case Part::Kind::kBinary: {
        if (taking_abandoned_) return;
        if (!cutter_) cutter_.emplace(settings_.max_key_size);
        std::vector<openpgp::KeyPiece> pieces;
        cutter_->feed(openpgp::as_bytes(std::string_view(part.text)), &pieces);
        for (openpgp::KeyPiece& piece : pieces) key(std::move(piece));
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    try {
      abandon_file("out of memory while reading the input", 2);
    } catch (const std::bad_alloc&) {
      // Not even that could be told: the run ends as out of memory.
      out_of_memory_.store(true, std::memory_order_relaxed);
      abandoned_.store(files_taken_, std::memory_order_relaxed);
      taking_abandoned_ = true;
    }
  }
}

void Reader::begin_file(std::string name) {
  ++files_taken_;
  taking_abandoned_ = false;
  name_ = std::move(name);
  blocks_ = 0;
  keys_ = 0;
  in_wanted_block_ = false;
  file_ = std::make_shared<const std::string>(name_);
  place_ = std::make_shared<Place>(Place{file_, 1, true});
  waiting_.reset();
  text_.reset();
  cutter_.reset();
}

void Reader::end_file(int end) {
  if (taking_abandoned_) return;
  if (end != 0) {
    abandon_file(end == kOutOfMemory ? "out of memory while reading the input" : std::strerror(end),
                 2);
    return;
  }
  if (cutter_) {
    std::vector<openpgp::KeyPiece> pieces;
    cutter_->finish(&pieces);
    for (openpgp::KeyPiece& piece : pieces) key(std::move(piece));
  } else {
    if (!text_) text_.emplace(settings_.max_key_size, *this);
    text_->finish();
  }
  text_.reset();
  cutter_.reset();
}

void Reader::abandon_file(const std::string& reason, int status) {
  taking_abandoned_ = true;
  abandoned_.store(files_taken_, std::memory_order_relaxed);
  text_.reset();
  cutter_.reset();
  // A block cut short falls whole, as one whose armor went bad: none of
  // its keys may be taken with the next block's.
  if (in_wanted_block_) {
    block_ends(openpgp::Error{openpgp::ErrorKind::kCorruptArmor,
                              "the reading of the file ended inside the block"});
  }
  waiting_.reset();
  note(std::string(settings_.program) + ": " + name_ + ": " + reason, status);
}

bool Reader::block_begins(const std::string& type) {
  place_ = std::make_shared<Place>(Place{file_, ++blocks_, false});
  keys_ = 0;
  if (std::optional<std::string> refused = refusal(settings_, type)) {
    in_wanted_block_ = false;
    note(place_text(settings_.program, *place_) + ": " + *refused, 1);
    return false;
  }
  in_wanted_block_ = true;
  return true;
}

void Reader::digested_key(openpgp::KeyPiece piece, std::optional<KeyDigest> digest) {
  KeyItem item;
  item.place = place_;
  item.read_to = bytes_read_.load(std::memory_order_relaxed);
  item.key = ++keys_;
  if (auto* run = std::get_if<openpgp::KeyRun>(&piece)) {
    item.packets = std::move(run->packets);
    item.unreadable_start = run->unreadable_start;
    if (settings_.digest) item.digest = digest ? *digest : settings_.digest(item.packets);
  } else {
    item.given_up = true;
    item.out_of_memory = std::get<openpgp::OversizedKey>(piece).out_of_memory;
    if (!item.out_of_memory) {
      item.error =
          openpgp::Error{openpgp::ErrorKind::kInvalidData,
                         "key larger than " + std::to_string(settings_.max_key_size) +
                             " octets (--max-key-size), from offset " +
                             std::to_string(std::get<openpgp::OversizedKey>(piece).offset) +
                             (place_->binary ? "" : " of the block's packets") + "; passed over"};
    }
  }
  if (place_->binary) {
    sink_.key(std::move(item));
    return;
  }
  // The last key of a block takes the block's armor fault, which is known
  // only at the block's end: each key waits for the next. The one waiting
  // is handed on last, so that a sink that runs out of memory leaves a
  // whole key waiting, for the block's end to fail.
  std::optional<KeyItem> before = std::exchange(waiting_, std::move(item));
  if (before) sink_.key(std::move(*before));
}

void Reader::block_ends(std::optional<openpgp::Error> fault) {
  in_wanted_block_ = false;
  if (!waiting_) {
    sink_.block_end(BlockEnd{place_, std::move(fault)});
    return;
  }
  KeyItem last = std::move(*waiting_);
  waiting_.reset();
  (last.given_up ? last.trailing_fault : last.fault) = std::move(fault);
  last.ends_block = true;
  sink_.key(std::move(last));
}

void Reader::no_block(openpgp::Error error) {
  place_ = std::make_shared<Place>(Place{file_, ++blocks_, false});
  note(place_text(settings_.program, *place_) + ": " + error.text, 1);
}

void Reader::binary_text(uint64_t offset) {
  note(std::string(settings_.program) + ": " + name_ + ": binary data at offset " +
           std::to_string(offset) +
           ", where text was expected; it is not read (a file is text or binary by its first "
           "octet)",
       1);
}

}  // namespace ingest
