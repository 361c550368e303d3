/*
 * Keeps the rows of address verification in PostgreSQL: tokens, mail limits, address states,
 * blocked keys and secrets, and the verified mark of a stored user ID. A method binds its values
 * in the order of $1, $2 and so on, sends its SQL through run or change, and reads what comes back
 * by column position. A field that does not read as expected turns the whole answer into a corrupt
 * store error. No method begins or ends a transaction, so a caller that needs several changes to
 * hold together has to put them in one.
 */
#include "internal/service/store/postgres/verification.h"

#include <string>
#include <utility>

namespace storage::postgres {
namespace {

using openpgp::Bytes;
using openpgp::ByteSpan;
using openpgp::Error;
using openpgp::Result;
using openpgp::Status;

// The array of `fingerprints`, each in its binary form.
std::vector<std::string> binary_all(std::span<const Bytes> fingerprints) {
  // Builds one string for each fingerprint, in the order given, so that a whole set travels as a
  // single array parameter and takes one statement however many there are.
  std::vector<std::string> out;
  out.reserve(fingerprints.size());
  for (const Bytes& f : fingerprints) out.push_back(binary_octets(f));
  return out;
}

// Holds nothing but a reference to the connection: every read goes to the database, and nothing is
// cached between calls.
class PostgresVerificationRows final : public VerificationRows {
 public:
  explicit PostgresVerificationRows(const Conn& conn) : conn_(conn) {}

