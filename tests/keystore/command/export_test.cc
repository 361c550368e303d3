// keystore export, load --with-state, backup and check as the built program,
// on both backends: an export loaded into a new store gives the same store,
// an export taken during a load is one committed state, a backup taken
// during a load is sound, and check finds what was broken behind the
// store's back.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/openpgp/keyring.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/hex.h"
#include "internal/service/store/store.h"
#include "internal/service/store/stored_key.h"
#include "tests/keystore/command/store_urls.h"
#include "tests/support/key_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::Block;
using test_support::certify;
using test_support::KeyKind;
using test_support::TestKey;

const std::string kKeystore = KEYSTORE_PATH;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Key {
  std::string fingerprint;
  std::string armored;
};

// make_keys makes `n` keys, every third with a second user ID.
std::vector<Key> make_keys(size_t n, const std::string& tag) {
  std::vector<Key> keys;
  for (size_t i = 0; i < n; ++i) {
    TestKey primary = TestKey::make(KeyKind::kEd25519);
    TestKey subkey = TestKey::make(KeyKind::kX25519);
    Block block;
    const std::string uid = "Export " + std::to_string(i) + " <" + tag + std::to_string(i) +
                            "@export.example>";
    block.key(primary).uid(uid).sig(certify(primary, primary, uid));
    if (i % 3 == 0) {
      const std::string other = "Other " + std::to_string(i) + " <other" + std::to_string(i) +
                                "@export.example>";
      block.uid(other).sig(certify(primary, primary, other));
    }
    block.subkey(subkey).sig(test_support::bind(primary, subkey, 0x0C));
    keys.push_back({primary.fingerprint_hex(), block.armored()});
  }
  return keys;
}

std::string dump_of(const std::vector<Key>& keys) {
  std::string dump;
  for (const Key& key : keys) dump += key.armored + "\n";
  return dump;
}

using command_test::Backend;
using command_test::postgres_url;
using command_test::sqlite_url;

// execute runs `sql` on the store at `url` behind the store's back.
void execute(const std::string& url, const std::string& sql) {
  if (url.starts_with("sqlite:")) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), PQclear);
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
}

