// The key store: keys as the converter makes them, kept in a database, found
// again by fingerprint, key ID or address, and their user IDs verified by
// the token sent to each address.
//
// A lookup answers one key or none, the right one: a fingerprint or key ID
// that is a stored key's primary answers that key alone; a subkey claimed
// by several stored keys answers only the one that proved it by a signing
// subkey's back-signature; and a subkey that is another key's primary is
// refused when it is put (claims.h holds these rules).
//
// Every operation is one transaction: a failure, or a crash at any point,
// leaves the store as it was before the operation or as it is after it.
// Tokens are secrets: the store keeps only their SHA-256 digests, and a
// fresh token is shown once, in the answer to the put that made it.
#ifndef STORE_STORE_H_
#define STORE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/openpgp/error.h"
#include "internal/service/storage/records.h"
#include "internal/service/store/stored_key.h"

namespace storage {

// Backend is what a database gives the store (backend.h): its rows and
// caches are no concern of the store's callers.
class Backend;

// StoreStats counts what a store holds.
struct StoreStats {
  uint64_t keys = 0;
  uint64_t uids = 0;
  uint64_t verified_uids = 0;
};

// Access is what a store is opened for. A read-only store writes nothing,
// not even when it is opened, and is never created: get, find, stats and
// known_inputs are all it answers; a write fails.
enum class Access { kReadWrite, kReadOnly };

// kDefaultStoreUrl is where the store is when none is named.
inline constexpr std::string_view kDefaultStoreUrl = "sqlite:keystore.db";

// PutResult says what a put did with one key.
struct PutResult {
  enum class Change {
    kInserted,   // the key was new to the store
    kMerged,     // the stored key gained packets
    kUnchanged,  // the stored key already held everything
    // kRejected: nothing of the key is stored. Either no key of its
    // fingerprint is stored and the key cannot stand alone (a revocation
    // certificate), or the merge with the stored key failed (its union did
    // not read, or would lose a stored part) and the stored key stays as it
    // was: `merge_failed` tells which, `reason` why.
    kRejected,
  };
  Change change = Change::kInserted;
  bool merge_failed = false;
  // record is the key as this put left it: its Fingerprint; its Packet, the
  // stored text, unless rejected; and as its Uids the user IDs new to the
  // store, each with its fresh token: the only place a token is ever shown.
  PGPkey record;
  size_t dropped_certifications = 0;  // by the size policy
  std::string reason;                 // why a key was rejected
  // refused_subkeys are the subkeys the put took out of the key, each the
  // primary key of another key: the rest of the key is stored.
  struct RefusedSubkey {
    std::string fingerprint;  // uppercase hex
    std::string reason;
  };
  std::vector<RefusedSubkey> refused_subkeys;
};

// VerifyResult says what a token did.
enum class VerifyResult {
  kVerified,         // its user ID is verified now
  kAlreadyVerified,  // it was used before: nothing changed
  kUnknown,          // no user ID has it: nothing changed
};

// Match tells find which user IDs count.
enum class Match { kVerified, kAll };

// kScanPage and kScanText bound a page of Store::scan: keys, and octets of
// their texts past the page's first key.
inline constexpr size_t kScanPage = 1000;
inline constexpr size_t kScanText = size_t{16} << 20;

// kMaxUnreadableKeys is how many keys whose rows do not read Store::check
// reports before it stops reading: a file damaged throughout would
// otherwise give a line for every key.
inline constexpr size_t kMaxUnreadableKeys = 100;

// verified_part gives `row` as find shows it: only its verified user IDs,
// in its records and its text alike; a row without user IDs when none is
// verified. Fails when the stored text cannot be cut.
openpgp::Result<KeyRow> verified_part(const KeyRow& row);

// ---- Address verification (verification.cc) ----
//
// An address's owner proves it by a token sent there: a verification token
// for one address of one key, used once, or a manage token for an address
// whose user IDs are published, which unpublishes them. Times are seconds
// since the epoch, passed in as `now`. The store keeps what the flow must
// remember across restarts and across servers sharing one database: the
// tokens' digests and expiries, each address's mail limits, when each
// address of each key was verified or withdrawn, the blocked fingerprints,
// and the server's secrets. Sending the mail is not the store's.

// TokenKind is what a token does.
enum class TokenKind { kVerify = 1, kManage = 2 };

// kDefaultVerifyLifetime is how long a verification token works: a day,
// for mail may wait in a queue or a greylist for hours and its reader may
// be asleep, while the token is used once and replaced by the next one
// sent.
inline constexpr int64_t kDefaultVerifyLifetime = 24 * 3600;
// kDefaultManageLifetime is how long a manage token works: an hour, for it
// is used at once by an owner who just asked for it, and works again and
// again until it expires.
inline constexpr int64_t kDefaultManageLifetime = 3600;
// kDefaultMailInterval is the least time between two messages to one
// address, and kDefaultMailsPerDay how many one address gets in a day:
// enough for an owner whose first messages were lost, too few to make the
// server a way to flood someone's mailbox.
inline constexpr int64_t kDefaultMailInterval = 600;
inline constexpr int64_t kDefaultMailsPerDay = 5;

// MailPolicy is what issue_verification and issue_manage take.
struct MailPolicy {
  int64_t verify_lifetime = kDefaultVerifyLifetime;
  int64_t manage_lifetime = kDefaultManageLifetime;
  int64_t interval = kDefaultMailInterval;
  int64_t per_day = kDefaultMailsPerDay;
};

// IssuedToken is the answer to a request for a token.
struct IssuedToken {
  enum class Outcome {
    kIssued,
    // kNone: no such key, or no unrevoked user ID of that address on it
    // (verification); no key with the address published (manage).
    kNone,
    kRateLimited,  // retry_after says in how many seconds to ask again
  };
  Outcome outcome = Outcome::kNone;
  std::string token;  // the fresh token, shown here once
  int64_t expires = 0;
  int64_t retry_after = 0;
  std::string fingerprint;      // uppercase hex (verification)
  std::string address;          // the address as asked
  std::vector<std::string> uids;  // the user IDs' texts it verifies
};

// TokenView is what a token will do, shown before it is used.
struct TokenView {
  TokenKind kind = TokenKind::kVerify;
  int64_t expires = 0;
  std::string address;      // the address it was sent to, as looked up (email_key)
  std::string fingerprint;  // verification: the key, uppercase hex
  std::vector<std::string> uids;  // verification: the user IDs' texts it verifies
  // published is, for a manage token, each key with the address published,
  // with the addresses of it that are published (as looked up): what the
  // token may unpublish.
  struct Published {
    std::string fingerprint;
    std::vector<std::string> addresses;
  };
  std::vector<Published> published;
};

// BlockedFingerprint is a fingerprint the store refuses (Store::block).
struct BlockedFingerprint {
  std::string fingerprint;  // uppercase hex
  std::string reason;
  int64_t since = 0;
};

// kBlockedReason is why a put refused a blocked key, unless the operator
// said another reason.
inline constexpr std::string_view kBlockedReason = "blocked by the store's operator";

// kUploadSecretSize is the size of the server's upload-token secret.
inline constexpr size_t kUploadSecretSize = 32;

class Store {
 public:
  // open opens the store at `url`: "sqlite:PATH" (created when absent) or a
  // libpq connection URI ("postgresql://..." or "postgres://..."). With
  // Access::kReadOnly nothing is created or written, and a store that is
  // not there, or not of this program's schema version, fails to open.
  // Fails with kInvalidArgument for a URL of neither form.
  static openpgp::Result<std::unique_ptr<Store>> open(std::string_view url, KeyPolicy policy = {},
                                                      Access access = Access::kReadWrite);

