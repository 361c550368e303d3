#include "internal/service/store/store.h"

#include <openssl/crypto.h>

#include <atomic>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/openpgp/keyring.h"

namespace storage {
namespace {

using openpgp::Bytes;
using openpgp::Error;
using openpgp::Result;
using openpgp::Status;

// Transaction rolls back whatever it did not commit, so that every way out
// of an operation leaves the store as it was.
class Transaction {
 public:
  explicit Transaction(Backend& backend) : backend_(backend) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) backend_.rollback();
  }

  Status begin_write() { return begin(backend_.begin_write()); }
  Status begin_lookup() { return begin(backend_.begin_lookup()); }
  Status commit() {
    open_ = false;
    Status s = backend_.commit();
    if (!s) backend_.rollback();
    return s;
  }

 private:
  Status begin(Status s) {
    open_ = s.ok();
    return s;
  }

  Backend& backend_;
  bool open_ = false;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// parse_hex reads hex digits of either case, after an optional "0x".
std::optional<Bytes> parse_hex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

bool is_fingerprint_size(size_t octets) { return octets == 20 || octets == 32; }

PGPUid uid_record(const UidRow& uid, const std::string& fingerprint, bool with_token) {
  PGPUid record;
  record.Verify = uid.verified;
  if (with_token) record.Token = uid.token;
  record.Email = uid.email;
  record.Name = uid.name;
  record.Fingerprint = fingerprint;
  return record;
}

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

// key_record is a stored key as its record: never with a token, for the
// store holds none.
PGPkey key_record(const KeyRow& row) {
  PGPkey record;
  record.Packet = row.packet;
  record.Fingerprint = row.fingerprint;
  record.Uids.reserve(row.uids.size());
  for (const UidRow& uid : row.uids) record.Uids.push_back(uid_record(uid, row.fingerprint, false));
  return record;
}

// new_uid_records gives the user IDs of `merged` that `before` does not hold,
// with their fresh tokens.
std::vector<PGPUid> new_uid_records(const KeyRow& merged, const KeyRow* before) {
  std::unordered_set<std::string_view> known;
  if (before) {
    for (const UidRow& uid : before->uids) known.insert(uid.name);
  }
  std::vector<PGPUid> records;
  for (const UidRow& uid : merged.uids) {
    if (!known.contains(uid.name)) records.push_back(uid_record(uid, merged.fingerprint, true));
  }
  return records;
}

// read_key_again gives `key` back the parsed key its packet holds, when the
// caller kept only the row (a load frees each parsed key on the thread that
// read it): the merge works on it.
Status read_key_again(PreparedKey& key) {
  if (!key.key.primary.fingerprint.empty()) return Status::success();
  Result<std::vector<openpgp::Entity>> read =
      openpgp::read_key_ring(openpgp::as_bytes(key.row.packet));
  if (!read)
    return Error{read.error().kind, "key to merge does not read again: " + read.error().text};
  if (read->size() != 1) {
    return Error::invalid_data("key to merge reads again as " + std::to_string(read->size()) +
                               " keys");
  }
  key.key = std::move(read->front());
  return Status::success();
}

// merge_into merges `key` into `base`, reading `key` again first when the
// caller kept only its row.
Result<PreparedKey> merge_into(const StoredKey& base, PreparedKey& key, const KeyPolicy& policy) {
  if (Status again = read_key_again(key); !again) return again.error();
  return merge_key(base, key, policy);
}

// side_by_side runs work(0) ... work(count - 1) on up to `threads` threads,
// this one among them, and returns once all are done. A thread that cannot
// be started leaves its share to the others. Running out of memory on any
// thread reaches the caller as std::bad_alloc, once all are done.
template <typename Work>
void side_by_side(size_t count, unsigned threads, Work work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> out_of_memory{false};
  auto run = [&] {
    try {
      for (;;) {
        const size_t i = next.fetch_add(1);
        if (i >= count || out_of_memory.load()) return;
        work(i);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  };
  std::vector<std::thread> started;
  try {
    started.reserve(threads);
    for (unsigned t = 1; t < threads && t < count; ++t) started.emplace_back(run);
  } catch (const std::exception&) {
    // Fewer threads: the ones there take the rest.
  }
  run();
  for (std::thread& t : started) t.join();
  if (out_of_memory) throw std::bad_alloc();
}

// kNoResult stands for no result of a put.
constexpr size_t kNoResult = static_cast<size_t>(-1);

// KeySlot is what one fingerprint of a put comes to: the key stored before
// the put, and the state the put has brought it to so far.
struct KeySlot {
  std::optional<StoredKey> stored;
  std::optional<PreparedKey> pending;  // the key as it is to be stored
  bool input_changed = false;          // only the stored input digest changes
  // pending_from is the put's key that `pending` was moved from, while it
  // still holds it (kNoResult: none).
  size_t pending_from = kNoResult;
  // packet_owner is the last result whose packet is the slot's text as it
  // is now: it takes that text once the put is stored, rather than a copy
  // of it (a load's key texts are most of what it stores).
  size_t packet_owner = kNoResult;
  // keys counts the put's keys of the slot's fingerprint.
  size_t keys = 0;
  // uids_owner is the result that inserted `pending`, while it holds it:
  // that result's new user IDs are all of pending's, whose texts it takes
  // once the put is stored.
  size_t uids_owner = kNoResult;

  const KeyRow* current() const {
    return pending ? &pending->row : stored ? &stored->row : nullptr;
  }
};

// Slots are the slots of one put, in the order their fingerprints were
// first met, each found by its fingerprint.
class Slots {
 public:
  explicit Slots(std::vector<PutResult>& results) : results_(results) {
    slots_.reserve(results.size());
    index_.reserve(results.size());
  }

  // of gives the slot of `fingerprint`, made empty if it is new; the text
  // the caller names it by must outlive the put.
  KeySlot& of(std::string_view fingerprint) {
    auto [it, added] = index_.try_emplace(fingerprint, slots_.size());
    if (added) slots_.emplace_back();
    return slots_[it->second];
  }
  KeySlot* find(std::string_view fingerprint) {
    auto it = index_.find(fingerprint);
    return it == index_.end() ? nullptr : &slots_[it->second];
  }

  // take_packet has result `i` show the slot's text as it is now.
  void take_packet(KeySlot& slot, size_t i) {
    give_copy(slot);
    slot.packet_owner = i;
  }
  // take_uids has result `i`, which inserted the slot's key, show its user
  // IDs as new.
  void take_uids(KeySlot& slot, size_t i) { slot.uids_owner = i; }
  // changing is called before the slot's key changes: a result that shows
  // the key as it was gets its own copy of what it shows now.
  void changing(KeySlot& slot) {
    give_copy(slot);
    if (slot.uids_owner != kNoResult) {
      results_[slot.uids_owner].new_uids = new_uid_records(*slot.current(), nullptr);
      slot.uids_owner = kNoResult;
    }
  }
  // hand_over gives each result still owed its text the text itself, and
  // each result that inserted a key the texts of its user IDs, once nothing
  // is to be stored from the slots any more; and each key that a slot took
  // from `keys` back to its place there.
  void hand_over(std::vector<PreparedKey>& keys) {
    for (KeySlot& slot : slots_) {
      if (slot.packet_owner != kNoResult) {
        KeyRow& row = slot.pending ? slot.pending->row : slot.stored->row;
        results_[slot.packet_owner].packet = std::move(row.packet);
        slot.packet_owner = kNoResult;
      }
      if (slot.uids_owner != kNoResult) {
        PutResult& result = results_[slot.uids_owner];
        result.new_uids.reserve(slot.pending->row.uids.size());
        for (UidRow& uid : slot.pending->row.uids) {
          result.new_uids.push_back(taken_uid_record(uid, result.fingerprint));
        }
        slot.uids_owner = kNoResult;
      }
      if (slot.pending_from != kNoResult) {
        keys[slot.pending_from] = std::move(*slot.pending);
        slot.pending.reset();
        slot.pending_from = kNoResult;
      }
    }
  }

  std::vector<KeySlot>& all() { return slots_; }

 private:
  void give_copy(KeySlot& slot) {
    if (slot.packet_owner == kNoResult) return;
    results_[slot.packet_owner].packet = slot.current()->packet;
    slot.packet_owner = kNoResult;
  }

  std::vector<PutResult>& results_;
  std::vector<KeySlot> slots_;
  std::unordered_map<std::string_view, size_t> index_;
};

}  // namespace

Result<std::vector<PutResult>> Store::put(std::vector<PreparedKey> keys,
                                          std::vector<PreparedKey>* spent) {
  std::vector<PutResult> results(keys.size());
  if (keys.empty()) return results;

  Transaction transaction(*backend_);
  if (Status s = transaction.begin_write(); !s) return s.error();

  // Each slot is named by its first result's fingerprint, which stays put.
  Slots slots(results);
  std::vector<Bytes> fingerprints;
  fingerprints.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const KeyRow& row = keys[i].row;
    if (row.handles.empty()) return Error::invalid_argument("put: a key without its handles");
    results[i].fingerprint = row.fingerprint;
    ++slots.of(results[i].fingerprint).keys;
    fingerprints.push_back(row.handles.front().fingerprint);
  }
  Result<std::vector<StoredKey>> stored = backend_->keys_by_fingerprint(fingerprints);
  if (!stored) return stored.error();
  for (StoredKey& key : *stored) {
    if (KeySlot* slot = slots.find(key.row.fingerprint)) slot->stored = std::move(key);
  }

  // A key that alone of the put has its fingerprint, and is stored, merges
  // with the stored key whatever the rest of the put does: those merges
  // are made first, side by side.
  std::vector<std::optional<Result<PreparedKey>>> merged_alone;
  if (merge_threads_ > 1) {
    std::vector<std::pair<size_t, const StoredKey*>> alone;  // a key, and what it merges into
    for (size_t i = 0; i < keys.size(); ++i) {
      const KeySlot& slot = slots.of(results[i].fingerprint);
      if (slot.keys == 1 && slot.stored &&
          (policy_.trust || slot.stored->row.input != keys[i].row.input)) {
        alone.emplace_back(i, &*slot.stored);
      }
    }
    if (alone.size() > 1) {
      merged_alone.resize(keys.size());
      side_by_side(alone.size(), merge_threads_, [&](size_t n) {
        const auto [i, base] = alone[n];
        merged_alone[i] = merge_into(*base, keys[i], policy_);
      });
    }
  }

  for (size_t i = 0; i < keys.size(); ++i) {
    PreparedKey& key = keys[i];
    PutResult& result = results[i];
    KeySlot& slot = slots.of(result.fingerprint);
    const KeyRow* current = slot.current();
    if (!current) {
      result.change = PutResult::Change::kInserted;
      result.dropped_certifications = key.dropped_certifications;
      slot.pending = std::move(key);
      slot.pending_from = i;
      slots.take_packet(slot, i);
      slots.take_uids(slot, i);
      continue;
    }
    if (current->input == key.row.input && !policy_.trust) {
      result.change = PutResult::Change::kUnchanged;
      slots.take_packet(slot, i);
      continue;
    }
    Result<PreparedKey> merged = Error::internal("not merged");
    if (!merged_alone.empty() && merged_alone[i]) {
      merged = std::move(*merged_alone[i]);
    } else {
      merged = merge_into(StoredKey{slot.stored ? slot.stored->id : 0, *current}, key, policy_);
    }
    if (!merged) {
      result.change = PutResult::Change::kRejected;
      result.reason = merged.error().text;
      continue;
    }
    result.dropped_certifications = merged->dropped_certifications;
    const bool same = merged->row.packet == current->packet && [&] {
      for (size_t u = 0; u < current->uids.size(); ++u) {
        if (merged->row.uids[u].verified != current->uids[u].verified) {
          return false;
        }
      }
      return merged->row.uids.size() == current->uids.size();
    }();
    if (same) {
      result.change = PutResult::Change::kUnchanged;
      slots.take_packet(slot, i);
      if (!slot.pending) {
        slot.input_changed = slot.stored->row.input != key.row.input;
        slot.stored->row.input = key.row.input;
      } else {
        slot.pending->row.input = key.row.input;
      }
      continue;
    }
    result.change = PutResult::Change::kMerged;
    result.new_uids = new_uid_records(merged->row, current);
    slots.changing(slot);
    slot.pending = std::move(*merged);
    slot.pending_from = kNoResult;
    slots.take_packet(slot, i);
  }

  std::vector<const KeyRow*> inserts;
  std::vector<Backend::Replacement> replacements;
  for (KeySlot& slot : slots.all()) {
    if (slot.pending && !slot.stored) {
      inserts.push_back(&slot.pending->row);
    } else if (slot.pending) {
      replacements.push_back({slot.stored->id, &slot.pending->row});
    } else if (slot.input_changed) {
      if (Status s = backend_->set_input(slot.stored->id, slot.stored->row.input); !s) {
        return s.error();
      }
    }
  }
  if (!replacements.empty()) {
    if (Status s = backend_->replace_keys(replacements); !s) return s.error();
  }
  if (!inserts.empty()) {
    if (Status s = backend_->insert_keys(inserts); !s) return s.error();
  }
  if (Status s = transaction.commit(); !s) return s.error();
  slots.hand_over(keys);
  if (spent) *spent = std::move(keys);
  return results;
}

Result<std::vector<bool>> Store::known_inputs(std::span<const Digest> inputs) {
  if (inputs.empty()) return std::vector<bool>{};
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_lookup(); !s) return s.error();
  Result<std::vector<bool>> known = backend_->known_inputs(inputs, policy_.trust);
  if (!known) return known.error();
  if (Status s = transaction.commit(); !s) return s.error();
  return known;
}

