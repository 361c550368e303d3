// The bookkeeping of one Store::put: a slot per fingerprint, holding the key
// stored before the put and the key as the put has brought it so far, and
// the hand-over of the texts stored to the put's results. Store::put alone
// uses it; the rules of what a put changes are in store.cc.
//
// The ownership rule. A result shows a key's text and, for an inserted key,
// its user IDs with their fresh tokens; a load's key texts are most of what
// it stores, so they are moved to the results, never copied. While the put
// runs, every text has one home, the row of its slot, and a result that is
// to show the text as it is now is only named its owner: packet_owner for
// the text, uids_owner for the user IDs. When the slot's key changes while
// it has an owner (changing), the owner takes a copy of what it was to show,
// for it shows the key as its own key left it. Once the put is committed,
// and nothing more is read from the slots, hand_over moves each text to its
// owner, and moves each key a slot took from the put's keys (pending_from)
// back to its place there, for the caller to free where it will.
#ifndef STORE_PUT_SLOTS_H_
#define STORE_PUT_SLOTS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/service/storage/records.h"
#include "internal/service/store/store.h"
#include "internal/service/store/stored_key.h"

namespace storage {

// kNoResult stands for no result of a put.
inline constexpr size_t kNoResult = static_cast<size_t>(-1);

// KeySlot is what one fingerprint of a put comes to: the key stored before
// the put, and the state the put has brought it to so far.
struct KeySlot {
  std::optional<StoredKey> stored;
  std::optional<PreparedKey> pending;  // the key as it is to be stored
  bool input_changed = false;          // only the stored input digest changes
  // pending_from is the put's key that `pending` was moved from, while it
  // still holds it.
  size_t pending_from = kNoResult;
  // packet_owner is the last result whose packet is the slot's text as it
  // is now.
  size_t packet_owner = kNoResult;
  // uids_owner is the result that inserted `pending`, while it holds it:
  // that result's new user IDs are all of pending's.
  size_t uids_owner = kNoResult;
  // keys counts the put's keys of the slot's fingerprint.
  size_t keys = 0;

  const KeyRow* current() const {
    return pending ? &pending->row : stored ? &stored->row : nullptr;
  }
};

// Slots are the slots of one put, in the order their fingerprints were
// first met, each found by its fingerprint.
class Slots {
 public:
  explicit Slots(std::vector<PutResult>& results);

  // of gives the slot of `fingerprint`, made empty if it is new; the text
  // the caller names it by must outlive the put.
  KeySlot& of(std::string_view fingerprint);
  KeySlot* find(std::string_view fingerprint);

  // take_packet has result `i` show the slot's text as it is now.
  void take_packet(KeySlot& slot, size_t i);
  // take_uids has result `i`, which inserted the slot's key, show its user
  // IDs as new.
  void take_uids(KeySlot& slot, size_t i) { slot.uids_owner = i; }
  // changing is called before the slot's key changes: a result that shows
  // the key as it was gets its own copy of what it shows now.
  void changing(KeySlot& slot);
  // hand_over gives each result still owed its text the text itself, and
  // each result that inserted a key the texts of its user IDs, once nothing
  // is to be stored from the slots any more; and each key that a slot took
  // from `keys` back to its place there.
  void hand_over(std::vector<PreparedKey>& keys);

  std::vector<KeySlot>& all() { return slots_; }

 private:
  void give_copy(KeySlot& slot);

  std::vector<PutResult>& results_;
  std::vector<KeySlot> slots_;
  std::unordered_map<std::string_view, size_t> index_;
};

// new_uid_records gives the user IDs of `merged` that `before` does not
// hold, with their fresh tokens.
std::vector<PGPUid> new_uid_records(const KeyRow& merged, const KeyRow* before);

}  // namespace storage

#endif  // STORE_PUT_SLOTS_H_
