#include "internal/service/store/store.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/openpgp/crypto.h"
#include "internal/openpgp/armor.h"
#include "internal/openpgp/packet.h"
#include "internal/openpgp/packet_union.h"
#include "internal/openpgp/store_reading.h"
#include "internal/service/storage/hex.h"
#include "internal/service/store/address_rules.h"
#include "internal/service/store/backend.h"
#include "internal/service/store/claims.h"
#include "internal/service/store/put_slots.h"
#include "internal/service/store/side_by_side.h"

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
  Status begin_read() { return begin(backend_.begin_read()); }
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

bool is_fingerprint_size(size_t octets) { return octets == 20 || octets == 32; }

// read_key_again gives `key` back the parsed key its packet holds, when the
// caller kept only the row (a load frees each parsed key on the thread that
// read it): the merge works on it.
Status read_key_again(PreparedKey& key, const KeyPolicy& policy) {
  if (!key.key.primary.fingerprint.empty()) return Status::success();
  Result<openpgp::Entity> read = read_stored_text(key.row.packet, policy);
  if (!read) return Error{read.error().kind, "key to merge: " + read.error().text};
  key.key = std::move(read).value();
  return Status::success();
}

// merge_into merges `key` into `base`, reading `key` again first when the
// caller kept only its row.
Result<PreparedKey> merge_into(const StoredKey& base, PreparedKey& key, const KeyPolicy& policy,
                               std::span<const openpgp::PublicKey> trusted_certifiers) {
  if (Status again = read_key_again(key, policy); !again) return again.error();
  return merge_key(base, key, policy, trusted_certifiers);
}

// certifier_key_ids adds to `key_ids` the key IDs of the issuers of `key`'s
// certifications by other keys.
void certifier_key_ids(const openpgp::Entity& key, std::set<openpgp::KeyId>& key_ids) {
  for (const openpgp::Identity& identity : key.identities) {
    for (const openpgp::Signature& sig : identity.signatures) {
      if (sig.issued_by(key.primary)) continue;
      if (sig.issuer_fingerprint) {
        const openpgp::ByteSpan id = openpgp::key_id_of_fingerprint(*sig.issuer_fingerprint);
        openpgp::KeyId key_id{};
        if (id.size() != key_id.size()) continue;
        std::copy(id.begin(), id.end(), key_id.begin());
        key_ids.insert(key_id);
      } else if (sig.issuer_key_id) {
        key_ids.insert(*sig.issuer_key_id);
      }
    }
  }
}