class KeystoreExport : public test_support::TempDirTest,
                       public ::testing::WithParamInterface<Backend> {
 protected:
  KeystoreExport() : TempDirTest("keystore-export") {}

  std::string url(const std::string& name) {
    auto [at, made] = urls_.try_emplace(name);
    if (made) at->second = GetParam().make_url(dir_, name);
    return at->second;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  test_support::ProcessResult run(const std::string& store, std::vector<std::string> args) {
    args.insert(args.begin(), {"--store", url(store)});
    return test_support::run_program(kKeystore, args);
  }

  // state is everything a store holds of `keys`, as the store answers:
  // texts, fingerprints, user IDs and their states, and the counts.
  std::string state(const std::string& store, const std::vector<Key>& keys) {
    auto opened = storage::Store::open(url(store));
    EXPECT_TRUE(opened.ok());
    if (!opened) return {};
    std::string out;
    for (const Key& key : keys) {
      auto found = (*opened)->get(key.fingerprint);
      EXPECT_TRUE(found.ok());
      if (!found) continue;
      for (const storage::PGPkey& k : *found) {
        out += k.Fingerprint + "\n" + k.Packet + "\n";
        for (const storage::PGPUid& u : k.Uids) {
          out += std::to_string(u.Verify) + u.Name + "\n";
        }
      }
    }
    auto stats = (*opened)->stats();
    EXPECT_TRUE(stats.ok());
    if (stats) {
      out += std::to_string(stats->keys) + " " + std::to_string(stats->uids) + " " +
             std::to_string(stats->verified_uids) + "\n";
    }
    return out;
  }

  std::map<std::string, std::string> urls_;
};

std::vector<std::string> tokens_of(const std::string& add_output) {
  std::vector<std::string> tokens;
  static const std::regex token("\"Token\":\"([0-9a-f]+)\"");
  for (auto it = std::sregex_iterator(add_output.begin(), add_output.end(), token);
       it != std::sregex_iterator(); ++it) {
    tokens.push_back((*it)[1].str());
  }
  return tokens;
}

TEST_P(KeystoreExport, AnExportLoadedIntoANewStoreGivesTheSameStore) {
  const std::vector<Key> keys = make_keys(40, "same");
  const std::string dump = write("dump.asc", dump_of(keys));
  auto added = run("from", {"add", "--quiet", dump});
  ASSERT_EQ(added.exit_status, 0) << added.err;
  const std::vector<std::string> tokens = tokens_of(added.out);
  ASSERT_EQ(tokens.size(), 54u);
  for (size_t i = 0; i < tokens.size(); i += 2) {
    ASSERT_EQ(run("from", {"verify", tokens[i]}).exit_status, 0);
  }
  const std::string want = state("from", keys);

  // Without states, every form gives the same keys and texts, unverified.
  std::string unverified = want;
  {
    auto plain = run("plain", {"load", "--quiet", dump});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    unverified = state("plain", keys);
  }
  struct Case {
    const char* name;
    std::vector<std::string> export_args;
    std::vector<std::string> load_files;
  };
  const std::vector<Case> cases = {
      {"armor", {"-o", path("keys.asc")}, {path("keys.asc")}},
      {"binary", {"--binary", "-o", path("keys.pgp")}, {path("keys.pgp")}},
      {"split", {"--split", "15", path("parts")},
       {path("parts/keys-0000.asc"), path("parts/keys-0001.asc"), path("parts/keys-0002.asc")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"export"};
    args.insert(args.end(), c.export_args.begin(), c.export_args.end());
    auto exported = run("from", args);
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    EXPECT_NE(exported.err.find("exported 40 keys"), std::string::npos) << exported.err;
    std::vector<std::string> load = {"load", "--quiet"};
    load.insert(load.end(), c.load_files.begin(), c.load_files.end());
    auto loaded = run(std::string("to_") + c.name, load);
    ASSERT_EQ(loaded.exit_status, 0) << loaded.err;
    EXPECT_EQ(state(std::string("to_") + c.name, keys), unverified);
  }
  // The split's metadata counts its files' keys and gives their digests.
  const std::string meta = read_file(path("parts/metadata.json"));
  EXPECT_NE(meta.find("\"format\":\"armor\",\"keys\":40,"), std::string::npos) << meta;
  for (int f = 0; f < 3; ++f) {
    const std::string name = "keys-000" + std::to_string(f) + ".asc";
    const std::string text = read_file(path("parts/" + name));
    const std::string digest =
        storage::hex_text(storage::sha256(openpgp::as_bytes(text)), storage::HexCase::kLower);
    EXPECT_NE(meta.find("{\"name\":\"" + name + "\",\"keys\":" + (f < 2 ? "15" : "10") +
                        ",\"sha256\":\"" + digest + "\"}"),
              std::string::npos)
        << meta;
  }

  // With states, the new store is the same store, and a token sent before
  // the move verifies its user ID after it.
  auto exported = run("from", {"export", "--with-state", "-o", path("state.jsonl")});
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  EXPECT_EQ(read_file(path("state.jsonl")).find(tokens[1]), std::string::npos)
      << "a token was exported";
  // Into a store whose indexes a stopped bulk load left deferred: the
  // restore builds them first, so that the tokens find their user IDs.
  {
    auto moved = storage::Store::open(url("moved"));
    ASSERT_TRUE(moved.ok()) << moved.error().text;
    ASSERT_TRUE((*moved)->defer_indexes().ok());
  }
  auto restored = run("moved", {"load", "--with-state", path("state.jsonl")});
  ASSERT_EQ(restored.exit_status, 0) << restored.err;
  EXPECT_EQ(run("moved", {"check"}).exit_status, 0);
  EXPECT_EQ(state("moved", keys), want);
  EXPECT_EQ(run("moved", {"verify", tokens[1]}).out, "verified\n");
  EXPECT_EQ(run("moved", {"verify", tokens[0]}).exit_status, 1);  // used before the move

  // --published gives only keys with a verified user ID, and of them only
  // those user IDs, as find shows them.
  auto published = run("from", {"export", "--published", "--binary"});
  ASSERT_EQ(published.exit_status, 0) << published.err;
  auto entities = openpgp::read_key_ring_packets(openpgp::as_bytes(published.out));
  ASSERT_TRUE(entities.ok());
  size_t uids = 0;
  for (const openpgp::Entity& e : *entities) uids += e.identities.size();
  EXPECT_EQ(uids, tokens.size() / 2);
}

// designation is a direct-key self-signature of `key` designating `revoker`.
openpgp::Bytes designation(const TestKey& key, const TestKey& revoker) {
  test_support::SigOptions options = test_support::at(1);
  openpgp::Bytes revocation_key = {0x80, revoker.algorithm()};
  revocation_key.insert(revocation_key.end(), revoker.pub().fingerprint.begin(),
                        revoker.pub().fingerprint.end());
  options.hashed.push_back({12, revocation_key});
  return test_support::key_signature(key, key, openpgp::kSigDirectKey, options);
}

// A stored key may hold what only the store's reading keeps: a version 4
// direct-key self-signature designating a revoker, and that revoker's
// revocation, checked against the revoker's stored key. A revocation comes
// later than the key, and so does its revoker: an export holds the owner's
// key before its revoker's, here in one batch of a load. The revoker is
// itself revoked by a revoker of its own, stored last.
TEST_P(KeystoreExport, AKeyRevokedByItsDesignatedRevokerMovesWhole) {
  const TestKey owner = TestKey::make(KeyKind::kEdDsaLegacy);
  const TestKey revoker = TestKey::make(KeyKind::kEdDsaLegacy);
  const TestKey last = TestKey::make(KeyKind::kEdDsaLegacy);
  std::vector<Key> all;
  for (const TestKey* key : {&owner, &revoker, &last}) {
    const std::string uid = "Key " + std::to_string(all.size()) + " <key" +
                            std::to_string(all.size()) + "@export.example>";
    Block block;
    block.key(*key);
    if (key != &last) block.sig(designation(*key, key == &owner ? revoker : last));
    block.uid(uid).sig(certify(*key, *key, uid));
    all.push_back({key->fingerprint_hex(), block.armored()});
  }
  const std::vector<Key> others = make_keys(3, "revoked");
  ASSERT_EQ(run("from", {"load", "--quiet", write("owner.asc", all[0].armored),
                         write("revoker.asc", all[1].armored),
                         write("others.asc", dump_of(others)), write("last.asc", all[2].armored)})
                .exit_status,
            0);
  for (const auto& [key, by] : {std::pair{&revoker, &last}, std::pair{&owner, &revoker}}) {
    const openpgp::Bytes revocation = test_support::key_signature(
        *by, *key, openpgp::kSigKeyRevocation, test_support::at(6));
    const std::string file = write(
        "revocation.asc",
        Block().key(*key).sig(designation(*key, *by)).sig(revocation).armored());
    auto revoked = run("from", {"load", "--quiet", file});
    ASSERT_EQ(revoked.exit_status, 0) << revoked.err;
  }
  all.insert(all.end(), others.begin(), others.end());
  const std::string want = state("from", all);
  {
    auto stored = storage::Store::open(url("from"));
    ASSERT_TRUE(stored.ok());
    for (const TestKey* key : {&owner, &revoker}) {
      auto found = (*stored)->get(key->fingerprint_hex());
      ASSERT_TRUE(found.ok() && found->size() == 1);
      auto read = storage::read_stored_text(found->front().Packet, (*stored)->policy());
      ASSERT_TRUE(read.ok()) << read.error().text;
      ASSERT_EQ(read->direct_signatures.size(), 1u);
      ASSERT_EQ(read->revoker_revocations.size(), 1u) << "the revocation is stored";
    }
  }
  auto sound = run("from", {"check"});
  EXPECT_EQ(sound.exit_status, 0) << sound.out << sound.err;
  EXPECT_EQ(sound.out, "");

  auto exported = run("from", {"export", "--with-state", "-o", path("state.jsonl")});
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  auto restored = run("moved", {"load", "--with-state", path("state.jsonl")});
  ASSERT_EQ(restored.exit_status, 0) << restored.err;
  EXPECT_NE(restored.err.find("6 inserted, 0 merged, 0 unchanged"), std::string::npos)
      << restored.err;
  EXPECT_EQ(state("moved", all), want);
  auto moved = run("moved", {"check"});
  EXPECT_EQ(moved.exit_status, 0) << moved.out << moved.err;
  EXPECT_EQ(moved.out, "");
}

TEST_P(KeystoreExport, AnExportDuringALoadIsOneCommittedState) {
  const std::vector<Key> keys = make_keys(3000, "during");
  const std::string dump = write("dump.asc", dump_of(keys));
  (void)url("live");  // made before the load's thread asks for it
  auto load = std::async(std::launch::async, [&] {
    return run("live", {"load", "--quiet", "--jobs", "2", dump});
  });
  // The batches commit in input order, so one committed state holds a
  // prefix of the dump, whole.
  size_t largest = 0;
  for (int i = 0; i < 6; ++i) {
    auto exported = run("live", {"export", "--quiet", "--binary"});
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    if (exported.out.empty()) continue;
    auto entities = openpgp::read_key_ring_packets(openpgp::as_bytes(exported.out));
    ASSERT_TRUE(entities.ok());
    ASSERT_LE(entities->size(), keys.size());
    for (size_t k = 0; k < entities->size(); ++k) {
      ASSERT_EQ(storage::fingerprint_text((*entities)[k].primary.fingerprint), keys[k].fingerprint)
          << "export " << i << ", key " << k;
    }
    largest = std::max(largest, entities->size());
  }
  const auto loaded = load.get();
  ASSERT_EQ(loaded.exit_status, 0) << loaded.err;
  auto last = run("live", {"export", "--quiet", "--binary"});
  auto entities = openpgp::read_key_ring_packets(openpgp::as_bytes(last.out));
  ASSERT_TRUE(entities.ok());
  EXPECT_EQ(entities->size(), keys.size());
}

TEST_P(KeystoreExport, CheckFindsWhatWasBrokenBehindTheStoresBack) {
  const std::vector<Key> keys = make_keys(6, "check");
  ASSERT_EQ(run("s", {"load", "--quiet", write("dump.asc", dump_of(keys))}).exit_status, 0);
  auto sound = run("s", {"check"});
  EXPECT_EQ(sound.exit_status, 0) << sound.out << sound.err;
  EXPECT_EQ(sound.out, "");

  execute(url("s"),
          "UPDATE counts SET keys = keys + 1;"
          "UPDATE keys SET packet = 'not a key' WHERE id = (SELECT min(id) FROM keys);"
          "INSERT INTO uids (key, position, name, email, email_key, verified, token_digest)"
          " SELECT 99999, 0, name, email, email_key, verified, token_digest FROM uids LIMIT 1;");
  auto broken = run("s", {"check"});
  EXPECT_EQ(broken.exit_status, 1) << broken.err;
  for (const char* finding :
       {"counts says 7 keys, the store holds 6", "1 user IDs belong to no key (the first: key 99999)",
        "its text does not read"}) {
    EXPECT_NE(broken.out.find(finding), std::string::npos) << finding << "\n" << broken.out;
  }
  // One finding a line.
  EXPECT_GE(std::count(broken.out.begin(), broken.out.end(), '\n'), 4);

  execute(url("s"), "DELETE FROM handles WHERE position = 0 AND key = (SELECT max(id) FROM keys);");
  broken = run("s", {"check"});
  EXPECT_EQ(broken.exit_status, 1) << broken.err;
  EXPECT_NE(broken.out.find("1 keys have no primary handle"), std::string::npos) << broken.out;

  // Keys whose rows do not read as a key are each reported, and the keys
  // after them are checked still.
  ASSERT_EQ(run("t", {"load", "--quiet", path("dump.asc")}).exit_status, 0);
  const auto nth = [](int n) {
    return "(SELECT id FROM keys ORDER BY id LIMIT 1 OFFSET " + std::to_string(n) + ")";
  };
  execute(url("t"), "UPDATE uids SET token_digest = substr(token_digest, 1, 4) WHERE key = " +
                        nth(1) + " OR key = " + nth(3) + ";" +
                        "UPDATE keys SET packet = 'not a key' WHERE id = " + nth(4) + ";");
  broken = run("t", {"check"});
  EXPECT_EQ(broken.exit_status, 1) << broken.err;
  std::vector<std::string> lines;
  std::istringstream in(broken.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << broken.out;
  for (const int i : {0, 1}) {
    EXPECT_TRUE(std::regex_search(lines[i], std::regex("^key id [0-9]+: its rows do not read as a key: ")))
        << lines[i];
  }
  EXPECT_NE(lines[2].find("its text does not read"), std::string::npos) << lines[2];
}

TEST_P(KeystoreExport, ABackupDuringALoadIsSoundOrRefusedOnAServer) {
  const std::vector<Key> keys = make_keys(1500, "backup");
  const std::string dump = write("dump.asc", dump_of(keys));
  if (GetParam().name == "PostgreSQL") {
    auto refused = run("s", {"backup", path("copy.db")});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.err.find("pg_dump"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(path("copy.db")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
    return;
  }
  (void)url("s");
  auto load = std::async(std::launch::async,
                         [&] { return run("s", {"load", "--quiet", "--jobs", "2", dump}); });
  for (int i = 0; i < 3; ++i) {
    const std::string copy = path("copy" + std::to_string(i) + ".db");
    auto backed = run("s", {"backup", copy});
    ASSERT_EQ(backed.exit_status, 0) << backed.err;
    auto check = test_support::run_program(kKeystore, {"--store", "sqlite:" + copy, "check"});
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  }
  ASSERT_EQ(load.get().exit_status, 0);
  // A path that is not a file it may replace is refused, and stays.
  for (const std::string& target : {std::string("/dev/null"), std::string("-"), url("s").substr(7)}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(run("s", {"backup", target}).exit_status, 2);
  }
  EXPECT_FALSE(std::filesystem::exists(path("-")));
  auto stats = run("s", {"stats"});
  EXPECT_EQ(stats.out, "1500 keys, 2000 user IDs, 0 verified\n");

  // A copy whose pages were damaged fails its check with findings (exit 1),
  // each a line of its own, not as a store that cannot be asked (exit 2):
  // the rows' checks that the damage keeps from running are findings too.
  const std::string damaged = path("copy2.db");
  {
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0, std::ios::end);
    const std::streamoff size = file.tellp();
    const std::string garbage(256, '\x5a');
    for (std::streamoff at = 2 * 16384; at + 16384 <= size; at += 4 * 16384) {
      file.seekp(at);
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
  }
  auto check = test_support::run_program(kKeystore, {"--store", "sqlite:" + damaged, "check"});
  EXPECT_EQ(check.exit_status, 1) << check.out << check.err;
  EXPECT_TRUE(check.out.starts_with("sqlite: " + damaged + ": ")) << check.out;
  EXPECT_EQ(check.out.find("*** in database"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("\n\n"), std::string::npos) << check.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, KeystoreExport,
                         ::testing::Values(Backend{"SQLite", sqlite_url},
                                           Backend{"PostgreSQL", postgres_url}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