Result<std::vector<PGPkey>> Store::get(std::string_view fingerprint_or_key_id) {
  std::optional<Bytes> value = parse_hex(fingerprint_or_key_id);
  Backend::By by = Backend::By::kKeyId;
  if (value && is_fingerprint_size(value->size())) {
    by = Backend::By::kFingerprint;
  } else if (!value || value->size() != 8) {
    return Error::invalid_argument("not a fingerprint (40 or 64 hex digits) or key ID (16): " +
                                   std::string(fingerprint_or_key_id));
  }
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_lookup(); !s) return s.error();
  Result<std::vector<StoredKey>> found = backend_->find_keys(by, *value);
  if (!found) return found.error();
  if (Status s = transaction.commit(); !s) return s.error();
  std::vector<PGPkey> records;
  records.reserve(found->size());
  for (const StoredKey& key : *found) records.push_back(key_record(key.row));
  return records;
}

Result<std::vector<PGPkey>> Store::find(std::string_view email, Match match) {
  const std::string wanted = email_key(email);
  if (wanted.empty()) return std::vector<PGPkey>{};
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_lookup(); !s) return s.error();
  Result<std::vector<StoredKey>> found = backend_->find_keys(
      Backend::By::kEmailKey,
      openpgp::ByteSpan(reinterpret_cast<const uint8_t*>(wanted.data()), wanted.size()));
  if (!found) return found.error();
  if (Status s = transaction.commit(); !s) return s.error();

  std::vector<PGPkey> records;
  for (const StoredKey& key : *found) {
    if (match == Match::kAll) {
      records.push_back(key_record(key.row));
      continue;
    }
    bool address_verified = false;
    std::vector<std::string> shown;
    KeyRow row;
    row.fingerprint = key.row.fingerprint;
    for (const UidRow& uid : key.row.uids) {
      if (!uid.verified) continue;
      address_verified = address_verified || uid.email_key == wanted;
      shown.push_back(uid.name);
      row.uids.push_back(uid);
    }
    if (!address_verified) continue;
    Result<std::string> text = public_text_with_uids(key.row.packet, shown);
    if (!text) return text.error();
    row.packet = std::move(*text);
    records.push_back(key_record(row));
  }
  return records;
}