  Store(std::unique_ptr<Backend> backend, KeyPolicy policy);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const KeyPolicy& policy() const { return policy_; }

  // set_merge_threads lets a put merge on up to `threads` threads, the
  // calling one among them (1: on it alone): a merge reads the incoming key
  // and the union again, signatures and all, and on the committing thread
  // alone a load of keys that are all stored would run on one core.
  void set_merge_threads(unsigned threads) { merge_threads_ = threads < 1 ? 1 : threads; }

  // put stores `keys`, made by prepare_key under this store's policy, in one
  // transaction: each is inserted, or merged with the stored key of its
  // fingerprint (and with an earlier one of `keys`), without the subkeys
  // that are the primary key of a stored key or of another of `keys`
  // (PutResult::refused_subkeys). One result per key, in
  // order. Fails only when the database does; then nothing was stored.
  // With `spent`, a put that succeeds leaves there what is left of the keys,
  // for the caller to free where it will (keys made on other threads are
  // dear to free on this one); else the put frees them.
  openpgp::Result<std::vector<PutResult>> put(std::vector<PreparedKey> keys,
                                              std::vector<PreparedKey>* spent = nullptr);

  // known_inputs tells for each digest whether a stored key was last stored
  // from input octets with that digest (and, under a trusting policy, has
  // all its user IDs verified): such a key needs no reading to be stored
  // again. kNoInput is never known.
  openpgp::Result<std::vector<bool>> known_inputs(std::span<const Digest> inputs);

