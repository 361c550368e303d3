/*
 * Keeps the rows behind address verification (mail limits, tokens, address states, blocked keys
 * and secrets) in SQLite, and sets the verified mark and token digest of stored user IDs. A call
 * gets its statement from a cache that prepares on first use, then binds, steps and reads through
 * a Run, whose end resets the statement for the next call. Writes share one helper, and reads copy
 * their columns out before the Run goes. No transaction is begun or ended here, so a method that
 * runs several statements is atomic only inside one that the caller holds open.
 */
#include "internal/service/store/sqlite/verification.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "internal/service/store/sqlite/connection.h"

namespace storage::sqlite {
namespace {

using openpgp::Bytes;
using openpgp::ByteSpan;
using openpgp::Error;
using openpgp::Result;
using openpgp::Status;

// The values index both kSql and the statement cache, so the order here must be that of the texts.
// The assertion below compares only the counts: two swapped entries would still compile and run
// the wrong SQL.
enum Sql {
  kMailLimit,
  kSetMailLimit,
  kDropExpiredTokens,
  kDropTokensLike,
  kInsertToken,
  kToken,
  kDropToken,
  kDropTokensOf,
  kAddressStates,
  kWithdrawnOf,
  kSetAddressState,
  kDropAddressStatesOf,
  kCountVerifiedChange,
  kSetUid,
  kBlocked,
  kBlock,
  kUnblock,
  kBlockedKeys,
  kSecret,
  kPutSecret,
  kSqlCount,
};

// The conflict clauses differ on purpose: mail limits, address states and blocks take the newest
// values, while a secret that exists keeps its first value. Dropping a key's address states spares
// the withdrawn ones.
constexpr const char* kSql[] = {
    "SELECT last_sent, window_start, window_count FROM mail_limits WHERE email_key = ?1",
    "INSERT INTO mail_limits (email_key, last_sent, window_start, window_count)"
    " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (email_key) DO UPDATE SET last_sent = ?2,"
    " window_start = ?3, window_count = ?4",
    "DELETE FROM tokens WHERE expires < ?1",
    "DELETE FROM tokens WHERE kind = ?1 AND fingerprint = ?2 AND email_key = ?3",
    "INSERT OR REPLACE INTO tokens (digest, kind, fingerprint, email_key, expires)"
    " VALUES (?1, ?2, ?3, ?4, ?5)",
    "SELECT kind, fingerprint, email_key, expires FROM tokens WHERE digest = ?1",
    "DELETE FROM tokens WHERE digest = ?1",
    "DELETE FROM tokens WHERE fingerprint = ?1",
    "SELECT fingerprint, verified_at, withdrawn FROM addresses WHERE email_key = ?1"
    " ORDER BY fingerprint",
    "SELECT email_key, verified_at FROM addresses WHERE fingerprint = ?1 AND withdrawn",
    "INSERT INTO addresses (email_key, fingerprint, verified_at, withdrawn) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (email_key, fingerprint) DO UPDATE SET verified_at = ?3, withdrawn = ?4",
    "DELETE FROM addresses WHERE fingerprint = ?1 AND NOT withdrawn",
    "UPDATE counts SET verified_uids = verified_uids + ?3 -"
    " (SELECT verified FROM uids WHERE key = ?1 AND position = ?2)",
    "UPDATE uids SET verified = ?3, token_digest = ?4 WHERE key = ?1 AND position = ?2",
    "SELECT 1 FROM blocked WHERE fingerprint = ?1",
    "INSERT OR REPLACE INTO blocked (fingerprint, reason, since) VALUES (?1, ?2, ?3)",
    "DELETE FROM blocked WHERE fingerprint = ?1",
    "SELECT fingerprint, reason, since FROM blocked ORDER BY fingerprint",
    "SELECT value FROM secrets WHERE name = ?1",
    "INSERT OR IGNORE INTO secrets (name, value) VALUES (?1, ?2)",
};
static_assert(std::size(kSql) == kSqlCount, "one text per statement");

class SqliteVerificationRows final : public VerificationRows {
 public:
  SqliteVerificationRows(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  Result<std::optional<MailLimit>> mail_limit(std::string_view email_key) override {
    Result<sqlite3_stmt*> s = statement(kMailLimit);
    if (!s) return s.error();
    Run run(*s);
    run.bind(1, email_key);
    const int rc = run.step();
    // No row is an ordinary answer, an empty optional, and is kept apart from a failed read. The
    // address is the table's primary key, so one step is enough.
    if (rc == SQLITE_DONE) return std::optional<MailLimit>();
    if (rc != SQLITE_ROW) return failure("reading a mail limit");
    return std::optional<MailLimit>(MailLimit{run.integer(0), run.integer(1), run.integer(2)});
  }

  Status set_mail_limit(std::string_view email_key, const MailLimit& limit) override {
    return change(kSetMailLimit, [&](Run& run) {
      run.bind(1, email_key);
      run.bind(2, limit.last_sent);
      run.bind(3, limit.window_start);
      run.bind(4, limit.window_count);
    });
  }

  // Three statements in order: expired tokens go first, then a token of the same kind, key and
  // address, then the new one is inserted. So a new token replaces its predecessor, and at most
  // one is left for that combination. With now = 1000, a token that expires at 999 is dropped and
  // one that expires at 1000 stays.
  Status put_token(const TokenRow& token, int64_t now) override {
    if (Status s = change(kDropExpiredTokens, [&](Run& run) { run.bind(1, now); }); !s) return s;
    if (Status s = change(kDropTokensLike,
                          [&](Run& run) {
                            run.bind(1, int64_t{token.kind});
                            run.bind(2, token.fingerprint);
                            run.bind(3, token.email_key);
                          });
        !s) {
      return s;
    }
    return change(kInsertToken, [&](Run& run) {
      run.bind(1, token.digest);
      run.bind(2, int64_t{token.kind});
      run.bind(3, token.fingerprint);
      run.bind(4, token.email_key);
      run.bind(5, token.expires);
    });
  }

  // The expiry is returned but not compared with any clock: an expired row can still be found
  // until a later put_token drops it, so the caller has to check it.
  Result<std::optional<TokenRow>> token(const Digest& digest) override {
    Result<sqlite3_stmt*> s = statement(kToken);
    if (!s) return s.error();
    Run run(*s);
    run.bind(1, digest);
    const int rc = run.step();
    if (rc == SQLITE_DONE) return std::optional<TokenRow>();
    if (rc != SQLITE_ROW) return failure("finding a token");
    TokenRow row;
    row.digest = digest;
    row.kind = static_cast<int>(run.integer(0));
    // The span points into memory that SQLite owns and is good only until the statement is stepped
    // or reset, hence the copy into the row.
    const ByteSpan fingerprint = run.blob(1);
    row.fingerprint.assign(fingerprint.begin(), fingerprint.end());
    row.email_key = std::string(openpgp::as_chars(run.blob(2)));
    row.expires = run.integer(3);
    return std::optional<TokenRow>(std::move(row));
  }

  Status drop_token(const Digest& digest) override {
    return change(kDropToken, [&](Run& run) { run.bind(1, digest); });
  }

  Status drop_tokens_of(ByteSpan fingerprint) override {
    return change(kDropTokensOf, [&](Run& run) { run.bind(1, fingerprint); });
  }

  Result<std::vector<AddressState>> address_states(std::string_view email_key) override {
    Result<sqlite3_stmt*> s = statement(kAddressStates);
    if (!s) return s.error();
    Run run(*s);
    run.bind(1, email_key);
    std::vector<AddressState> states;
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      AddressState& state = states.emplace_back();
      const ByteSpan fingerprint = run.blob(0);
      state.fingerprint.assign(fingerprint.begin(), fingerprint.end());
      // The query selects by address and does not return it, so it is filled in from the argument.
      state.email_key = std::string(email_key);
      state.verified_at = run.integer(1);
      state.withdrawn = run.integer(2) != 0;
    }
    // The loop ends on anything that is not a row. Only SQLITE_DONE means the list is complete;
    // after any other code the states read so far are discarded.
    if (rc != SQLITE_DONE) return failure("reading an address's states");
    return states;
  }

