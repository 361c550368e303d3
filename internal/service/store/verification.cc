// The store's side of address verification (store.h's section of that
// name), and the rules store.cc follows (address_rules.h).
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "internal/openpgp/crypto.h"
#include "internal/service/storage/hex.h"
#include "internal/service/storage/random.h"
#include "internal/service/store/address_rules.h"
#include "internal/service/store/backend.h"
#include "internal/service/store/store.h"

namespace storage {
namespace {

using openpgp::Bytes;
using openpgp::Error;
using openpgp::Result;
using openpgp::Status;

// kDay is the span of the daily cap on messages to one address.
constexpr int64_t kDay = 24 * 3600;

// kUploadSecretName names the upload tokens' secret among the store's.
constexpr std::string_view kUploadSecretName = "upload-token";

// in_transaction runs `step` in a write (or read) transaction of `backend`
// and commits what it did, or rolls it all back when it fails.
template <typename Step>
auto in_transaction(Backend& backend, bool write, const Step& step) -> decltype(step()) {
  // A failed begin returns at once, with no rollback, since no transaction was opened.
  if (Status s = write ? backend.begin_write() : backend.begin_read(); !s) return s.error();
  auto result = step();
  // This tests the Result, not the value inside it. A step that answers with an empty optional, or
  // with an outcome such as rate limited, is a success and commits; only an error rolls back.
  if (!result) {
    backend.rollback();
    return result;
  }
  // When the commit fails the step's result is discarded, so a caller is not handed a token whose
  // row was not kept.
  if (Status s = backend.commit(); !s) {
    backend.rollback();
    return s.error();
  }
  return result;
}

Result<Bytes> primary_fingerprint(std::string_view text) {
  std::optional<Bytes> value = parse_hex(text);
  // The length is checked in octets after decoding: 40 hex digits give 20 and 64 give 32. A string
  // that is not hex fails through the empty optional, before its size is looked at.
  if (!value || (value->size() != 20 && value->size() != 32)) {
    return Error{openpgp::ErrorKind::kInvalidArgument,
                 "not a fingerprint (40 or 64 hex digits): " + std::string(text)};
  }
  return std::move(*value);
}

// unusable_digest is a token digest that no token has: a user ID whose
// token must do nothing any more gets it (a digest of random octets never
// shown is as good as none, and keeps the tokens' index spread).
Digest unusable_digest() { return sha256(openpgp::as_bytes(new_token() + new_token())); }

// revoked tells whether `identity` is revoked: a self-made revocation no
// older than its newest self-certification.
bool revoked(const openpgp::Identity& identity) {
  // Without a self-certification the time is 0, so one revocation of whatever date is enough.
  const uint32_t certified =
      identity.self_signature ? identity.signatures[*identity.self_signature].created : 0;
  // A tie counts as revoked. With the self-certification made at 1000, a revocation at 1000
  // revokes the user ID, while one at 999 was overruled by the later certification.
  return std::any_of(identity.revocation_indices.begin(), identity.revocation_indices.end(),
                     [&](size_t i) { return identity.signatures[i].created >= certified; });
}

// KeyAddresses are the user IDs of one stored key that hold an address and
// are not revoked, by position.
struct KeyAddresses {
  // The positions in `usable` index this key's row.uids, so the two must stay together and the
  // list must not be reordered.
  StoredKey key;
  std::vector<size_t> usable;  // positions of unrevoked user IDs with an address