  // get finds the key of a fingerprint (40 or 64 hex digits) or key ID (16),
  // in either case: at most one key. A stored key whose primary it is
  // answers alone (two stored primaries of one key ID answer none). Else a
  // key with a subkey of it: the only such key, or of several the only one
  // whose subkey proved it (KeyHandle::proven); none when none or more than
  // one did. An argument of another form fails with kInvalidArgument.
  openpgp::Result<std::vector<PGPkey>> get(std::string_view fingerprint_or_key_id);

  // find finds keys by the address of a user ID. With Match::kVerified only
  // keys whose user ID with that address is verified, and of each key only
  // its verified user IDs, in its records and in its text alike.
  openpgp::Result<std::vector<PGPkey>> find(std::string_view email, Match match);

  // verify marks the user ID of `token` (a token a put made, which never
  // expires) verified, once, and moves its address to this key as
  // verify_address does.
  openpgp::Result<VerifyResult> verify(std::string_view token);

  // remove removes the key of a primary fingerprint, never a key that holds
  // it as a subkey's; false when none is stored.
  openpgp::Result<bool> remove(std::string_view fingerprint);

  openpgp::Result<StoreStats> stats();

  // scan calls `each` with every stored key, whole (its user IDs with their
  // verification states and token digests, never a token), in the order
  // the keys were first stored, all of one committed state: one read
  // transaction throughout, while others go on writing. Keys are read a
  // page at a time (kScanPage keys, kScanText octets of text), so a scan of
  // any store holds one page. Fails when the database does, or with the
  // first failure of `each`, which ends the scan.
  openpgp::Status scan(const std::function<openpgp::Status(const StoredKey&)>& each);

  // check looks for what is wrong with the store, as one committed state:
  // the database's own check of its file (SQLite's integrity check), the
  // counts against the rows, handles and user IDs that belong to no key,
  // keys without their primary handle, and every stored text read as get
  // serves it, against its row (its fingerprint, handles and user IDs).
  // A key whose rows cannot be read as a key is a finding, and the check
  // goes on with the next (after kMaxUnreadableKeys of them it stops
  // reading, and says so). The texts of a page are read on up to
  // `threads` threads, this one among them; the findings come in the
  // order of the keys whatever the threads. One line for each finding;
  // none for a sound store. Fails only when the database cannot be asked
  // at all.
  openpgp::Result<std::vector<std::string>> check(unsigned threads = 1);

  // backup copies the store, as one committed state while it is in use,
  // into the empty file `copy`, which then passes the database's integrity
  // check; `target` is the path the copy is to take, which may not be the
  // store's own. Fails with kUnsupported on PostgreSQL, whose text names
  // pg_dump.
  openpgp::Status backup(const std::string& copy, const std::string& target);

  // ---- Address verification (verification.cc) ----

