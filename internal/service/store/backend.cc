/*
 * Holds what backends share whatever their database: the error for a store whose indexes are not
 * built yet, the memory of fingerprints found absent, and the wording of a check's findings.
 * AbsentKeys depends on order: note follows a lookup, and take then answers from what was noted.
 */
#include "internal/service/store/backend.h"

namespace storage {

openpgp::Error indexes_deferred_error(std::string_view prefix) {
  return {openpgp::ErrorKind::kUnsupported,
          std::string(prefix) +
              ": the store is being loaded: its indexes by address, token and input are built"
              " when the load ends (when no load is running, one was stopped before it built"
              " them: `keystore load` of the same input builds them first, then stores what"
              " is missing)"};
}

void AbsentKeys::note(std::span<const openpgp::Bytes> asked, std::span<const StoredKey> found) {
  // These views point into `found`, which outlives the set, so no fingerprint is copied here.
  std::unordered_set<std::string_view> stored;
  for (const StoredKey& key : found) {
    if (!key.row.handles.empty()) stored.insert(openpgp::as_chars(key.row.handles.front().fingerprint));
  }
  for (const openpgp::Bytes& fingerprint : asked) {
    // Asked for A and B with only A found, this keeps B; a fingerprint asked twice is kept once.
    if (!stored.contains(openpgp::as_chars(fingerprint))) absent_.emplace(openpgp::as_chars(fingerprint));
  }
}

bool AbsentKeys::take(openpgp::ByteSpan fingerprint) {
  const auto known = absent_.find(openpgp::as_chars(fingerprint));
  if (known == absent_.end()) return false;
  // A second take of the same fingerprint gives false, so a duplicate does not pass as absent.
  absent_.erase(known);
  return true;
}

std::vector<std::string> row_findings(const RowFigures& figures, std::string_view prefix) {
  std::vector<std::string> findings;
  const std::string at(prefix);
  if (figures.counts_rows != 1) {
    findings.push_back(at + ": the counts table holds " + std::to_string(figures.counts_rows) +
                       " rows, not one");
  }
  static constexpr const char* kCounted[] = {"keys", "user IDs", "verified user IDs"};
  for (int i = 0; i < 3; ++i) {
    // Without a counts row there is nothing to compare, so only the finding above is reported.
    if (figures.counts_rows >= 1 && figures.counted[i] != figures.actual[i]) {
      findings.push_back(at + ": counts says " + std::to_string(figures.counted[i]) + " " +
                         kCounted[i] + ", the store holds " + std::to_string(figures.actual[i]));
    }
  }
  // Three orphan handles, the first of key 17, read "3 handles belong to no key (the first: key
  // 17)" after the prefix.
  const auto rule = [&](int64_t count, int64_t key, const std::string& what) {
    if (count != 0) {
      findings.push_back(at + ": " + std::to_string(count) + " " + what + " (the first: key " +
                         std::to_string(key) + ")");
    }
  };
  rule(figures.orphan_handles, figures.orphan_handles_key, "handles belong to no key");
  rule(figures.orphan_uids, figures.orphan_uids_key, "user IDs belong to no key");
  rule(figures.without_primary, figures.without_primary_key, "keys have no primary handle");
  return findings;
}

}  // namespace storage