// primary_of gives the primary key of a stored text, read from its first
// packet alone: a certifier's key, which the trim checks signatures by.
std::optional<openpgp::PublicKey> primary_of(std::string_view packet) {
  Result<openpgp::ArmorBlock> block = openpgp::decode_armor(openpgp::as_bytes(packet));
  if (!block || block->body_fault) return std::nullopt;
  Result<openpgp::FramedStream> framed = openpgp::frame_stream(block->body, "stored key");
  if (!framed || framed->packets.empty() ||
      framed->packets.front().tag != openpgp::kTagPublicKey) {
    return std::nullopt;
  }
  Result<openpgp::PublicKey> key = openpgp::parse_public_key(framed->packets.front().body);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// PutSteps are the steps of one Store::put, in the order it takes them, on
// the keys and results of that put, inside its write transaction.
class PutSteps {
 public:
  PutSteps(Backend& backend, const KeyPolicy& policy, std::vector<PreparedKey>& keys,
           std::vector<PutResult>& results)
      : backend_(backend), policy_(policy), keys_(keys), results_(results), slots_(results) {}

  // set_gate has the put refuse the blocked keys and withhold the
  // withdrawn user IDs that `gate` names.
  void set_gate(const PutGate* gate) { gate_ = gate; }

  // find_stored gives each fingerprint of the put its slot, with the key
  // stored under it, if any. Fails on a key without its handles, or when
  // the database does.
  Status find_stored() {
    std::vector<Bytes> fingerprints;
    fingerprints.reserve(keys_.size());
    for (size_t i = 0; i < keys_.size(); ++i) {
      const KeyRow& row = keys_[i].row;
      if (row.handles.empty()) return Error::invalid_argument("put: a key without its handles");
      // Each slot is named by its first result's fingerprint, which stays put.
      results_[i].record.Fingerprint = row.fingerprint;
      ++slots_.of(results_[i].record.Fingerprint).keys;
      fingerprints.push_back(row.handles.front().fingerprint);
    }
    Result<std::vector<StoredKey>> stored = backend_.keys_by_fingerprint(fingerprints);
    if (!stored) return stored.error();
    for (StoredKey& key : *stored) {
      if (KeySlot* slot = slots_.find(key.row.fingerprint)) slot->stored = std::move(key);
    }
    return check_revocations();
  }

  // check_revocations checks each key's revocations by other keys against
  // the designations of the key and of its stored copy (a revoker's
  // revocation certificate comes without the designation) and the
  // revokers' stored keys, and prepares again each key that holds any,
  // without those that no designation names, that do not verify, or whose
  // revoker is not stored: what cannot be checked costs that packet, not
  // the key. A key that lost one it could not check is not known by its
  // input digest (kNoInput), so that the same octets, sent again once the
  // revoker is stored, are read again. Fails when the database does, or a
  // check cannot be made.
  Status check_revocations() {
    std::vector<std::vector<Bytes>> designated(keys_.size());
    std::vector<Bytes> revokers;
    for (size_t i = 0; i < keys_.size(); ++i) {
      PreparedKey& key = keys_[i];
      if (key.revoker_revocations == 0) continue;
      if (Status s = read_key_again(key, policy_); !s) return s;
      designated[i] = openpgp::designations(key.key);
      if (const std::optional<StoredKey>& stored = slot_of(i).stored) {
        // A stored text that does not read designates nothing; the merge
        // reports it.
        if (Result<openpgp::Entity> copy = read_stored_text(stored->row.packet, policy_)) {
          for (Bytes& fingerprint : openpgp::designations(*copy)) {
            if (std::find(designated[i].begin(), designated[i].end(), fingerprint) ==
                designated[i].end()) {
              designated[i].push_back(std::move(fingerprint));
            }
          }
        }
      }
      for (Bytes& revoker : openpgp::designated_revokers(key.key, designated[i])) {
        revokers.push_back(std::move(revoker));
      }
    }
    std::vector<openpgp::PublicKey> revoker_keys;
    if (!revokers.empty()) {
      Result<std::vector<StoredKey>> stored = backend_.keys_by_fingerprint(revokers);
      if (!stored) return stored.error();
      for (const StoredKey& revoker : *stored) {
        Result<openpgp::Entity> read = read_stored_text(revoker.row.packet, policy_);
        if (read) revoker_keys.push_back(std::move(read->primary));
      }
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
      PreparedKey& key = keys_[i];
      if (key.revoker_revocations == 0) continue;
      Result<openpgp::RevokerCheck> check =
          openpgp::check_revoker_revocations(key.key, designated[i], revoker_keys);
      if (!check) return check.error();
      const size_t trimmed = key.dropped_certifications;
      const Digest input = check->unchecked > 0 ? kNoInput : key.row.input;
      Result<PreparedKey> again = prepare_key(std::move(key.key), input, policy_);
      if (!again) return again.error();
      again->dropped_certifications += trimmed;
      again->revoker_revocations = 0;
      key = std::move(*again);
    }
    return Status::success();
  }

  // find_trusted_certifiers finds, for the keys of the put whose merge may
  // be trimmed (their slot's stored text and upload texts together beyond
  // the size limit), the stored keys with a verified user ID that issued
  // their certifications, asking kKeyIdBatch key IDs at a time: a trim
  // keeps first what those certified. A flooder's throwaway keys have no
  // verified user ID. Fails when the database does.
  Status find_trusted_certifiers() {
    std::map<std::string_view, size_t> slot_text;
    for (size_t i = 0; i < keys_.size(); ++i) {
      const KeySlot& slot = slot_of(i);
      auto [at, first] = slot_text.try_emplace(results_[i].record.Fingerprint, 0);
      if (first && slot.stored) at->second += slot.stored->row.packet.size();
      at->second += keys_[i].row.packet.size();
    }
    std::set<openpgp::KeyId> key_ids;
    std::set<std::string_view> read_stored;
    for (size_t i = 0; i < keys_.size(); ++i) {
      const KeySlot& slot = slot_of(i);
      if (!slot.stored || slot_text[results_[i].record.Fingerprint] <= policy_.max_key_text) continue;
      if (Status s = read_key_again(keys_[i], policy_); !s) return s;
      certifier_key_ids(keys_[i].key, key_ids);
      if (read_stored.insert(slot.stored->row.fingerprint).second) {
        // A stored text that does not read names none; the merge reports it.
        if (Result<openpgp::Entity> stored = read_stored_text(slot.stored->row.packet, policy_)) {
          certifier_key_ids(*stored, key_ids);
        }
      }
    }
    std::vector<openpgp::KeyId> batch;
    auto ask = [&]() -> Status {
      Result<std::vector<Bytes>> verified = backend_.verified_keys(batch);
      batch.clear();
      if (!verified) return verified.error();
      // Their texts a few at a time, for each may be large.
      constexpr size_t kTexts = 64;
      for (size_t from = 0; from < verified->size(); from += kTexts) {
        const size_t n = std::min(kTexts, verified->size() - from);
        Result<std::vector<StoredKey>> keys =
            backend_.keys_by_fingerprint(std::span(verified->data() + from, n));
        if (!keys) return keys.error();
        for (const StoredKey& key : *keys) {
          if (std::optional<openpgp::PublicKey> primary = primary_of(key.row.packet)) {
            trusted_.push_back(std::move(*primary));
          }
        }
      }
      return Status::success();
    };
    for (const openpgp::KeyId& key_id : key_ids) {
      batch.push_back(key_id);
      if (batch.size() == Backend::kKeyIdBatch) {
        if (Status s = ask(); !s) return s;
      }
    }
    if (!batch.empty()) return ask();
    return Status::success();
  }

  // merge_alone merges, side by side on up to `threads` threads, each key
  // that alone of the put has its fingerprint and is stored: it merges with
  // the stored key whatever the rest of the put does.
  void merge_alone(unsigned threads) {
    std::vector<std::pair<size_t, const StoredKey*>> alone;  // a key, and what it merges into
    for (size_t i = 0; i < keys_.size(); ++i) {
      const KeySlot& slot = slot_of(i);
      if (slot.keys == 1 && slot.stored &&
          (policy_.trust || !same_input(slot.stored->row, keys_[i].row))) {
        alone.emplace_back(i, &*slot.stored);
      }
    }
    if (alone.size() < 2) return;
    merged_alone_.resize(keys_.size());
    side_by_side(alone.size(), threads, [&](size_t n) {
      const auto [i, base] = alone[n];
      merged_alone_[i] = merge_into(*base, keys_[i], policy_, trusted_);
    });
  }

  // decide decides what the put does with key `i`, given what the keys
  // before it did to its slot: insert it, leave the key as it is (perhaps
  // with a new input digest), merge it, or reject the merge.
  void decide(size_t i) {
    PreparedKey& key = keys_[i];
    PutResult& result = results_[i];
    KeySlot& slot = slot_of(i);
    const KeyRow* current = slot.current();
    if (gate_ && gate_->refuses(key.row)) {
      result.change = PutResult::Change::kRejected;
      result.reason = std::string(kBlockedReason);
      return;
    }
    if (gate_) gate_->withhold(key.row);
    if (!current && key.row.uids.empty() && key.row.handles.front().fingerprint.size() == 20) {
      // A version 4 key without user IDs is a revocation certificate or a
      // designation (the store's reading reads no other): it has nothing to
      // show on its own.
      result.change = PutResult::Change::kRejected;
      result.reason = "no key " + key.row.fingerprint +
                      " is stored, and a key without user IDs (a revocation certificate) is "
                      "only merged into the stored key of its fingerprint";
      return;
    }
    if (!current) {
      result.change = PutResult::Change::kInserted;
      result.dropped_certifications = key.dropped_certifications;
      slot.pending = std::move(key);
      slot.pending_from = i;
      slots_.take_packet(slot, i);
      slots_.take_uids(slot, i);
      return;
    }
    if (same_input(*current, key.row) && !policy_.trust) {
      result.change = PutResult::Change::kUnchanged;
      slots_.take_packet(slot, i);
      return;
    }
    Result<PreparedKey> merged = Error::internal("not merged");
    if (!merged_alone_.empty() && merged_alone_[i]) {
      merged = std::move(*merged_alone_[i]);
    } else {
      merged = merge_into(StoredKey{slot.stored ? slot.stored->id : 0, *current}, key, policy_,
                          trusted_);
    }
    if (!merged) {
      result.change = PutResult::Change::kRejected;
      result.merge_failed = true;
      result.reason = merged.error().text;
      return;
    }
    result.dropped_certifications = merged->dropped_certifications;
    if (gate_) gate_->withhold(merged->row);
    if (same_stored_state(merged->row, *current)) {
      result.change = PutResult::Change::kUnchanged;
      slots_.take_packet(slot, i);
      if (!slot.pending) {
        slot.input_changed = slot.stored->row.input != key.row.input;
        slot.stored->row.input = key.row.input;
      } else {
        slot.pending->row.input = key.row.input;
      }
      return;
    }
    result.change = PutResult::Change::kMerged;
    result.record.Uids = new_uid_records(merged->row, current);
    slots_.changing(slot);
    slot.pending = std::move(*merged);
    slot.pending_from = kNoResult;
    slots_.take_packet(slot, i);
  }

  // write stores what the slots have come to: new keys inserted, changed
  // ones replaced, and the input digest of those only stored again.
  Status write() {
    std::vector<const KeyRow*> inserts;
    std::vector<Backend::Replacement> replacements;
    for (KeySlot& slot : slots_.all()) {
      if (slot.pending && !slot.stored) {
        inserts.push_back(&slot.pending->row);
      } else if (slot.pending) {
        replacements.push_back({slot.stored->id, &slot.pending->row});
      } else if (slot.input_changed) {
        if (Status s = backend_.set_input(slot.stored->id, slot.stored->row.input); !s) return s;
      }
    }
    if (!replacements.empty()) {
      if (Status s = backend_.replace_keys(replacements); !s) return s;
    }
    if (!inserts.empty()) {
      if (Status s = backend_.insert_keys(inserts); !s) return s;
    }
    return Status::success();
  }

  // hand_over gives the results their texts, once the put is written.
  void hand_over() { slots_.hand_over(keys_); }

 private:
  KeySlot& slot_of(size_t i) { return slots_.of(results_[i].record.Fingerprint); }

  // same_input tells whether `key` comes from the input octets `current`
  // was last stored from, all of which it holds.
  static bool same_input(const KeyRow& current, const KeyRow& key) {
    return current.input == key.input && key.input != kNoInput;
  }

  // same_stored_state tells whether `merged` would store what `current`
  // holds: the same text, and each user ID as verified as it is.
  static bool same_stored_state(const KeyRow& merged, const KeyRow& current) {
    if (merged.packet != current.packet || merged.uids.size() != current.uids.size()) return false;
    for (size_t u = 0; u < current.uids.size(); ++u) {
      if (merged.uids[u].verified != current.uids[u].verified) return false;
    }
    return true;
  }

  Backend& backend_;
  const KeyPolicy& policy_;
  std::vector<PreparedKey>& keys_;
  std::vector<PutResult>& results_;
  Slots slots_;
  // trusted_ are the primary keys of the stored keys with a verified user
  // ID that certified a key of the put which may be trimmed.
  std::vector<openpgp::PublicKey> trusted_;
  // merged_alone_ holds, for each key that merge_alone merged, its merge.
  std::vector<std::optional<Result<PreparedKey>>> merged_alone_;
  const PutGate* gate_ = nullptr;
};

}  // namespace