  // issue_verification makes a fresh verification token for the address
  // `address` (as store_address gives it; compared as email_key does) of the
  // stored key of primary fingerprint `fingerprint`, when the key holds an
  // unrevoked user ID of that address: the token replaces the one sent
  // before for that address and key (and the token the put made), and
  // works until now + policy.verify_lifetime. Rate-limited in the same
  // transaction: at most one message per address each policy.interval
  // seconds and policy.per_day in a day (since the first counted). kNone
  // and kRateLimited change nothing. Fails with kInvalidArgument for a
  // malformed fingerprint, else only when the database does.
  openpgp::Result<IssuedToken> issue_verification(std::string_view fingerprint,
                                                  std::string_view address, int64_t now,
                                                  const MailPolicy& policy = {});

  // issue_manage makes a manage token for `address` when a stored key has
  // an unrevoked, verified user ID of it, rate-limited as
  // issue_verification, and working until now + policy.manage_lifetime.
  // kNone, the same for an address never stored and one not published,
  // when no key has it published. Fails only when the database does.
  openpgp::Result<IssuedToken> issue_manage(std::string_view address, int64_t now,
                                            const MailPolicy& policy = {});

  // lookup_token tells what `token` would do, changing nothing: none for a
  // token unknown, used or expired at `now`, or whose key or user IDs are
  // gone or revoked. Fails only when the database does.
  openpgp::Result<std::optional<TokenView>> lookup_token(std::string_view token, int64_t now);

  // verify_address uses a verification token, once, before its expiry:
  // its key's unrevoked user IDs of the address become verified, as of
  // `now`, no longer withdrawn, and the address moves: its user IDs on every
  // other key are verified no more (one key per address), in the same
  // transaction. Gives what was verified, or none as lookup_token does
  // (nothing changed). Fails only when the database does.
  openpgp::Result<std::optional<TokenView>> verify_address(std::string_view token, int64_t now);

  // unpublish withdraws, by a manage token before its expiry, the address
  // `address` (empty: every published address) of the key `fingerprint`
  // (empty: every key the token's lookup lists), of those the token's
  // lookup lists: their user IDs are verified no more, and no trusting
  // load or later upload verifies them again; only their owner's token
  // does. Gives how many user IDs were withdrawn, or none when the token
  // does nothing (nothing changed). The token keeps working until it
  // expires. Fails only when the database does.
  openpgp::Result<std::optional<size_t>> unpublish(std::string_view token,
                                                   std::string_view fingerprint,
                                                   std::string_view address, int64_t now);

  // withdraw_address withdraws `address` on every stored key that holds it,
  // as unpublish does: the operator's side. Gives how many user IDs were
  // verified before. Fails only when the database does.
  openpgp::Result<size_t> withdraw_address(std::string_view address, int64_t now);

  // block removes the key of primary fingerprint `fingerprint`, if stored,
  // and refuses it from now on: a put answers it rejected, with `reason`
  // (kBlockedReason when empty). Gives whether a key was removed. Fails
  // with kInvalidArgument for a malformed fingerprint.
  openpgp::Result<bool> block(std::string_view fingerprint, std::string_view reason, int64_t now);

  // unblock lets the fingerprint in again; false when it was not blocked.
  openpgp::Result<bool> unblock(std::string_view fingerprint);

  // blocked gives the blocked fingerprints, in order.
  openpgp::Result<std::vector<BlockedFingerprint>> blocked();

  // upload_secret gives the server's secret for its upload tokens:
  // kUploadSecretSize random octets made at the first call and kept in the
  // store, so that every server on one database shares them. A read-only
  // store whose secret is not made yet fails with kUnsupported.
  openpgp::Result<openpgp::Bytes> upload_secret();

  // find_published finds the one key that answers `address`: of the keys
  // with an unrevoked, verified user ID of it, the one whose address was
  // verified last (by a token; a key verified otherwise, as by a trusting
  // load, counts as verified before any token), and of those alike the key
  // stored last; shown as find shows it. None when no key answers.
  openpgp::Result<std::optional<PGPkey>> find_published(std::string_view address);

 private:
  std::unique_ptr<Backend> backend_;
  KeyPolicy policy_;
  unsigned merge_threads_ = 1;
};

}  // namespace storage

#endif  // STORE_STORE_H_