  Result<std::vector<AddressState>> withdrawn_of(std::span<const Bytes> fingerprints) override {
    Result<sqlite3_stmt*> s = statement(kWithdrawnOf);
    if (!s) return s.error();
    std::vector<AddressState> states;
    for (const Bytes& fingerprint : fingerprints) {
      // The Run lives for one pass of the loop, so its destructor resets the shared statement
      // before the next fingerprint is bound; SQLite refuses to bind to a statement that is still
      // being stepped. A fingerprint given twice yields its states twice.
      Run run(*s);
      run.bind(1, fingerprint);
      int rc;
      while ((rc = run.step()) == SQLITE_ROW) {
        AddressState& state = states.emplace_back();
        state.fingerprint = fingerprint;
        state.email_key = std::string(openpgp::as_chars(run.blob(0)));
        state.verified_at = run.integer(1);
        state.withdrawn = true;
      }
      if (rc != SQLITE_DONE) return failure("reading a key's withdrawn addresses");
    }
    return states;
  }

  Status set_address_state(const AddressState& state) override {
    return change(kSetAddressState, [&](Run& run) {
      run.bind(1, state.email_key);
      run.bind(2, state.fingerprint);
      run.bind(3, state.verified_at);
      run.bind(4, int64_t{state.withdrawn ? 1 : 0});
    });
  }

