/*
 * Cuts a block's packets into runs, reads each run separately and folds the results, in order,
 * into one outcome. read_block drives this: KeyCutter makes the runs, read_key turns each into
 * keys or an error, and BlockJudge holds the state that lets earlier runs decide what a later one
 * means. key_records turns keys into JSON text.
 */
#include "internal/cmd/keyconv/block.h"

#include <limits>
#include <variant>

#include "internal/cmd/keyconv/split.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/json.h"

namespace keyconv {

// An error that ended the read wins over keys already read, and a dropped key counts only when no
// key came out, so keys and error are never both set.
KeyReading read_key(openpgp::ByteSpan packets, std::optional<openpgp::Error> fault) {
  openpgp::KeyRingOutcome outcome = openpgp::read_key_ring_outcome(packets, std::move(fault));
  KeyReading r;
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

BlockJudge::Verdict BlockJudge::take(const std::optional<openpgp::Error>& error, bool ends_read,
                                     bool unreadable_start) {
  if (failure_) return Verdict::kIgnore;
  if (error && ends_read) {
    failure_ = *error;
    return Verdict::kFailure;
  }
  // Read alone, such a run is a key that fails at its first packet; within
  // the block the reader is still passing over the dropped key before it.
  if (error && unreadable_start && after_drop_) return Verdict::kPassed;
  // Passed runs return above, so they take no number and leave after_drop_ set. Runs that are
  // good, failed, failed with unreadable_start, good give kKeep 1, kDrop 2, kPassed still 2, kKeep
  // 3.
  ++keys_met_;
  after_drop_ = error.has_value();
  return error ? Verdict::kDrop : Verdict::kKeep;
}

BlockJudge::Verdict BlockJudge::take_dropped() {
  if (failure_) return Verdict::kIgnore;
  ++keys_met_;
  after_drop_ = true;
  return Verdict::kDrop;
}

std::optional<openpgp::Error> BlockJudge::finish(std::optional<openpgp::Error> fault) {
  if (!failure_ && fault) failure_ = std::move(fault);
  std::optional<openpgp::Error> failure = std::move(failure_);
  // A moved-from optional still holds a value; without the reset a reused judge would ignore every
  // run.
  failure_.reset();
  after_drop_ = false;
  keys_met_ = 0;
  return failure;
}

BlockReading read_block(openpgp::ByteSpan body, std::optional<openpgp::Error> fault) {
  KeyCutter cutter(std::numeric_limits<size_t>::max());
  std::vector<KeyPiece> pieces;
  cutter.feed(body, &pieces);
  cutter.finish(&pieces);

  BlockReading reading;
  BlockJudge judge;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& run = std::get<KeyRun>(pieces[i]);
    const bool last = i + 1 == pieces.size();
    KeyReading key = read_key(run.packets, last ? std::move(fault) : std::nullopt);
    // The move leaves fault engaged, and finish would then fail a block whose last key was merely
    // dropped. With no pieces, fault reaches finish untouched.
    if (last) fault.reset();
    switch (judge.take(key.error, key.ends_read, run.unreadable_start)) {
      case BlockJudge::Verdict::kKeep:
        for (openpgp::Entity& e : key.keys) reading.keys.push_back(std::move(e));
        break;
      case BlockJudge::Verdict::kDrop:
        reading.dropped.push_back({judge.key_number(), std::move(*key.error)});
        break;
      case BlockJudge::Verdict::kPassed:
      case BlockJudge::Verdict::kFailure:
      case BlockJudge::Verdict::kIgnore:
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

// A failed conversion gives an empty list, just as no keys would.
std::vector<std::string> key_records(const std::vector<openpgp::Entity>& keys) {
  std::vector<std::string> records;
  storage::PGPkeyList converted = storage::ConverterPgpToService(keys);
  if (!converted) return records;
  records.reserve(converted->size());
  for (const storage::PGPkey& key : *converted) {
    std::string& text = records.emplace_back();
    storage::append_json_key(text, key);
  }
  return records;
}

}  // namespace keyconv
