// The block rule that keyconv and keystore share: the keys of an armored
// block stand or fall together, by the key-ring reader's rules
// (openpgp::KeyRingJudge), while in a binary stream every key stands on its
// own. A BlockGate takes a command's keys in input order, has what they gave
// held until their block's end tells whether it stands, and then has the
// kept keys and the reports of the dropped ones handed on, or the block's
// failure reported. What a kept key becomes (keyconv's records, keystore's
// stored keys) and how a block is held (keyconv spills to a temporary file,
// keystore stores a large block as it is read) are the command's.
#ifndef INGEST_BLOCK_GATE_H_
#define INGEST_BLOCK_GATE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/openpgp/error.h"
#include "internal/openpgp/key_runs.h"
#include "internal/service/ingest/jobs.h"

namespace ingest {

// dropped_key_text is the report of a dropped key, number `key` of its
// block or stream: "PROGRAM: FILE: block B, key K: reason".
std::string dropped_key_text(std::string_view program, const KeyItem& item, size_t key);

// BlockGate judges the keys of a command. `Keeper` is the command, which
// does with what stands:
//   void keep(Item item, const KeyItem& job, size_t key);
//       a kept key's item (the key numbered as in reports);
//   void report_dropped(std::string line);
//       the report of a dropped key, whose block stands;
//   void report_failure(std::string line, size_t passed_on);
//       "PROGRAM: FILE: block B: reason" for a block that fails, of which
//       `passed_on` items were handed on before its end.
// `Held` holds a block until its end:
//   void hold(Item item, const KeyItem& job, size_t key, Keeper& keeper);
//   void hold_report(std::string line);
//   size_t drop();
//       drops what is held; the number of the block's items it handed to
//       the keeper before the block's end (it may, to bound its memory);
//   int release(Keeper& keeper);
//       hands everything held to the keeper, in order, and empties; 0, or
//       the errno of a failure to give back what was held.
template <typename Held, typename Keeper>
class BlockGate {
 public:
  BlockGate(std::string_view program, Keeper& keeper) : program_(program), keeper_(keeper) {}
  BlockGate(const BlockGate&) = delete;
  BlockGate& operator=(const BlockGate&) = delete;

  // take judges one key, whose work gave `items`: in a binary stream they
  // are kept (or the key is reported dropped) at once; in an armored block
  // they are held. Kept items are moved from.
  template <typename Items>
  void take(const KeyItem& job, Items& items) {
    if (job.place->binary) {
      if (job.error || job.out_of_memory) {
        keeper_.report_dropped(dropped_key_text(program_, job, job.key));
      }
      for (auto& item : items) keeper_.keep(std::move(item), job, job.key);
      return;
    }
    using Verdict = openpgp::KeyRingJudge::Verdict;
    const Verdict verdict = job.out_of_memory || job.given_up
                                ? judge_.take_dropped()
                                : judge_.take(job.error, job.ends_read, job.unreadable_start);
    switch (verdict) {
      case Verdict::kKeep:
        for (auto& item : items) held_.hold(std::move(item), job, judge_.key_number(), keeper_);
        break;
      case Verdict::kDrop:
        held_.hold_report(dropped_key_text(program_, job, judge_.key_number()));
        break;
      case Verdict::kFailure:
        passed_on_ += held_.drop();
        break;
      case Verdict::kPassed:
      case Verdict::kIgnore:
        break;
    }
  }

  // end ends the armored block at `place`, with the armor fault that no
  // key's reading met: the held block is released, or dropped and its
  // failure reported. Returns 0, or the errno of a holding place that could
  // not give back what it held (what it gave is handed on).
  int end(const Place& place, std::optional<openpgp::Error> fault) {
    std::optional<openpgp::Error> failure = judge_.finish(std::move(fault));
    if (!failure) return held_.release(keeper_);
    const size_t passed_on = passed_on_ + held_.drop();
    passed_on_ = 0;
    keeper_.report_failure(place_text(program_, place) + ": " + failure->text, passed_on);
    return 0;
  }

  // held is the holding place, for what it holds of the block at hand.
  const Held& held() const { return held_; }

 private:
  const std::string_view program_;
  Keeper& keeper_;
  openpgp::KeyRingJudge judge_;
  Held held_;
  size_t passed_on_ = 0;  // of the block at hand, before a failure dropped it
};

}  // namespace ingest

#endif  // INGEST_BLOCK_GATE_H_
