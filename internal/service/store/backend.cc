#include "internal/service/store/backend.h"

namespace storage {
void AbsentKeys::note(std::span<const openpgp::Bytes> asked, std::span<const StoredKey> found) {
  std::unordered_set<std::string_view> stored;
  for (const StoredKey& key : found) {
    if (!key.row.handles.empty()) stored.insert(openpgp::as_chars(key.row.handles.front().fingerprint));
  }
  for (const openpgp::Bytes& fingerprint : asked) {
    if (!stored.contains(openpgp::as_chars(fingerprint))) absent_.emplace(openpgp::as_chars(fingerprint));
  }
}

bool AbsentKeys::take(openpgp::ByteSpan fingerprint) {
  const auto known = absent_.find(openpgp::as_chars(fingerprint));
  if (known == absent_.end()) return false;
  absent_.erase(known);
  return true;
}

}  // namespace storage