Store::Store(std::unique_ptr<Backend> backend, KeyPolicy policy)
    : backend_(std::move(backend)), policy_(policy) {}

Store::~Store() = default;

Result<std::vector<PutResult>> Store::put(std::vector<PreparedKey> keys,
                                          std::vector<PreparedKey>* spent) {
  std::vector<PutResult> results(keys.size());
  if (keys.empty()) return results;

  Transaction transaction(*backend_);
  if (Status s = transaction.begin_write(); !s) return s.error();
  PutSteps steps(*backend_, policy_, keys, results);
  if (Status s = steps.find_stored(); !s) return s.error();
  if (Status s = refuse_primary_subkeys(*backend_, policy_, keys, results); !s) return s.error();
  Result<PutGate> gate = put_gate(*backend_, keys);
  if (!gate) return gate.error();
  steps.set_gate(&*gate);
  if (Status s = steps.find_trusted_certifiers(); !s) return s.error();
  if (merge_threads_ > 1) steps.merge_alone(merge_threads_);
  for (size_t i = 0; i < keys.size(); ++i) steps.decide(i);
  if (Status s = steps.write(); !s) return s.error();
  // Before the commit, for it allocates: a put that runs out of memory
  // then stores nothing, and one that returns stored what it answers.
  steps.hand_over();
  if (Status s = transaction.commit(); !s) return s.error();
  if (spent) *spent = std::move(keys);
  return results;
}

