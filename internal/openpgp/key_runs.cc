#include "internal/openpgp/key_runs.h"

#include <algorithm>
#include <limits>
#include <new>

#include "internal/openpgp/packet_reader.h"

namespace openpgp {
namespace {

// KeyStart tells what the reader makes of a primary key packet with this
// body: the start of a key, that it reads or cannot represent, or (when it is
// malformed) a failure inside the current key.
enum class KeyStart { kReadable, kUnreadable, kNone };

KeyStart key_start(uint8_t tag, ByteSpan body) {
  const Status parsed = check_public_key(body);
  if (!starts_key(tag, parsed)) return KeyStart::kNone;
  return parsed.ok() ? KeyStart::kReadable : KeyStart::kUnreadable;
}

}  // namespace

KeyCutter::KeyCutter(size_t max_key_size) : max_(max_key_size) {}

void KeyCutter::feed(ByteSpan data, std::vector<KeyPiece>* out) {
  size_t i = 0;
  while (i < data.size()) {
    switch (phase_) {
      case Phase::kHeader:
        take_header_octet(data[i++], out);
        ++position_;
        break;
      case Phase::kLength:
        take_length_octet(data[i++], out);
        ++position_;
        break;
      case Phase::kBody: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size() - i));
        remaining_ -= n;
        take_body(data.subspan(i, n), out);
        i += n;
        position_ += n;
        if (remaining_ == 0) {
          if (partial_) {
            phase_ = Phase::kLength;
            field_size_ = 0;
          } else {
            end_packet(out);
          }
        }
        break;
      }
      case Phase::kToEnd:
        take_body(data.subspan(i), out);
        position_ += data.size() - i;
        i = data.size();
        break;
    }
  }
}

void KeyCutter::take_header_octet(uint8_t octet, std::vector<KeyPiece>* out) {
  field_[field_size_++] = octet;
  ByteReader in(ByteSpan(field_, field_size_));
  BodyLength length;
  switch (read_packet_header(in, &tag_, &length)) {
    case FrameStatus::kShort:
      return;
    case FrameStatus::kBadHeader:
      // The reader fails on the octet and frames on from the next one.
      field_size_ = 0;
      if (!discarding_) {
        primary_ = false;
        keeping_packet_ = true;
        held_before_ = holds_packets_;
        packet_offset_ = position_;
        keep(ByteSpan(&octet, 1), out);
        if (!discarding_) holds_packets_ = true;
      }
      return;
    case FrameStatus::kPacket:
      break;
  }
  start_packet(tag_, out);
  if (length.kind == BodyLength::Kind::kToEnd) {
    phase_ = Phase::kToEnd;
  } else {
    start_piece(length.octets, length.kind == BodyLength::Kind::kPartial, out);
  }
}

void KeyCutter::take_length_octet(uint8_t octet, std::vector<KeyPiece>* out) {
  field_[field_size_++] = octet;
  ByteReader in(ByteSpan(field_, field_size_));
  BodyLength length;
  if (read_new_length(in, &length) == FrameStatus::kShort) return;
  keep(ByteSpan(field_, field_size_), out);
  start_piece(length.octets, length.kind == BodyLength::Kind::kPartial, out);
}

void KeyCutter::start_packet(uint8_t tag, std::vector<KeyPiece>* out) {
  primary_ = is_primary_key_tag(tag);
  packet_unreadable_ = false;
  held_before_ = holds_packets_;
  // The header octets were taken one by one; this one is the last.
  packet_offset_ = position_ - (field_size_ - 1);
  primary_body_.clear();
  if (discarding_) {
    // Only a primary key packet may end a key that was given up.
    keeping_packet_ = primary_;
    if (keeping_packet_) key_.clear();
  } else {
    keeping_packet_ = true;
  }
  packet_start_ = key_.size();
  keep(ByteSpan(field_, field_size_), out);
  field_size_ = 0;
}