Result<VerifyResult> Store::verify(std::string_view token) {
  const Digest digest =
      sha256(openpgp::ByteSpan(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_write(); !s) return s.error();
  Result<std::optional<TokenMatch>> match = backend_->uid_by_token(digest);
  if (!match) return match.error();
  // The database finds the row by the digest; the digests are then compared
  // again in constant time, so that no timing depends on how much of a
  // guessed token's digest matches a stored one anywhere below.
  if (!*match || CRYPTO_memcmp((*match)->token_digest.data(), digest.data(), digest.size()) != 0) {
    return VerifyResult::kUnknown;
  }
  if ((*match)->verified) return VerifyResult::kAlreadyVerified;
  if (Status s = backend_->set_verified((*match)->key, (*match)->position); !s) return s.error();
  if (Status s = transaction.commit(); !s) return s.error();
  return VerifyResult::kVerified;
}

Result<bool> Store::remove(std::string_view fingerprint) {
  std::optional<Bytes> value = parse_hex(fingerprint);
  if (!value || !is_fingerprint_size(value->size())) {
    return Error::invalid_argument("not a fingerprint (40 or 64 hex digits): " +
                                   std::string(fingerprint));
  }
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_write(); !s) return s.error();
  Result<bool> removed = backend_->remove_key(*value);
  if (!removed) return removed.error();
  if (Status s = transaction.commit(); !s) return s.error();
  return removed;
}

Result<StoreStats> Store::stats() {
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_lookup(); !s) return s.error();
  Result<StoreStats> stats = backend_->stats();
  if (!stats) return stats.error();
  if (Status s = transaction.commit(); !s) return s.error();
  return stats;
}

}  // namespace storage