  Status drop_address_states_of(ByteSpan fingerprint) override {
    return change(kDropAddressStatesOf, [&](Run& run) { run.bind(1, fingerprint); });
  }

  // Changes a user ID and the store's count of verified ones together, so that stats stays right.
  Status set_uid(int64_t key, size_t position, bool verified, const Digest& token_digest) override {
    // Both statements number key, position and verified alike as ?1 to ?3, so one binder serves
    // them; the update adds only the digest as ?4.
    const auto where = [&](Run& run) {
      run.bind(1, key);
      run.bind(2, static_cast<int64_t>(position));
      run.bind(3, int64_t{verified ? 1 : 0});
    };
    // This must run before the update, because it subtracts the verified value still stored. With
    // a count of 5, going from 0 to 1 gives 5 + 1 - 0 = 6; setting 1 again gives 6 + 1 - 1 = 6.
    // After the update the difference would always be 0. For a user ID that does not exist the
    // subquery is NULL, which the NOT NULL count column refuses, so the call fails here.
    if (Status s = change(kCountVerifiedChange, where); !s) return s;
    Status set = change(kSetUid, [&](Run& run) {
      where(run);
      run.bind(4, token_digest);
    });
    // SQLite counts matched rows even when the values stay the same, so an update that changes
    // nothing still reports 1. An error at this point does not take back the count changed above;
    // that needs a rollback by the caller.
    if (set && sqlite3_changes(db_) != 1) return failure("the user ID to change is gone");
    return set;
  }

  Result<std::vector<Bytes>> blocked_of(std::span<const Bytes> fingerprints) override {
    Result<sqlite3_stmt*> s = statement(kBlocked);
    if (!s) return s.error();
    std::vector<Bytes> blocked;
    for (const Bytes& fingerprint : fingerprints) {
      Run run(*s);
      run.bind(1, fingerprint);
      // The fingerprint is the primary key, so there is at most one row and a single step decides.
      // The result keeps the order of the input.
      const int rc = run.step();
      if (rc == SQLITE_ROW) blocked.push_back(fingerprint);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failure("reading the blocked keys");
    }
    return blocked;
  }