  Result<std::optional<MailLimit>> mail_limit(std::string_view email_key) override {
    Params params;
    params.text(email_key);
    Result<PgResult> r = run(
        "SELECT last_sent, window_start, window_count FROM mail_limits WHERE email_key = $1::bytea",
        params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    // No row means that no limit was ever recorded for the address, which is an answer and not an
    // error. email_key is the table's primary key, so there is at most one row.
    if (PQntuples(r->get()) == 0) return std::optional<MailLimit>();
    MailLimit limit;
    Row row(r->get(), 0);
    // The numbers are positions in the SELECT list above, so a change to that list has to be made
    // here too.
    if (!row.int8(0, limit.last_sent) || !row.int8(1, limit.window_start) ||
        !row.int8(2, limit.window_count)) {
      return damaged("mail_limits");
    }
    return std::optional<MailLimit>(limit);
  }

  // Writes the three figures as given, over those of an existing row. Nothing is added up here:
  // the caller works out the new window and count.
  Status set_mail_limit(std::string_view email_key, const MailLimit& limit) override {
    Params params;
    params.text(email_key).int8(limit.last_sent).int8(limit.window_start).int8(limit.window_count);
    return change(
        "INSERT INTO mail_limits (email_key, last_sent, window_start, window_count)"
        " VALUES ($1::bytea, $2::bigint, $3::bigint, $4::bigint) ON CONFLICT (email_key)"
        " DO UPDATE SET last_sent = $2::bigint, window_start = $3::bigint, window_count = $4::bigint",
        params);
  }

  // Works in three steps: it clears out expired tokens, removes the earlier token of the same
  // kind, key and address, then stores the new one. The table is thus tidied whenever a token is
  // added, and a newer token replaces the one before it.
  Status put_token(const TokenRow& token, int64_t now) override {
    Params expired;
    expired.int8(now);
    // The comparison is strict: a token that expires at 1000 stays while now is 1000 and goes once
    // now is 1001.
    if (Status s = change("DELETE FROM tokens WHERE expires < $1::bigint", expired); !s) return s;
    Params like;
    like.int4(token.kind).octets(token.fingerprint).text(token.email_key);
    // The primary key is the digest alone, so an earlier token with another digest would not
    // conflict with the insert below and would stay usable beside the new one.
    if (Status s = change("DELETE FROM tokens WHERE kind = $1::integer AND fingerprint = $2::bytea"
                          " AND email_key = $3::bytea",
                          like);
        !s) {
      return s;
    }
    Params params;
    params.octets(token.digest)
        .int4(token.kind)
        .octets(token.fingerprint)
        .text(token.email_key)
        .int8(token.expires);
    // The conflict clause covers a digest that is already stored for another kind, key or address:
    // that row is taken over by the new token.
    return change(
        "INSERT INTO tokens (digest, kind, fingerprint, email_key, expires)"
        " VALUES ($1::bytea, $2::integer, $3::bytea, $4::bytea, $5::bigint)"
        " ON CONFLICT (digest) DO UPDATE SET kind = $2::integer, fingerprint = $3::bytea,"
        " email_key = $4::bytea, expires = $5::bigint",
        params);
  }

  // Expiry is not checked here. An expired token is still returned until put_token clears it out,
  // so the caller has to compare expires with the time.
  Result<std::optional<TokenRow>> token(const Digest& digest) override {
    Params params;
    params.octets(digest);
    Result<PgResult> r = run(
        "SELECT kind, fingerprint, email_key, expires FROM tokens WHERE digest = $1::bytea", params,
        PGRES_TUPLES_OK);
    if (!r) return r.error();
    if (PQntuples(r->get()) == 0) return std::optional<TokenRow>();
    TokenRow token;
    token.digest = digest;
    Row row(r->get(), 0);
    // The column is a four-byte integer, so it is read into a variable of that width and assigned
    // to the field once the whole row has been read.
    int32_t kind = 0;
    if (!row.int4(0, kind) || !row.octets(1, token.fingerprint) ||
        !row.octets(2, token.email_key) || !row.int8(3, token.expires)) {
      return damaged("tokens");
    }
    token.kind = kind;
    return std::optional<TokenRow>(std::move(token));
  }

  // A digest that is not stored is no error: change does not look at how many rows went.
  Status drop_token(const Digest& digest) override {
    Params params;
    params.octets(digest);
    return change("DELETE FROM tokens WHERE digest = $1::bytea", params);
  }

  Status drop_tokens_of(ByteSpan fingerprint) override {
    Params params;
    params.octets(fingerprint);
    return change("DELETE FROM tokens WHERE fingerprint = $1::bytea", params);
  }

  // Gives every key recorded for the address, withdrawn or not, and the caller tells them apart by
  // the flag. Ordering by fingerprint keeps the answer the same from call to call.
  Result<std::vector<AddressState>> address_states(std::string_view email_key) override {
    Params params;
    params.text(email_key);
    Result<PgResult> r = run(
        "SELECT fingerprint, verified_at, withdrawn FROM addresses WHERE email_key = $1::bytea"
        " ORDER BY fingerprint",
        params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    std::vector<AddressState> states;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      // The element is added first and filled in place. If a field fails to read, the whole vector
      // is dropped, so no half-filled state reaches the caller. The reference holds only until the
      // next emplace_back, which may move the elements.
      AddressState& state = states.emplace_back();
      state.email_key = std::string(email_key);
      Row row(r->get(), i);
      if (!row.octets(0, state.fingerprint) || !row.int8(1, state.verified_at) ||
          !row.boolean(2, state.withdrawn)) {
        return damaged("addresses");
      }
    }
    return states;
  }

  // The rows come in no set order, and a fingerprint may have several, one for each address
  // withdrawn from it, so the caller must match them by fingerprint and not by position.
  Result<std::vector<AddressState>> withdrawn_of(std::span<const Bytes> fingerprints) override {
    // An empty set matches nothing, so the round trip is saved.
    if (fingerprints.empty()) return std::vector<AddressState>{};
    Params params;
    params.array(kByteaOid, binary_all(fingerprints));
    Result<PgResult> r = run(
        "SELECT fingerprint, email_key, verified_at FROM addresses"
        " WHERE fingerprint = ANY($1::bytea[]) AND withdrawn",
        params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    std::vector<AddressState> states;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      AddressState& state = states.emplace_back();
      // Not among the columns read, because the WHERE clause selects withdrawn rows only.
      state.withdrawn = true;
      Row row(r->get(), i);
      if (!row.octets(0, state.fingerprint) || !row.octets(1, state.email_key) ||
          !row.int8(2, state.verified_at)) {
        return damaged("addresses");
      }
    }
    return states;
  }

  // There is one row for each pair of address and fingerprint. An existing one has both its time
  // and its flag replaced, so this call can set a withdrawal and also lift one.
  Status set_address_state(const AddressState& state) override {
    Params params;
    params.text(state.email_key)
        .octets(state.fingerprint)
        .int8(state.verified_at)
        .boolean(state.withdrawn);
    return change(
        "INSERT INTO addresses (email_key, fingerprint, verified_at, withdrawn)"
        " VALUES ($1::bytea, $2::bytea, $3::bigint, $4::boolean)"
        " ON CONFLICT (email_key, fingerprint)"
        " DO UPDATE SET verified_at = $3::bigint, withdrawn = $4::boolean",
        params);
  }

  // Withdrawn rows stay, so withdrawn_of still reports the withdrawal after the key's other states
  // are gone.
  Status drop_address_states_of(ByteSpan fingerprint) override {
    Params params;
    params.octets(fingerprint);
    return change("DELETE FROM addresses WHERE fingerprint = $1::bytea AND NOT withdrawn", params);
  }

  // Every part of the statement sees the rows as they were before it, so old holds the former mark
  // although changed updates the same row. The count moves by new minus old: false to true adds 1
  // - 0 = 1, true to true adds 1 - 1 = 0, and true to false adds 0 - 1 = -1. Setting the same mark
  // twice therefore does not count twice.
  Status set_uid(int64_t key, size_t position, bool verified, const Digest& token_digest) override {
    Params params;
    params.int8(key)
        .int4(static_cast<int32_t>(position))
        .boolean(verified)
        .octets(token_digest);
    // The counts change with the row, in one statement.
    Result<PgResult> r = run(
        "WITH old AS (SELECT verified FROM uids WHERE key = $1::bigint AND position = $2::integer),"
        " changed AS (UPDATE uids SET verified = $3::boolean, token_digest = $4::bytea"
        " WHERE key = $1::bigint AND position = $2::integer RETURNING 1)"
        " UPDATE counts SET verified_uids = verified_uids + $3::boolean::int -"
        " (SELECT verified::int FROM old) WHERE EXISTS (SELECT 1 FROM changed)"
        " RETURNING (SELECT count(*) FROM changed)",
        params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    // The final UPDATE returns one row for each row of counts it changed, and changes none if the
    // user ID was not found. One row thus means that both the user ID and the single counts row
    // were there.
    if (PQntuples(r->get()) != 1) return Error::io("postgresql: the user ID to change is gone");
    return Status::success();
  }

  // Returns those of the given fingerprints that are blocked, in no set order. One given twice
  // comes back once, as the table has one row for each.
  Result<std::vector<Bytes>> blocked_of(std::span<const Bytes> fingerprints) override {
    if (fingerprints.empty()) return std::vector<Bytes>{};
    Params params;
    params.array(kByteaOid, binary_all(fingerprints));
    Result<PgResult> r = run("SELECT fingerprint FROM blocked WHERE fingerprint = ANY($1::bytea[])",
                             params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    std::vector<Bytes> blocked;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      // The new element is itself the place the field is read into.
      if (!Row(r->get(), i).octets(0, blocked.emplace_back())) return damaged("blocked");
    }
    return blocked;
  }

  // Blocking a key that is blocked already replaces the reason and the time.
  Status block(const BlockedKey& blocked) override {
    Params params;
    params.octets(blocked.fingerprint).text(blocked.reason).int8(blocked.since);
    return change(
        "INSERT INTO blocked (fingerprint, reason, since) VALUES ($1::bytea, $2::text, $3::bigint)"
        " ON CONFLICT (fingerprint) DO UPDATE SET reason = $2::text, since = $3::bigint",
        params);
  }

  // Tells whether the key was blocked before. It calls run itself because change drops the result,
  // which holds the number of rows deleted.
  Result<bool> unblock(ByteSpan fingerprint) override {
    Params params;
    params.octets(fingerprint);
    Result<PgResult> r = run("DELETE FROM blocked WHERE fingerprint = $1::bytea", params,
                             PGRES_COMMAND_OK);
    if (!r) return r.error();
    // libpq gives the count as text, "0" or "1" here, since fingerprint is the primary key. The
    // text belongs to the result, so it is compared while r still holds it.
    return std::string_view(PQcmdTuples(r->get())) == "1";
  }

  Result<std::vector<BlockedKey>> blocked_keys() override {
    Params params;
    Result<PgResult> r = run("SELECT fingerprint, reason, since FROM blocked ORDER BY fingerprint",
                             params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    std::vector<BlockedKey> keys;
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      BlockedKey& key = keys.emplace_back();
      Row row(r->get(), i);
      // The binary form of a text column is its bytes without a terminator, so reason is read in
      // the same way as a bytea.
      if (!row.octets(0, key.fingerprint) || !row.octets(1, key.reason) ||
          !row.int8(2, key.since)) {
        return damaged("blocked");
      }
    }
    return keys;
  }

  Result<std::optional<Bytes>> secret(std::string_view name) override {
    Params params;
    params.text(name);
    Result<PgResult> r =
        run("SELECT value FROM secrets WHERE name = $1::text", params, PGRES_TUPLES_OK);
    if (!r) return r.error();
    // A name with no row gives an empty optional, which the caller can tell from a stored value of
    // no octets.
    if (PQntuples(r->get()) == 0) return std::optional<Bytes>();
    Bytes value;
    if (!Row(r->get(), 0).octets(0, value)) return damaged("secrets");
    return std::optional<Bytes>(std::move(value));
  }

  // A secret already stored is kept, and the call succeeds all the same. When two programs store
  // one at the same time, the first wins, so a caller must read it back with secret to learn which
  // value holds.
  Status put_secret(std::string_view name, ByteSpan value) override {
    Params params;
    params.text(name).octets(value);
    return change(
        "INSERT INTO secrets (name, value) VALUES ($1::text, $2::bytea)"
        " ON CONFLICT (name) DO NOTHING",
        params);
  }

 private:
  // Names the table but none of the row's contents, so a token digest or a secret does not end up
  // in an error message.
  static Error damaged(std::string_view table) {
    return Error::io("postgresql: corrupt store: a row of " + std::string(table) +
                     " not of this program's form");
  }

  // run runs `sql`, of this file's own, with `params` in binary form.
  Result<PgResult> run(const char* sql, const Params& params, ExecStatusType wanted) {
    return run_unnamed(conn_.get(), sql, params, wanted);
  }

  // For statements that return no rows. One with RETURNING answers PGRES_TUPLES_OK instead, which
  // is why set_uid goes to run directly.
  Status change(const char* sql, const Params& params) {
    Result<PgResult> r = run(sql, params, PGRES_COMMAND_OK);
    if (!r) return r.error();
    return Status::success();
  }

  // Borrowed: the Conn must outlive this object. Its handle is asked for anew at each statement
  // and not kept here.
  const Conn& conn_;
};

}  // namespace

// The caller owns the object returned, but not the connection behind it.
std::unique_ptr<VerificationRows> verification_rows(const Conn& conn) {
  return std::make_unique<PostgresVerificationRows>(conn);
}

}  // namespace storage::postgres