void KeyCutter::start_piece(uint32_t octets, bool partial, std::vector<KeyPiece>* out) {
  remaining_ = octets;
  partial_ = partial;
  phase_ = Phase::kBody;
  field_size_ = 0;
  // A length that claims more room than is left gives the key up before any
  // of the body arrives.
  check_room(remaining_, out);
  if (remaining_ == 0 && !partial_) end_packet(out);
}

void KeyCutter::take_body(ByteSpan octets, std::vector<KeyPiece>* out) {
  if (!keeping_packet_) return;
  keep(octets, out);
  if (keeping_packet_ && primary_) {
    try {
      primary_body_.insert(primary_body_.end(), octets.begin(), octets.end());
    } catch (const std::bad_alloc&) {
      give_up(out, true);
    }
  }
}

void KeyCutter::keep(ByteSpan octets, std::vector<KeyPiece>* out) {
  check_room(octets.size(), out);
  if (!keeping_packet_ && discarding_) return;
  try {
    key_.insert(key_.end(), octets.begin(), octets.end());
  } catch (const std::bad_alloc&) {
    give_up(out, true);
  }
}

void KeyCutter::check_room(uint64_t more, std::vector<KeyPiece>* out) {
  if (!keeping_packet_ && discarding_) return;
  if (more <= max_ && key_.size() <= max_ - more) return;
  give_up(out);
}

void KeyCutter::give_up(std::vector<KeyPiece>* out, bool out_of_memory) {
  // A primary key packet that is too large is taken to start a key of its
  // own, which is too large: what came before it is a key like any other.
  if (primary_ && keeping_packet_ && !discarding_ && held_before_) cut_before_packet(out);
  out->push_back(OversizedKey{discarding_ ? packet_offset_ : key_offset_, out_of_memory});
  key_.clear();
  key_.shrink_to_fit();
  primary_body_.clear();
  primary_body_.shrink_to_fit();
  discarding_ = true;
  keeping_packet_ = false;
  holds_packets_ = false;
}

void KeyCutter::cut_before_packet(std::vector<KeyPiece>* out) {
  KeyRun run;
  run.offset = key_offset_;
  run.packets.assign(key_.begin(), key_.begin() + static_cast<std::ptrdiff_t>(packet_start_));
  run.unreadable_start = unreadable_start_;
  out->push_back(std::move(run));
  key_.erase(key_.begin(), key_.begin() + static_cast<std::ptrdiff_t>(packet_start_));
  key_offset_ = packet_offset_;
  packet_start_ = 0;
  // A primary key packet too large to look at is taken for one the reader
  // reads (give_up); one that was looked at says so.
  unreadable_start_ = packet_unreadable_;
}

void KeyCutter::end_packet(std::vector<KeyPiece>* out) {
  phase_ = Phase::kHeader;
  field_size_ = 0;
  if (!keeping_packet_) return;
  if (primary_) {
    const KeyStart start = key_start(tag_, primary_body_);
    const bool starts = start != KeyStart::kNone;
    packet_unreadable_ = start == KeyStart::kUnreadable;
    primary_body_.clear();
    if (discarding_) {
      if (starts) {
        // The key that was given up ends here; this packet starts the next.
        discarding_ = false;
        key_offset_ = packet_offset_;
        unreadable_start_ = packet_unreadable_;
        holds_packets_ = true;
      } else {
        key_.clear();
      }
      return;
    }
    if (starts && held_before_) {
      cut_before_packet(out);
    } else if (!held_before_) {
      unreadable_start_ = packet_unreadable_;  // the stream's first key
    }
    holds_packets_ = true;
    return;
  }
  if (!is_passed_over_tag(tag_)) holds_packets_ = true;
}