  Status block(const BlockedKey& blocked) override {
    return change(kBlock, [&](Run& run) {
      run.bind(1, blocked.fingerprint);
      // The reason is bound as text for its TEXT column, while the fingerprint goes in as a blob.
      // Blocking a key again overwrites both the reason and the time.
      run.bind_text(2, blocked.reason);
      run.bind(3, blocked.since);
    });
  }

  Result<bool> unblock(ByteSpan fingerprint) override {
    if (Status s = change(kUnblock, [&](Run& run) { run.bind(1, fingerprint); }); !s) {
      return s.error();
    }
    // True if the key was blocked, false if there was nothing to delete. The count is that of the
    // delete just run; resetting the statement does not alter it.
    return sqlite3_changes(db_) == 1;
  }

  Result<std::vector<BlockedKey>> blocked_keys() override {
    Result<sqlite3_stmt*> s = statement(kBlockedKeys);
    if (!s) return s.error();
    Run run(*s);
    std::vector<BlockedKey> keys;
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      BlockedKey& key = keys.emplace_back();
      const ByteSpan fingerprint = run.blob(0);
      key.fingerprint.assign(fingerprint.begin(), fingerprint.end());
      key.reason = std::string(run.text(1));
      key.since = run.integer(2);
    }
    if (rc != SQLITE_DONE) return failure("reading the blocked keys");
    return keys;
  }

  Result<std::optional<Bytes>> secret(std::string_view name) override {
    Result<sqlite3_stmt*> s = statement(kSecret);
    if (!s) return s.error();
    Run run(*s);
    // Names are stored as text, and SQLite never holds a blob equal to a text, so the blob
    // overload of bind would find nothing here.
    run.bind_text(1, name);
    const int rc = run.step();
    if (rc == SQLITE_DONE) return std::optional<Bytes>();
    if (rc != SQLITE_ROW) return failure("reading a secret");
    const ByteSpan value = run.blob(0);
    return std::optional<Bytes>(Bytes(value.begin(), value.end()));
  }

  // Success does not mean that this value was stored: under a name already taken the insert is
  // ignored. A caller that needs the value in force has to read it back with secret().
  Status put_secret(std::string_view name, ByteSpan value) override {
    return change(kPutSecret, [&](Run& run) {
      run.bind_text(1, name);
      run.bind(2, value);
    });
  }

 private:
  // The message comes from the connection's latest error, so this must be called before another
  // SQLite call replaces it. In the methods above, the returned error is built before the Run's
  // destructor resets the statement.
  Error failure(std::string_view what) const {
    return Error::io("sqlite: " + path_ + ": " + std::string(what) + ": " + sqlite3_errmsg(db_));
  }

  // statement gives `sql` prepared, at its first use on this connection.
  Result<sqlite3_stmt*> statement(Sql sql) {
    // A failed prepare leaves the slot empty, so the next call tries again instead of handing out
    // a null statement.
    if (!statements_[sql] &&
        prepare(db_, kSql[sql], SQLITE_PREPARE_PERSISTENT, statements_[sql]) != SQLITE_OK) {
      return failure(std::string("cannot prepare ") + kSql[sql]);
    }
    return statements_[sql].get();
  }

  // change runs a statement without rows, its values bound by `bind`.
  template <typename Bind>
  Status change(Sql sql, const Bind& bind) {
    Result<sqlite3_stmt*> s = statement(sql);
    if (!s) return s.error();
    Run run(*s);
    bind(run);
    // Anything but SQLITE_DONE is a failure, a returned row included. The error quotes the SQL
    // with its placeholders, not the bound values.
    if (run.step() != SQLITE_DONE) return failure(kSql[sql]);
    return Status::success();
  }

  sqlite3* db_;
  std::string path_;
  // One slot for each Sql value, null until first used. The slots own the statements; callers of
  // statement() get a borrowed pointer.
  StatementHandle statements_[kSqlCount];
};

}  // namespace

std::unique_ptr<VerificationRows> verification_rows(sqlite3* db, std::string path) {
  return std::make_unique<SqliteVerificationRows>(db, std::move(path));
}

}  // namespace storage::sqlite
