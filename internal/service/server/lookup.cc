/*
 * Decides what a search text asks for, fetches the key from the store and prepares it for serving.
 * classify sorts the text, find_search passes a handle or an address on to its lookup, and both
 * lookups end in serve, which builds the public text with the verified user IDs alone. A store
 * failure comes back as an error, and a key not found as an empty optional.
 */
#include "internal/service/server/lookup.h"

#include <algorithm>
#include <utility>

#include "internal/service/store/stored_key.h"

namespace server {

using openpgp::Result;
using storage::PGPkey;

// True for empty text as well, so classify tests for that first.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

namespace {

bool is_handle_size(size_t digits) { return digits == 16 || digits == 40 || digits == 64; }

}  // namespace

bool is_plain_address(std::string_view text) {
  // The text must already be in the form store_address gives; one that it would change is not
  // accepted here.
  return !text.empty() && storage::store_address(text) == text;
}

Search classify(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const bool prefixed = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = prefixed ? text.substr(2) : text;
  // "0xABC" is bad hex because the prefix shows that hex was meant, but "ABC" goes on to the
  // address test. Eight digits are a short ID with or without the prefix, and a handle's value is
  // returned without it.
  if (!digits.empty() && is_hex(digits)) {
    if (is_handle_size(digits.size())) return {Search::kHandle, std::string(digits)};
    if (digits.size() == 8) return {Search::kShortId, {}};
    if (prefixed) return {Search::kBadHex, {}};
  }
  // "<alice@example.org>", as some clients send an address.
  if (text.size() > 2 && text.front() == '<' && text.back() == '>') {
    text = text.substr(1, text.size() - 2);
  }
  if (is_plain_address(text)) return {Search::kAddress, std::string(text)};
  return {Search::kText, {}};
}

std::vector<std::string> shown_names(const PGPkey& record) {
  std::vector<std::string> names;
  for (const storage::PGPUid& uid : record.Uids) {
    // A verified user ID from which store_address draws no address is left out too.
    if (uid.Verify && !storage::store_address(uid.Name).empty()) names.push_back(uid.Name);
  }
  return names;
}

Result<Served> serve(PGPkey record) {
  Served served;
  served.names = shown_names(record);
  Result<std::string> text = storage::public_text_with_uids(record.Packet, served.names);
  if (!text) return text.error();
  served.text = std::move(*text);
  // Moved last, because the names and the text above are read from it.
  served.record = std::move(record);
  return served;
}

Result<std::optional<Served>> by_handle(storage::Store& store, std::string_view hex) {
  Result<std::vector<PGPkey>> found = store.get(hex);
  if (!found) return found.error();
  if (found->empty()) return std::optional<Served>{};
  // When several keys match the handle, the first one the store gives is served.
  Result<Served> served = serve(std::move(found->front()));
  if (!served) return served.error();
  return std::optional<Served>(std::move(*served));
}

Result<std::optional<Served>> by_address(storage::Store& store, std::string_view address) {
  Result<std::optional<PGPkey>> found = store.find_published(address);
  if (!found) return found.error();
  if (!*found) return std::optional<Served>{};
  Result<Served> served = serve(std::move(**found));
  if (!served) return served.error();
  return std::optional<Served>(std::move(*served));
}

Result<std::optional<Served>> find_search(storage::Store& store, const Search& search) {
  if (search.kind == Search::kHandle) return by_handle(store, search.value);
  if (search.kind == Search::kAddress) return by_address(store, search.value);
  // Other kinds give an empty result without asking the store; the caller has search.kind to tell
  // them from a key not found.
  return std::optional<Served>{};
}

}  // namespace server
