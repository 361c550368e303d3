/*
 * Settles which result of a put receives each key's text and user IDs, copying a text only when
 * another result takes it over or the key changes, and moving it otherwise. An index maps each
 * fingerprint to a position in the slot list. Owners are paid early, through give_copy and
 * changing, or at the end by hand_over, which leaves the rows' texts moved out.
 */
#include "internal/service/store/put_slots.h"

#include <unordered_set>
#include <utility>

namespace storage {
namespace {

// taken_uid_record is a user ID new to the store as its record, with its
// fresh token, taking the row's texts: for a row that has been stored.
PGPUid taken_uid_record(UidRow& uid, const std::string& fingerprint) {
  PGPUid record;
  record.Verify = uid.verified;
  record.Token = std::move(uid.token);
  record.Email = std::move(uid.email);
  record.Name = std::move(uid.name);
  record.Fingerprint = fingerprint;
  return record;
}

}  // namespace

std::vector<PGPUid> new_uid_records(const KeyRow& merged, const KeyRow* before) {
  std::unordered_set<std::string_view> known;
  if (before) {
    // The set views the names in `before` without copying them; with a null `before` it stays
    // empty, so each user ID counts as new.
    for (const UidRow& uid : before->uids) known.insert(uid.name);
  }
  std::vector<PGPUid> records;
  for (const UidRow& uid : merged.uids) {
    if (!known.contains(uid.name)) records.push_back(record_of(uid, merged.fingerprint, true));
  }
  return records;
}

Slots::Slots(std::vector<PutResult>& results) : results_(results) {
  // References from of and find stay valid while slots are added, provided the put meets no more
  // fingerprints than it has results.
  slots_.reserve(results.size());
  index_.reserve(results.size());
}

KeySlot& Slots::of(std::string_view fingerprint) {
  auto [it, added] = index_.try_emplace(fingerprint, slots_.size());
  if (added) slots_.emplace_back();
  return slots_[it->second];
}

KeySlot* Slots::find(std::string_view fingerprint) {
  auto it = index_.find(fingerprint);
  return it == index_.end() ? nullptr : &slots_[it->second];
}

void Slots::take_packet(KeySlot& slot, size_t i) {
  // If results 0 and 1 show the same text, 0 gets a copy here and 1 later receives the original.
  give_copy(slot);
  slot.packet_owner = i;
}

void Slots::changing(KeySlot& slot) {
  give_copy(slot);
  if (slot.uids_owner != kNoResult) {
    results_[slot.uids_owner].record.Uids = new_uid_records(*slot.current(), nullptr);
    slot.uids_owner = kNoResult;
  }
}

void Slots::hand_over(std::vector<PreparedKey>& keys) {
  for (KeySlot& slot : slots_) {
    if (slot.packet_owner != kNoResult) {
      KeyRow& row = slot.pending ? slot.pending->row : slot.stored->row;
      results_[slot.packet_owner].record.Packet = std::move(row.packet);
      slot.packet_owner = kNoResult;
    }
    if (slot.uids_owner != kNoResult) {
      PGPkey& record = results_[slot.uids_owner].record;
      record.Uids.reserve(slot.pending->row.uids.size());
      for (UidRow& uid : slot.pending->row.uids) {
        record.Uids.push_back(taken_uid_record(uid, record.Fingerprint));
      }
      slot.uids_owner = kNoResult;
    }
    if (slot.pending_from != kNoResult) {
      // This comes last because the steps above still take texts out of the pending row.
      keys[slot.pending_from] = std::move(*slot.pending);
      slot.pending.reset();
      slot.pending_from = kNoResult;
    }
  }
}

void Slots::give_copy(KeySlot& slot) {
  if (slot.packet_owner == kNoResult) return;
  results_[slot.packet_owner].record.Packet = slot.current()->packet;
  slot.packet_owner = kNoResult;
}

}  // namespace storage