Result<std::vector<bool>> Store::known_inputs(std::span<const Digest> inputs) {
  if (inputs.empty()) return std::vector<bool>{};
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_lookup(); !s) return s.error();
  Result<std::vector<bool>> known = backend_->known_inputs(inputs, policy_.trust);
  if (!known) return known.error();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] == kNoInput) (*known)[i] = false;
  }
  if (Status s = transaction.commit(); !s) return s.error();
  return known;
}

Result<std::vector<PGPkey>> Store::get(std::string_view fingerprint_or_key_id) {
  std::optional<Bytes> value = parse_hex(fingerprint_or_key_id);
  Backend::By by = Backend::By::kKeyId;
  if (value && is_fingerprint_size(value->size())) {
    by = Backend::By::kFingerprint;
  } else if (!value || value->size() != 8) {
    return Error{openpgp::ErrorKind::kInvalidArgument,
                 "not a fingerprint (40 or 64 hex digits) or key ID (16): " +
                     std::string(fingerprint_or_key_id)};
  }
  // Two lookups, each of one committed state: who answers, then that key
  // whole. A key removed between them answers none.
  std::optional<int64_t> answer;
  {
    Transaction transaction(*backend_);
    if (Status s = transaction.begin_lookup(); !s) return s.error();
    Result<Backend::Claimants> claimants = backend_->claimants(by, *value);
    if (!claimants) return claimants.error();
    if (Status s = transaction.commit(); !s) return s.error();
    answer = answering_key(*claimants);
  }
  if (!answer) return std::vector<PGPkey>{};
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_lookup(); !s) return s.error();
  Result<std::vector<StoredKey>> found = backend_->keys_by_id(std::span(&*answer, 1));
  if (!found) return found.error();
  if (Status s = transaction.commit(); !s) return s.error();
  std::vector<PGPkey> records;
  records.reserve(found->size());
  for (const StoredKey& key : *found) records.push_back(record_of(key.row));
  return records;
}

