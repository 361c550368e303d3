#include "internal/service/store/backend.h"

namespace storage {
namespace {

std::string_view as_view(openpgp::ByteSpan octets) {
  return {reinterpret_cast<const char*>(octets.data()), octets.size()};
}

}  // namespace

void AbsentKeys::note(std::span<const openpgp::Bytes> asked, std::span<const StoredKey> found) {
  std::unordered_set<std::string_view> stored;
  for (const StoredKey& key : found) {
    if (!key.row.handles.empty()) stored.insert(as_view(key.row.handles.front().fingerprint));
  }
  for (const openpgp::Bytes& fingerprint : asked) {
    if (!stored.contains(as_view(fingerprint))) absent_.emplace(as_view(fingerprint));
  }
}

bool AbsentKeys::take(openpgp::ByteSpan fingerprint) {
  const auto known = absent_.find(as_view(fingerprint));
  if (known == absent_.end()) return false;
  absent_.erase(known);
  return true;
}

}  // namespace storage