void KeyCutter::finish(std::vector<KeyPiece>* out) {
  switch (phase_) {
    case Phase::kHeader:
      // A header cut short: the reader fails there and takes the rest of the
      // stream with it.
      if (field_size_ > 0 && !discarding_) {
        primary_ = false;
        keeping_packet_ = true;
        packet_offset_ = position_ - field_size_;
        keep(ByteSpan(field_, field_size_), out);
        if (!discarding_) holds_packets_ = true;
      }
      break;
    case Phase::kLength:
    case Phase::kBody:
      // A packet cut short, in its body or after a partial piece.
      keep(ByteSpan(field_, field_size_), out);
      if (keeping_packet_ && !discarding_) holds_packets_ = true;
      break;
    case Phase::kToEnd:
      end_packet(out);
      break;
  }
  if (!discarding_ && holds_packets_) {
    KeyRun run;
    run.offset = key_offset_;
    run.packets = std::move(key_);
    run.unreadable_start = unreadable_start_;
    out->push_back(std::move(run));
  }
  *this = KeyCutter(max_);
}

KeyRunReading read_key_run(ByteSpan packets, std::optional<Error> fault,
                           const ReadingRules& rules) {
  KeyRingOutcome outcome = read_key_ring_outcome(packets, std::move(fault), rules);
  KeyRunReading r;
  if (outcome.ended) {
    r.error = std::move(outcome.ended);
    r.ends_read = true;
  } else if (outcome.keys.empty() && outcome.last_dropped) {
    r.error = std::move(outcome.last_dropped);
  } else {
    r.keys = std::move(outcome.keys);
  }
  return r;
}

KeyRingJudge::Verdict KeyRingJudge::take(const std::optional<Error>& error, bool ends_read,
                                         bool unreadable_start) {
  if (failure_) return Verdict::kIgnore;
  if (error && ends_read) {
    failure_ = *error;
    return Verdict::kFailure;
  }
  // Read alone, such a run is a key that fails at its first packet; within
  // the block the reader is still passing over the dropped key before it.
  if (error && unreadable_start && after_drop_) return Verdict::kPassed;
  ++keys_met_;
  after_drop_ = error.has_value();
  return error ? Verdict::kDrop : Verdict::kKeep;
}

KeyRingJudge::Verdict KeyRingJudge::take_dropped() {
  if (failure_) return Verdict::kIgnore;
  ++keys_met_;
  after_drop_ = true;
  return Verdict::kDrop;
}

std::optional<Error> KeyRingJudge::finish(std::optional<Error> fault) {
  if (!failure_ && fault) failure_ = std::move(fault);
  std::optional<Error> failure = std::move(failure_);
  failure_.reset();
  after_drop_ = false;
  keys_met_ = 0;
  return failure;
}

KeyRingReading read_key_ring_runs(ByteSpan body, std::optional<Error> fault) {
  KeyCutter cutter(std::numeric_limits<size_t>::max());
  std::vector<KeyPiece> pieces;
  cutter.feed(body, &pieces);
  cutter.finish(&pieces);

  KeyRingReading reading;
  KeyRingJudge judge;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& run = std::get<KeyRun>(pieces[i]);
    const bool last = i + 1 == pieces.size();
    KeyRunReading key = read_key_run(run.packets, last ? std::move(fault) : std::nullopt);
    if (last) fault.reset();
    switch (judge.take(key.error, key.ends_read, run.unreadable_start)) {
      case KeyRingJudge::Verdict::kKeep:
        for (Entity& e : key.keys) reading.keys.push_back(std::move(e));
        break;
      case KeyRingJudge::Verdict::kDrop:
        reading.dropped.push_back({judge.key_number(), std::move(*key.error)});
        break;
      case KeyRingJudge::Verdict::kPassed:
      case KeyRingJudge::Verdict::kFailure:
      case KeyRingJudge::Verdict::kIgnore:
        break;
    }
  }
  reading.failure = judge.finish(std::move(fault));
  if (reading.failure) {
    reading.keys.clear();
    reading.dropped.clear();
  }
  return reading;
}

}  // namespace openpgp
