/*
 * Decides which stored key answers a lookup, and strips from an upload the subkeys that are some
 * key's primary. Both rest on the order of a row's handles: the first is the primary, the rest are
 * subkeys. The refusal pass gathers primary fingerprints from the upload, then from the backend,
 * and rebuilds the keys that hold a match. Fingerprints become strings so that they can serve as
 * hash keys.
 */
#include "internal/service/store/claims.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/openpgp/keyring.h"
#include "internal/service/storage/hex.h"

namespace storage {
namespace {

using openpgp::Bytes;
using openpgp::Error;
using openpgp::Result;
using openpgp::Status;

std::string key_of(const Bytes& fingerprint) { return std::string(openpgp::as_chars(fingerprint)); }

// without_subkeys prepares `key` again without the subkeys of `refused`:
// its text, handles and the size policy's count are then those of what is
// left. A key the caller kept only as its row is read again from its text.
Status without_subkeys(PreparedKey& key, const std::unordered_map<std::string, std::string>& refused,
                       const KeyPolicy& policy) {
  if (key.key.primary.fingerprint.empty()) {
    Result<openpgp::Entity> read = read_stored_text(key.row.packet, policy);
    if (!read) return Error{read.error().kind, "key to refuse subkeys of: " + read.error().text};
    key.key = std::move(read).value();
  }
  std::erase_if(key.key.subkeys, [&](const openpgp::Subkey& subkey) {
    return refused.contains(key_of(subkey.key.fingerprint));
  });
  // Saved first because the assignment below replaces the whole key: 3 certifications dropped
  // earlier and 1 dropped now must add up to 4.
  const size_t dropped = key.dropped_certifications;
  // The parsed key is moved from here, so after a failure the caller must give up this key and not
  // store it.
  Result<PreparedKey> again = prepare_key(std::move(key.key), key.row.input, policy);
  if (!again) return again.error();
  again->dropped_certifications += dropped;
  key = std::move(*again);
  return Status::success();
}

}  // namespace

std::optional<int64_t> answering_key(const Backend::Claimants& claimants) {
  if (!claimants.primaries.empty()) {
    if (claimants.primaries.size() == 1) return claimants.primaries.front();
    return std::nullopt;  // two primaries of one key ID: ambiguous
  }
  if (claimants.subkeys.size() == 1) return claimants.subkeys.front();
  if (claimants.subkeys.empty()) return std::nullopt;
  // Reached only with two or more subkey claimants: subkeys 4 and 9 with 9 alone proven answer 9,
  // while none or both proven answer nothing.
  if (claimants.proven.size() == 1) return claimants.proven.front();
  return std::nullopt;
}

Status refuse_primary_subkeys(Backend& backend, const KeyPolicy& policy,
                              std::vector<PreparedKey>& keys, std::vector<PutResult>& results) {
  std::unordered_map<std::string, std::string> primaries;  // fingerprint -> why it is refused
  for (const PreparedKey& key : keys) {
    if (key.row.handles.empty()) continue;
    primaries.emplace(key_of(key.row.handles.front().fingerprint),
                      "the primary key of another key of this upload");
  }
  std::vector<Bytes> asked;
  std::unordered_set<std::string> seen;
  for (const PreparedKey& key : keys) {
    for (size_t h = 1; h < key.row.handles.size(); ++h) {
      const Bytes& fingerprint = key.row.handles[h].fingerprint;
      // Primaries of the upload are refused already and need no query; the set keeps a subkey
      // shared by several keys from being asked for twice.
      if (!primaries.contains(key_of(fingerprint)) && seen.insert(key_of(fingerprint)).second) {
        asked.push_back(fingerprint);
      }
    }
  }
  if (!asked.empty()) {
    Result<std::vector<StoredKey>> stored = backend.keys_by_fingerprint(asked);
    if (!stored) return stored.error();
    for (const StoredKey& key : *stored) {
      primaries.emplace(key_of(key.row.handles.front().fingerprint),
                        "the primary key of a stored key");
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    std::unordered_map<std::string, std::string> refused;
    const KeyRow& row = keys[i].row;
    for (size_t h = 1; h < row.handles.size(); ++h) {
      const auto primary = primaries.find(key_of(row.handles[h].fingerprint));
      if (primary == primaries.end()) continue;
      refused.emplace(primary->first, primary->second);
      // Results run parallel to keys, so the caller must pass at least one result per key, in the
      // same order.
      results[i].refused_subkeys.push_back(
          {fingerprint_text(row.handles[h].fingerprint), primary->second});
    }
    if (refused.empty()) continue;
    // This replaces the row that the reference above names, so nothing may rely on its old handles
    // afterwards.
    if (Status s = without_subkeys(keys[i], refused, policy); !s) return s;
  }
  return Status::success();
}

}  // namespace storage
