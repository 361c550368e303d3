// What a database keeps for address verification besides the keys: tokens
// sent by mail (as digests), when each address was last written to, which
// addresses of which keys were verified when or withdrawn by their owner,
// the fingerprints the operator blocked, and the server's secrets. The rules
// (who may be sent what, what a token does) are the store's
// (verification.cc); these rows only keep and find, in the transaction the
// Backend has under way, through statements with every value bound.
#ifndef STORE_VERIFICATION_ROWS_H_
#define STORE_VERIFICATION_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"
#include "internal/service/store/stored_key.h"

namespace storage {

// TokenRow is a token sent to an address: its digest (never the token), its
// kind (TokenKind, store.h), the key it names (empty for a manage token, which
// names an address alone), the address as looked up (email_key) and the
// time after which it does nothing.
struct TokenRow {
  Digest digest{};
  int kind = 0;
  openpgp::Bytes fingerprint;
  std::string email_key;
  int64_t expires = 0;
};

// MailLimit is what the rate limits of one address remember: the last
// message's time, and the start and count of the day's window.
struct MailLimit {
  int64_t last_sent = 0;
  int64_t window_start = 0;
  int64_t window_count = 0;
};

// AddressState is one address of one key as its owner left it: verified
// at a time (0: not by a token, or moved to another key since), or
// withdrawn (unpublished; no trust verifies it again).
struct AddressState {
  openpgp::Bytes fingerprint;
  std::string email_key;
  int64_t verified_at = 0;
  bool withdrawn = false;
};

// BlockedKey is a fingerprint that the store refuses, and why.
struct BlockedKey {
  openpgp::Bytes fingerprint;
  std::string reason;
  int64_t since = 0;
};

// VerificationRows are the rows above. Every method runs in the
// transaction its backend has begun, and fails only when the database does
// (or a row does not read as this program wrote it).
class VerificationRows {
 public:
  virtual ~VerificationRows() = default;

  // mail_limit gives the limits' memory of `email_key`; none when no
  // message was ever counted for it. set_mail_limit replaces it.
  virtual openpgp::Result<std::optional<MailLimit>> mail_limit(std::string_view email_key) = 0;
  virtual openpgp::Status set_mail_limit(std::string_view email_key, const MailLimit& limit) = 0;

  // put_token stores `token`, after dropping every token of its kind, key
  // and address (a fresh token replaces the one sent before) and every
  // token expired at `now`.
  virtual openpgp::Status put_token(const TokenRow& token, int64_t now) = 0;
  // token finds the token of `digest`; drop_token forgets it.
  virtual openpgp::Result<std::optional<TokenRow>> token(const Digest& digest) = 0;
  virtual openpgp::Status drop_token(const Digest& digest) = 0;
  // drop_tokens_of forgets every token that names key `fingerprint`.
  virtual openpgp::Status drop_tokens_of(openpgp::ByteSpan fingerprint) = 0;

  // address_states gives the states of `email_key` on every key that has one.
  virtual openpgp::Result<std::vector<AddressState>> address_states(std::string_view email_key) = 0;
  // withdrawn_of gives the withdrawn addresses of the keys of `fingerprints`.
  virtual openpgp::Result<std::vector<AddressState>> withdrawn_of(
      std::span<const openpgp::Bytes> fingerprints) = 0;
  // set_address_state replaces the state of its key's address.
  virtual openpgp::Status set_address_state(const AddressState& state) = 0;
  // drop_address_states_of forgets the states of key `fingerprint` that
  // are not withdrawals: a withdrawal outlives the key.
  virtual openpgp::Status drop_address_states_of(openpgp::ByteSpan fingerprint) = 0;

  // set_uid gives user ID `position` of key `key` its verification state and
  // token digest, keeping the counts.
  virtual openpgp::Status set_uid(int64_t key, size_t position, bool verified,
                                  const Digest& token_digest) = 0;

  // blocked_of gives those of `fingerprints` that are blocked.
  virtual openpgp::Result<std::vector<openpgp::Bytes>> blocked_of(
      std::span<const openpgp::Bytes> fingerprints) = 0;
  // block blocks a fingerprint (again: its reason and time replaced);
  // unblock lifts it, false when it was not blocked.
  virtual openpgp::Status block(const BlockedKey& blocked) = 0;
  virtual openpgp::Result<bool> unblock(openpgp::ByteSpan fingerprint) = 0;
  // blocked_keys gives every blocked fingerprint, in the order of the
  // fingerprints' octets.
  virtual openpgp::Result<std::vector<BlockedKey>> blocked_keys() = 0;

  // secret gives the secret of `name`; put_secret stores it when the store
  // holds none of that name yet.
  virtual openpgp::Result<std::optional<openpgp::Bytes>> secret(std::string_view name) = 0;
  virtual openpgp::Status put_secret(std::string_view name, openpgp::ByteSpan value) = 0;
};

}  // namespace storage

#endif  // STORE_VERIFICATION_ROWS_H_