Result<std::vector<PGPkey>> Store::find(std::string_view email, Match match) {
  const std::string wanted = email_key(email);
  if (wanted.empty()) return std::vector<PGPkey>{};
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_lookup(); !s) return s.error();
  Result<std::vector<StoredKey>> found = backend_->find_keys(
      Backend::By::kEmailKey, openpgp::as_bytes(wanted));
  if (!found) return found.error();
  if (Status s = transaction.commit(); !s) return s.error();

  std::vector<PGPkey> records;
  for (const StoredKey& key : *found) {
    if (match == Match::kAll) {
      records.push_back(record_of(key.row));
      continue;
    }
    bool address_verified = false;
    for (const UidRow& uid : key.row.uids) {
      address_verified = address_verified || (uid.verified && uid.email_key == wanted);
    }
    if (!address_verified) continue;
    Result<KeyRow> row = verified_part(key.row);
    if (!row) return row.error();
    records.push_back(record_of(*row));
  }
  return records;
}

Result<KeyRow> verified_part(const KeyRow& stored) {
  std::vector<std::string> shown;
  KeyRow row;
  row.fingerprint = stored.fingerprint;
  for (const UidRow& uid : stored.uids) {
    if (!uid.verified) continue;
    shown.push_back(uid.name);
    row.uids.push_back(uid);
  }
  Result<std::string> text = public_text_with_uids(stored.packet, shown);
  if (!text) return text.error();
  row.packet = std::move(*text);
  return row;
}