  // of gives the usable positions whose address is `wanted`.
  std::vector<size_t> of(std::string_view wanted) const {
    // The comparison is octet for octet, so `wanted` must already be in email_key form. Several
    // user IDs may share one address, and then each of their positions is returned.
    std::vector<size_t> out;
    for (size_t p : usable) {
      if (key.row.uids[p].email_key == wanted) out.push_back(p);
    }
    return out;
  }
  // published gives the addresses of its usable, verified user IDs, once each.
  std::vector<std::string> published() const {
    // The set folds user IDs that share an address into one entry, so unpublish calls withdraw
    // once per address, and that one call covers all of them.
    std::set<std::string> out;
    for (size_t p : usable) {
      if (key.row.uids[p].verified) out.insert(key.row.uids[p].email_key);
    }
    return {out.begin(), out.end()};
  }
  std::vector<std::string> names(std::span<const size_t> positions) const {
    std::vector<std::string> out;
    for (size_t p : positions) out.push_back(key.row.uids[p].name);
    return out;
  }
};

// key_addresses reads `key`'s text to learn which user IDs are revoked. A
// text that does not read offers no address: nothing is sent for it.
KeyAddresses key_addresses(StoredKey key, const KeyPolicy& policy) {
  // The key is moved in first, and the text is then read from out.key, because the parameter is
  // empty of use after the move.
  KeyAddresses out{std::move(key), {}};
  Result<openpgp::Entity> entity = read_stored_text(out.key.row.packet, policy);
  if (!entity) return out;
  // These views point into the names held by `entity`, so the set must not outlive it.
  std::set<std::string_view> unrevoked;
  for (const openpgp::Identity& identity : entity->identities) {
    if (!revoked(identity)) unrevoked.insert(openpgp::as_chars(identity.name));
  }
  // User IDs are matched by name, not by index, so the result does not depend on the parsed key
  // and the row listing them in the same order. The positions kept are the row's, which set_uid
  // takes.
  for (size_t p = 0; p < out.key.row.uids.size(); ++p) {
    const UidRow& uid = out.key.row.uids[p];
    if (!uid.email_key.empty() && unrevoked.contains(uid.name)) out.usable.push_back(p);
  }
  return out;
}

// A fingerprint that is not stored gives an empty optional; an error means that the backend
// failed. Callers must check both levels.
Result<std::optional<KeyAddresses>> stored_key(Backend& backend, const Bytes& fingerprint,
                                               const KeyPolicy& policy) {
  Result<std::vector<StoredKey>> found = backend.keys_by_fingerprint(std::span(&fingerprint, 1));
  if (!found) return found.error();
  if (found->empty()) return std::optional<KeyAddresses>();
  return std::optional<KeyAddresses>(key_addresses(std::move(found->front()), policy));
}

// keys_with gives every stored key with a user ID of address `wanted`.
Result<std::vector<KeyAddresses>> keys_with(Backend& backend, std::string_view wanted,
                                            const KeyPolicy& policy) {
  // The search sees only the address column, so a key may come back whose user ID of that address
  // is revoked. Its `usable` list then lacks it, and callers filter on that.
  Result<std::vector<StoredKey>> found =
      backend.find_keys(Backend::By::kEmailKey, openpgp::as_bytes(wanted));
  if (!found) return found.error();
  std::vector<KeyAddresses> out;
  for (StoredKey& key : *found) out.push_back(key_addresses(std::move(key), policy));
  return out;
}

// published_with gives the keys on which `wanted` is published: an
// unrevoked, verified user ID of it.
Result<std::vector<KeyAddresses>> published_with(Backend& backend, std::string_view wanted,
                                                 const KeyPolicy& policy) {
  Result<std::vector<KeyAddresses>> keys = keys_with(backend, wanted, policy);
  if (!keys) return keys.error();
  std::vector<KeyAddresses> out;
  for (KeyAddresses& key : *keys) {
    // A key qualifies through `usable` and the verified flag together: a verified user ID that was
    // revoked later no longer publishes its address, though its row still says verified.
    const std::vector<std::string> published = key.published();
    if (std::find(published.begin(), published.end(), wanted) != published.end()) {
      out.push_back(std::move(key));
    }
  }
  return out;
}

// count_message counts a message to `wanted` at `now` when the limits let
// one go: none then, else in how many seconds to ask again (at least 1).
Result<std::optional<int64_t>> count_message(VerificationRows& rows, std::string_view wanted,
                                             int64_t now, const MailPolicy& policy) {
  // The caller must be in a write transaction, so that reading the limit and writing it back are
  // one step and two requests cannot both take the last message of the day.
  Result<std::optional<MailLimit>> stored = rows.mail_limit(wanted);
  if (!stored) return stored.error();
  MailLimit limit = stored->value_or(MailLimit{});
  // The gap between two messages is checked before the daily cap. With the last one sent at 1000
  // and an interval of 300, a request at 1100 is told to wait 200 seconds, and one at 1300 passes.
  if (*stored && now < limit.last_sent + policy.interval) {
    return std::optional<int64_t>(std::max<int64_t>(1, limit.last_sent + policy.interval - now));
  }
  // The day is not a calendar day: it begins with the first message after the last window ended. A
  // window started at 1000 runs until 87400, and a message at that second opens a new one.
  if (!*stored || now >= limit.window_start + kDay || now < limit.window_start) {
    limit.window_start = now;
    limit.window_count = 0;
  }
  // Both refusals return before anything is written, so asking too often neither uses up the cap
  // nor lengthens the wait. With per_day 3, the fourth message waits until the window's end.
  if (limit.window_count >= policy.per_day) {
    return std::optional<int64_t>(std::max<int64_t>(1, limit.window_start + kDay - now));
  }
  ++limit.window_count;
  limit.last_sent = now;
  if (Status s = rows.set_mail_limit(wanted, limit); !s) return s.error();
  return std::optional<int64_t>();
}

// Resolved is a token found and still good, with what it acts on.
struct Resolved {
  // For a verification token, `positions` index the user IDs of `key`; for a manage token both
  // stay empty and `published` is filled instead.
  TokenRow row;
  TokenView view;
  std::optional<KeyAddresses> key;      // verification: its key
  std::vector<size_t> positions;        // verification: the user IDs it verifies
  std::vector<KeyAddresses> published;  // manage: the keys it may unpublish
};

// A token that is unknown, expired, of another kind or without anything left to act on gives the
// same empty answer, so callers cannot tell these cases apart. The state of the key is worked out
// again at each use, not taken from the time the token was issued.
Result<std::optional<Resolved>> resolve(Backend& backend, std::string_view token, int64_t now,
                                        const KeyPolicy& policy) {
  const Digest digest = sha256(openpgp::as_bytes(token));
  Result<std::optional<TokenRow>> row = backend.verification().token(digest);
  if (!row) return row.error();
  // Found by the digest, compared again in constant time (store.cc's verify
  // says why).
  if (!*row || !openpgp::crypto::constant_time_equal((*row)->digest, digest) ||
      now >= (*row)->expires) {
    // The expiry second itself is already too late: a token that expires at 4600 works at 4599 and
    // not at 4600.
    return std::optional<Resolved>();
  }
  Resolved out;
  out.row = std::move(**row);
  out.view.expires = out.row.expires;
  out.view.address = out.row.email_key;
  if (out.row.kind == static_cast<int>(TokenKind::kVerify)) {
    out.view.kind = TokenKind::kVerify;
    Result<std::optional<KeyAddresses>> key = stored_key(backend, out.row.fingerprint, policy);
    if (!key) return key.error();
    if (!*key) return std::optional<Resolved>();
    out.positions = (*key)->of(out.row.email_key);
    // The user ID may have been revoked, or the key removed, since the message was sent; the token
    // then does nothing.
    if (out.positions.empty()) return std::optional<Resolved>();
    out.view.fingerprint = (*key)->key.row.fingerprint;
    out.view.uids = (*key)->names(out.positions);
    // The key is moved last, after the view has taken its fingerprint and names from it.
    out.key = std::move(*key);
    return std::optional<Resolved>(std::move(out));
  }
  if (out.row.kind != static_cast<int>(TokenKind::kManage)) return std::optional<Resolved>();
  out.view.kind = TokenKind::kManage;
  Result<std::vector<KeyAddresses>> published = published_with(backend, out.row.email_key, policy);
  if (!published) return published.error();
  if (published->empty()) return std::optional<Resolved>();
  for (const KeyAddresses& key : *published) {
    // The view lists every published address of the key, not just the token's own, because
    // unpublish may take back any of them.
    out.view.published.push_back({key.key.row.fingerprint, key.published()});
  }
  out.published = std::move(*published);
  return std::optional<Resolved>(std::move(out));
}

// withdraw takes `wanted` back from `key`: its user IDs of that address are
// verified no more and their tokens do nothing, and the address is
// withdrawn on that key. Gives how many of them were verified.
Result<size_t> withdraw(VerificationRows& rows, const StoredKey& key, std::string_view wanted) {
  // This walks the whole row instead of the usable positions, so revoked user IDs of the address
  // are reset too. Unverified ones also lose their token but are not counted.
  size_t verified = 0;
  for (size_t p = 0; p < key.row.uids.size(); ++p) {
    const UidRow& uid = key.row.uids[p];
    if (uid.email_key != wanted) continue;
    verified += uid.verified ? 1 : 0;
    if (Status s = rows.set_uid(key.id, p, false, unusable_digest()); !s) return s.error();
  }
  // The withdrawn state is written even when nothing was verified. It is what put_gate loads, so
  // that withhold can clear the verified flag when the key is put again.
  AddressState state;
  state.fingerprint = key.row.handles.front().fingerprint;
  state.email_key = std::string(wanted);
  state.withdrawn = true;
  if (Status s = rows.set_address_state(state); !s) return s.error();
  return verified;
}

// moved_to records that `wanted` was verified on `key` at `now`, and takes
// it from every other key: one key per address.
Status moved_to(Backend& backend, const StoredKey& key, std::string_view wanted, int64_t now) {
  // Needs a write transaction opened by the caller: until the loop is done, two keys may hold the
  // address as verified.
  VerificationRows& rows = backend.verification();
  AddressState state;
  state.fingerprint = key.row.handles.front().fingerprint;
  state.email_key = std::string(wanted);
  // find_published compares this time when several keys publish one address.
  state.verified_at = now;
  if (Status s = rows.set_address_state(state); !s) return s;
  Result<std::vector<StoredKey>> others =
      backend.find_keys(Backend::By::kEmailKey, openpgp::as_bytes(wanted));
  if (!others) return others.error();
  for (const StoredKey& other : *others) {
    if (other.id == key.id) continue;
    bool moved = false;
    for (size_t p = 0; p < other.row.uids.size(); ++p) {
      const UidRow& uid = other.row.uids[p];
      // An unverified user ID on another key is left alone, token digest included, so verifying
      // there later can still move the address to that key.
      if (uid.email_key != wanted || !uid.verified) continue;
      moved = true;
      if (Status s = rows.set_uid(other.id, p, false, unusable_digest()); !s) return s;
    }
    if (!moved) continue;
    // The state written for the losing key has neither a verification time nor the withdrawn mark:
    // the address moved away, and its owner did not take it back. Compare withdraw, which sets the
    // mark.
    AddressState gone;
    gone.fingerprint = other.row.handles.front().fingerprint;
    gone.email_key = std::string(wanted);
    if (Status s = rows.set_address_state(gone); !s) return s;
  }
  return Status::success();
}

// issue makes a token of `kind` for `wanted` (and `fingerprint`, when it
// names a key), once the limits let a message go.
Result<IssuedToken> issue(VerificationRows& rows, TokenKind kind, const Bytes& fingerprint,
                          std::string_view wanted, int64_t now, int64_t lifetime,
                          const MailPolicy& policy, IssuedToken issued) {
  // The message is counted before the token is made, but in the same transaction, so a failure in
  // put_token below also undoes the count.
  Result<std::optional<int64_t>> limited = count_message(rows, wanted, now, policy);
  if (!limited) return limited.error();
  if (*limited) {
    issued.outcome = IssuedToken::Outcome::kRateLimited;
    issued.retry_after = **limited;
    // A refused request keeps the address and fingerprint it was given, but lists no user IDs,
    // since no token was made for them.
    issued.uids.clear();
    return issued;
  }
  TokenRow row;
  issued.token = new_token();
  // The row gets only the digest. The token's text leaves through `issued` and cannot be had from
  // the row again.
  row.digest = sha256(openpgp::as_bytes(issued.token));
  row.kind = static_cast<int>(kind);
  row.fingerprint = fingerprint;
  row.email_key = std::string(wanted);
  row.expires = issued.expires = now + lifetime;
  if (Status s = rows.put_token(row, now); !s) return s.error();
  issued.outcome = IssuedToken::Outcome::kIssued;
  return issued;
}

}  // namespace

void PutGate::withhold(KeyRow& row) const {
  // Rows and gate must spell fingerprints alike: the map's keys come from fingerprint_text in
  // put_gate, and are compared here with the row's own text.
  auto at = withdrawn.find(row.fingerprint);
  if (at == withdrawn.end()) return;
  for (UidRow& uid : row.uids) {
    if (at->second.contains(uid.email_key)) uid.verified = false;
  }
}

Result<PutGate> put_gate(Backend& backend, std::span<const PreparedKey> keys) {
  std::vector<Bytes> fingerprints;
  fingerprints.reserve(keys.size());
  for (const PreparedKey& key : keys) {
    // The first handle is the primary key, the one that blocks and withdrawals are recorded under.
    // A key without handles is left out of both queries.
    if (!key.row.handles.empty()) fingerprints.push_back(key.row.handles.front().fingerprint);
  }
  PutGate gate;
  Result<std::vector<Bytes>> blocked = backend.verification().blocked_of(fingerprints);
  if (!blocked) return blocked.error();
  for (const Bytes& f : *blocked) gate.blocked.insert(fingerprint_text(f));
  Result<std::vector<AddressState>> withdrawn = backend.verification().withdrawn_of(fingerprints);
  if (!withdrawn) return withdrawn.error();
  for (AddressState& state : *withdrawn) {
    // One key may have several withdrawn addresses; they gather in one set under its fingerprint.
    gate.withdrawn[fingerprint_text(state.fingerprint)].insert(std::move(state.email_key));
  }
  return gate;
}

// `key` is the store's own id and `position` an index into its user IDs. No transaction is opened
// here, unlike in the Store methods below, so the caller's must cover the change of the verified
// flag and this move together.
Status address_verified(Backend& backend, int64_t key, size_t position, int64_t now) {
  Result<std::vector<StoredKey>> found = backend.keys_by_id(std::span(&key, 1));
  if (!found) return found.error();
  if (found->empty() || position >= found->front().row.uids.size()) {
    return Error::internal("the verified user ID is gone");
  }
  const std::string wanted = found->front().row.uids[position].email_key;
  // A user ID can be verified without holding an address, and then there is nothing to take from
  // other keys.
  if (wanted.empty()) return Status::success();
  return moved_to(backend, found->front(), wanted, now);
}

Result<IssuedToken> Store::issue_verification(std::string_view fingerprint,
                                              std::string_view address, int64_t now,
                                              const MailPolicy& policy) {
  Result<Bytes> primary = primary_fingerprint(fingerprint);
  if (!primary) return primary.error();
  const std::string wanted = email_key(address);
  // `none` is the answer when the key is not stored or has no usable user ID of the address. It
  // echoes the address as the caller wrote it, while the lookups use its email_key form.
  IssuedToken none;
  none.address = std::string(address);
  if (wanted.empty()) return none;
  return in_transaction(*backend_, true, [&]() -> Result<IssuedToken> {
    Result<std::optional<KeyAddresses>> key = stored_key(*backend_, *primary, policy_);
    if (!key) return key.error();
    if (!*key) return none;
    const std::vector<size_t> positions = (*key)->of(wanted);
    if (positions.empty()) return none;
    IssuedToken issued = none;
    issued.fingerprint = (*key)->key.row.fingerprint;
    issued.uids = (*key)->names(positions);
    VerificationRows& rows = backend_->verification();
    Result<IssuedToken> made = issue(rows, TokenKind::kVerify, *primary, wanted, now,
                                     policy.verify_lifetime, policy, std::move(issued));
    // When the rate limit refuses, the loop below must not run: the user IDs would lose their
    // present token and get no new one.
    if (!made || made->outcome != IssuedToken::Outcome::kIssued) return made;
    // The token replaces the one the put made, which does nothing now.
    for (size_t p : positions) {
      const UidRow& uid = (*key)->key.row.uids[p];
      // The verified flag is passed back unchanged, so asking for another message does not
      // unverify an address.
      if (Status s = rows.set_uid((*key)->key.id, p, uid.verified, unusable_digest()); !s) {
        return s.error();
      }
    }
    return made;
  });
}

Result<IssuedToken> Store::issue_manage(std::string_view address, int64_t now,
                                        const MailPolicy& policy) {
  const std::string wanted = email_key(address);
  IssuedToken none;
  none.address = std::string(address);
  if (wanted.empty()) return none;
  return in_transaction(*backend_, true, [&]() -> Result<IssuedToken> {
    Result<std::vector<KeyAddresses>> published = published_with(*backend_, wanted, policy_);
    if (!published) return published.error();
    if (published->empty()) return none;
    // The fingerprint is empty because a manage token belongs to an address, not to a key. Which
    // keys it covers is decided when it is used, by resolve.
    return issue(backend_->verification(), TokenKind::kManage, {}, wanted, now,
                 policy.manage_lifetime, policy, none);
  });
}

Result<std::optional<TokenView>> Store::lookup_token(std::string_view token, int64_t now) {
  // A read transaction is enough: looking at a token does not use it up, so a page can show what
  // it would do before verify_address or unpublish acts.
  return in_transaction(*backend_, false, [&]() -> Result<std::optional<TokenView>> {
    Result<std::optional<Resolved>> resolved = resolve(*backend_, token, now, policy_);
    if (!resolved) return resolved.error();
    if (!*resolved) return std::optional<TokenView>();
    return std::optional<TokenView>(std::move((*resolved)->view));
  });
}

Result<std::optional<TokenView>> Store::verify_address(std::string_view token, int64_t now) {
  return in_transaction(*backend_, true, [&]() -> Result<std::optional<TokenView>> {
    Result<std::optional<Resolved>> resolved = resolve(*backend_, token, now, policy_);
    if (!resolved) return resolved.error();
    // A manage token is refused here just as an unknown one is, and is not dropped.
    if (!*resolved || (*resolved)->view.kind != TokenKind::kVerify) {
      return std::optional<TokenView>();
    }
    Resolved& r = **resolved;
    VerificationRows& rows = backend_->verification();
    const StoredKey& key = r.key->key;
    for (size_t p : r.positions) {
      // Only the verified flag changes; the digest is written back as it was read.
      if (Status s = rows.set_uid(key.id, p, true, key.row.uids[p].token_digest); !s) {
        return s.error();
      }
    }
    if (Status s = moved_to(*backend_, key, r.row.email_key, now); !s) return s.error();
    // Dropping the token makes it good for one use. It shares the transaction with the flags and
    // the move, so a failure in any step leaves the token usable for another try.
    if (Status s = rows.drop_token(r.row.digest); !s) return s.error();
    return std::optional<TokenView>(std::move(r.view));
  });
}

Result<std::optional<size_t>> Store::unpublish(std::string_view token,
                                               std::string_view fingerprint,
                                               std::string_view address, int64_t now) {
  const std::string wanted_address = email_key(address);
  std::string wanted_key;
  // An empty fingerprint means each key the token covers, and an empty address each address
  // published on them. A given fingerprint is parsed and printed again, so that lower-case hex
  // still compares equal to the row's text.
  if (!fingerprint.empty()) {
    Result<Bytes> primary = primary_fingerprint(fingerprint);
    if (!primary) return primary.error();
    wanted_key = fingerprint_text(*primary);
  }
  return in_transaction(*backend_, true, [&]() -> Result<std::optional<size_t>> {
    Result<std::optional<Resolved>> resolved = resolve(*backend_, token, now, policy_);
    if (!resolved) return resolved.error();
    if (!*resolved || (*resolved)->view.kind != TokenKind::kManage) {
      // Empty says that the token is no good, while zero, below, says that it was good but nothing
      // matched the fingerprint and address.
      return std::optional<size_t>();
    }
    size_t withdrawn = 0;
    for (const KeyAddresses& key : (*resolved)->published) {
      if (!wanted_key.empty() && key.key.row.fingerprint != wanted_key) {
        continue;
      }
      // published() reads the copy made by resolve, so the rows changed by withdraw do not disturb
      // the loop. If a key has two verified addresses, one user ID each, and no filter is given,
      // the count is 2. The token is not dropped and can be used again for the rest.
      for (const std::string& published : key.published()) {
        if (!wanted_address.empty() && published != wanted_address) continue;
        Result<size_t> n = withdraw(backend_->verification(), key.key, published);
        if (!n) return n.error();
        withdrawn += *n;
      }
    }
    return std::optional<size_t>(withdrawn);
  });
}

Result<size_t> Store::withdraw_address(std::string_view address, int64_t) {
  const std::string wanted = email_key(address);
  if (wanted.empty()) return size_t{0};
  return in_transaction(*backend_, true, [&]() -> Result<size_t> {
    // This goes by the address column alone and reads no key text, so it also reaches keys where
    // the user ID is revoked or unverified. Those are marked withdrawn but do not add to the
    // count.
    Result<std::vector<StoredKey>> keys =
        backend_->find_keys(Backend::By::kEmailKey, openpgp::as_bytes(wanted));
    if (!keys) return keys.error();
    size_t withdrawn = 0;
    for (const StoredKey& key : *keys) {
      Result<size_t> n = withdraw(backend_->verification(), key, wanted);
      if (!n) return n.error();
      withdrawn += *n;
    }
    return withdrawn;
  });
}

Result<bool> Store::block(std::string_view fingerprint, std::string_view reason, int64_t now) {
  Result<Bytes> primary = primary_fingerprint(fingerprint);
  if (!primary) return primary.error();
  return in_transaction(*backend_, true, [&]() -> Result<bool> {
    // The block goes on whether or not a key was removed, so a fingerprint can be blocked before
    // its key ever arrives. The result reports only the removal.
    Result<bool> removed = backend_->remove_key(*primary);
    if (!removed) return removed.error();
    VerificationRows& rows = backend_->verification();
    BlockedKey blocked{*primary, reason.empty() ? std::string(kBlockedReason) : std::string(reason),
                       now};
    if (Status s = rows.block(blocked); !s) return s.error();
    // Tokens and address states go in the same transaction as the key, so nothing issued for it
    // outlives the block.
    if (Status s = rows.drop_tokens_of(*primary); !s) return s.error();
    if (Status s = rows.drop_address_states_of(*primary); !s) return s.error();
    return removed;
  });
}

Result<bool> Store::unblock(std::string_view fingerprint) {
  Result<Bytes> primary = primary_fingerprint(fingerprint);
  if (!primary) return primary.error();
  // Only the block is lifted. The key that block removed does not come back by this and has to be
  // stored again.
  return in_transaction(*backend_, true,
                        [&]() -> Result<bool> { return backend_->verification().unblock(*primary); });
}

Result<std::vector<BlockedFingerprint>> Store::blocked() {
  return in_transaction(*backend_, false, [&]() -> Result<std::vector<BlockedFingerprint>> {
    Result<std::vector<BlockedKey>> keys = backend_->verification().blocked_keys();
    if (!keys) return keys.error();
    std::vector<BlockedFingerprint> out;
    for (const BlockedKey& key : *keys) {
      out.push_back({fingerprint_text(key.fingerprint), key.reason, key.since});
    }
    return out;
  });
}

Result<Bytes> Store::upload_secret() {
  // The secret is looked for in a read transaction first, so a store open for reading only can
  // still answer once a secret exists.
  Result<std::optional<Bytes>> kept = in_transaction(
      *backend_, false, [&] { return backend_->verification().secret(kUploadSecretName); });
  if (!kept) return kept.error();
  if (*kept && (*kept)->size() == kUploadSecretSize) return std::move(**kept);
  // A kept secret of the wrong size is an error and is not replaced.
  if (*kept) return Error::io("the store's upload secret is not of " +
                              std::to_string(kUploadSecretSize) + " octets");
  Result<std::optional<Bytes>> made = in_transaction(*backend_, true, [&]() -> Result<std::optional<Bytes>> {
    Bytes fresh(kUploadSecretSize);
    fill_random(fresh);
    // Of two servers making it at once, the first one's stays.
    if (Status s = backend_->verification().put_secret(kUploadSecretName, fresh); !s) {
      return s.error();
    }
    // The secret is read back instead of returning `fresh`, because another server's may be the
    // one that stayed, and both must use the same.
    return backend_->verification().secret(kUploadSecretName);
  });
  if (!made) {
    // Here kInvalidArgument is taken to mean that the store cannot be written, and is turned into
    // an error that says so; other errors pass through as they are.
    if (made.error().kind == openpgp::ErrorKind::kInvalidArgument) {
      return Error{openpgp::ErrorKind::kUnsupported,
                   "the store holds no upload secret yet, and is open for reading only"};
    }
    return made.error();
  }
  if (!*made || (*made)->size() != kUploadSecretSize) {
    return Error::io("the store's upload secret is not of " + std::to_string(kUploadSecretSize) +
                     " octets");
  }
  return std::move(**made);
}

Result<std::optional<PGPkey>> Store::find_published(std::string_view address) {
  const std::string wanted = email_key(address);
  if (wanted.empty()) return std::optional<PGPkey>();
  Result<std::optional<KeyRow>> row = in_transaction(*backend_, false, [&]() -> Result<std::optional<KeyRow>> {
    Result<std::vector<KeyAddresses>> published = published_with(*backend_, wanted, policy_);
    if (!published) return published.error();
    if (published->empty()) return std::optional<KeyRow>();
    Result<std::vector<AddressState>> states = backend_->verification().address_states(wanted);
    if (!states) return states.error();
    std::map<std::string, int64_t> verified_at;
    for (const AddressState& state : *states) {
      // The states name keys by octets and the rows by text, so both are brought to the text form
      // before they are matched.
      verified_at[fingerprint_text(state.fingerprint)] = state.verified_at;
    }
    const KeyAddresses* best = nullptr;
    int64_t best_at = 0;
    for (const KeyAddresses& key : *published) {
      // A key without a recorded state counts as verified at 0, so one with a known time wins over
      // it. With times 500, 700 and 700 in store order, the third key is chosen.
      const int64_t at = verified_at.contains(key.key.row.fingerprint)
                             ? verified_at[key.key.row.fingerprint]
                             : 0;
      // The keys come in the order they were first stored: a later one
      // verified alike wins.
      if (!best || at >= best_at) {
        best = &key;
        best_at = at;
      }
    }
    // The row is copied out, since `best` points into `published`, which ends with this step.
    return std::optional<KeyRow>(best->key.row);
  });
  if (!row) return row.error();
  if (!*row) return std::optional<PGPkey>();
  // Cutting the key down to its verified part works on the copied row, after the transaction has
  // ended, so the store is not held meanwhile.
  Result<KeyRow> shown = verified_part(**row);
  if (!shown) return shown.error();
  return std::optional<PGPkey>(record_of(*shown));
}

}  // namespace storage