Result<VerifyResult> Store::verify(std::string_view token) {
  const Digest digest = sha256(openpgp::as_bytes(token));
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_write(); !s) return s.error();
  Result<std::optional<TokenMatch>> match = backend_->uid_by_token(digest);
  if (!match) return match.error();
  // The database finds the row by the digest; the digests are then compared
  // again in constant time, so that no timing depends on how much of a
  // guessed token's digest matches a stored one anywhere below.
  if (!*match || !openpgp::crypto::constant_time_equal((*match)->token_digest, digest)) {
    return VerifyResult::kUnknown;
  }
  if ((*match)->verified) return VerifyResult::kAlreadyVerified;
  if (Status s = backend_->set_verified((*match)->key, (*match)->position); !s) return s.error();
  if (Status s = address_verified(*backend_, (*match)->key, (*match)->position, std::time(nullptr));
      !s) {
    return s.error();
  }
  if (Status s = transaction.commit(); !s) return s.error();
  return VerifyResult::kVerified;
}

Result<bool> Store::remove(std::string_view fingerprint) {
  std::optional<Bytes> value = parse_hex(fingerprint);
  if (!value || !is_fingerprint_size(value->size())) {
    return Error{openpgp::ErrorKind::kInvalidArgument,
                 "not a fingerprint (40 or 64 hex digits): " + std::string(fingerprint)};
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

Status Store::scan(const std::function<Status(const StoredKey&)>& each) {
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_read(); !s) return s;
  int64_t after = 0;
  for (;;) {
    Result<std::vector<StoredKey>> page = backend_->scan_keys(after, kScanPage, kScanText);
    if (!page) return page.error();
    if (page->empty()) break;
    for (const StoredKey& key : *page) {
      if (Status s = each(key); !s) return s;
    }
    after = page->back().id;
  }
  return transaction.commit();
}

namespace {

// text_findings reads a stored key's text as get serves it and compares
// what it holds with the key's rows: a finding for each difference.
void text_findings(const StoredKey& key, const KeyPolicy& policy,
                   std::vector<std::string>& findings) {
  const std::string at = "key " + key.row.fingerprint + " (id " + std::to_string(key.id) + "): ";
  Result<openpgp::Entity> read = read_stored_text(key.row.packet, policy);
  if (!read) {
    findings.push_back(at + "its text does not read: " + read.error().text);
    return;
  }
  const openpgp::Entity& entity = *read;
  if (fingerprint_text(entity.primary.fingerprint) != key.row.fingerprint) {
    findings.push_back(at + "its text is the key " +
                       fingerprint_text(entity.primary.fingerprint));
    return;
  }
  bool handles_match = key.row.handles.size() == 1 + entity.subkeys.size();
  for (size_t i = 0; handles_match && i < key.row.handles.size(); ++i) {
    const Bytes& fingerprint =
        i == 0 ? entity.primary.fingerprint : entity.subkeys[i - 1].key.fingerprint;
    handles_match = key.row.handles[i].fingerprint == fingerprint;
  }
  if (!handles_match) findings.push_back(at + "its handles are not its text's key and subkeys");
  bool uids_match = key.row.uids.size() == entity.identities.size();
  for (size_t i = 0; uids_match && i < key.row.uids.size(); ++i) {
    uids_match = openpgp::as_bytes(key.row.uids[i].name).size() == entity.identities[i].name.size() &&
                 std::equal(entity.identities[i].name.begin(), entity.identities[i].name.end(),
                            openpgp::as_bytes(key.row.uids[i].name).begin());
  }
  if (!uids_match) findings.push_back(at + "its user IDs are not its text's");
}

// page_findings reads the texts of `keys` on up to `threads` threads, as
// text_findings does, and gives their findings in the keys' order.
void page_findings(const std::vector<StoredKey>& keys, const KeyPolicy& policy, unsigned threads,
                   std::vector<std::string>& findings) {
  std::vector<std::vector<std::string>> of_key(keys.size());
  side_by_side(keys.size(), threads,
               [&](size_t i) { text_findings(keys[i], policy, of_key[i]); });
  for (std::vector<std::string>& lines : of_key) {
    for (std::string& line : lines) findings.push_back(std::move(line));
  }
}

}  // namespace

Result<std::vector<std::string>> Store::check(unsigned threads) {
  Transaction transaction(*backend_);
  if (Status s = transaction.begin_read(); !s) return s.error();
  Result<std::vector<std::string>> findings = backend_->check_rows();
  if (!findings) return findings.error();
  size_t unreadable = 0;
  int64_t after = 0;
  const auto stopped = [&](const std::string& why) {
    findings->push_back("reading the keys after id " + std::to_string(after) + " stopped: " + why);
  };
  bool reading = true;
  while (reading) {
    Result<std::vector<StoredKey>> page = backend_->scan_keys(after, kScanPage, kScanText);
    if (page) {
      if (page->empty()) break;
      page_findings(*page, policy_, threads, *findings);
      after = page->back().id;
      continue;
    }
    // A row of the page cannot be read as a key: the page's keys are read
    // one at a time, so that the row is reported and the others checked.
    Result<std::vector<int64_t>> ids = backend_->key_ids(after, kScanPage);
    if (!ids || ids->empty()) {
      stopped(ids ? page.error().text : ids.error().text);
      break;
    }
    for (const int64_t id : *ids) {
      if (unreadable == kMaxUnreadableKeys) {
        stopped("the rows of " + std::to_string(unreadable) + " keys did not read");
        reading = false;
        break;
      }
      Result<std::vector<StoredKey>> key = backend_->scan_keys(id - 1, 1, kScanText);
      if (key && key->size() == 1 && key->front().id == id) {
        text_findings(key->front(), policy_, *findings);
      } else {
        ++unreadable;
        findings->push_back("key id " + std::to_string(id) + ": its rows do not read as a key: " +
                            (key ? std::string("it is gone") : key.error().text));
      }
      after = id;
    }
  }
  (void)transaction.commit();
  return findings;
}

Status Store::backup(const std::string& copy, const std::string& target) {
  return backend_->backup(copy, target);
}

}  // namespace storage
