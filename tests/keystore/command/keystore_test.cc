// keystore as the built program: each subcommand on a store of its own,
// the re-load that reads nothing, keys that must never be stored, and loads
// stopped by a signal or killed outright, after which a second load
// completes the store.
#include <fcntl.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/sink.h"
#include "internal/service/storage/converter.h"
#include "internal/service/store/store.h"
#include "tests/keystore/command/store_urls.h"
#include "tests/support/fixtures.h"
#include "tests/support/key_builder.h"
#include "tests/support/output_lines.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::Block;
using test_support::certify;
using test_support::KeyKind;
using test_support::lines_of;
using test_support::ProcessResult;
using test_support::SigOptions;
using test_support::TestKey;

const std::string kKeystore = KEYSTORE_PATH;
const std::string kKeyconv = KEYCONV_PATH;

std::string field(const std::string& json, const std::string& name) {
  std::smatch m;
  const std::regex re("\"" + name + "\":\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : std::string();
}

std::string binary_of(const std::string& armored) {
  auto block = openpgp::decode_armor(openpgp::as_bytes(armored));
  EXPECT_TRUE(block.ok());
  if (!block) return {};
  return std::string(block->body.begin(), block->body.end());
}

// GeneratedKey is a key of the usual shape: an Ed25519 primary key with one
// user ID and an X25519 encryption subkey.
struct GeneratedKey {
  std::string fingerprint;
  std::string subkey_fingerprint;
  std::string email;
  std::string armored;
};

GeneratedKey generate_key(size_t i, bool second_uid = false) {
  TestKey primary = TestKey::make(KeyKind::kEd25519);
  TestKey subkey = TestKey::make(KeyKind::kX25519);
  GeneratedKey key;
  key.email = "user" + std::to_string(i) + "@load.example";
  const std::string uid = "Load User " + std::to_string(i) + " <" + key.email + ">";
  Block block;
  block.key(primary).uid(uid).sig(certify(primary, primary, uid));
  if (second_uid) {
    const std::string other =
        "Second " + std::to_string(i) + " <second" + std::to_string(i) + "@load.example>";
    block.uid(other).sig(certify(primary, primary, other));
  }
  block.subkey(subkey).sig(test_support::bind(primary, subkey, 0x0C));
  key.fingerprint = primary.fingerprint_hex();
  key.subkey_fingerprint = subkey.fingerprint_hex();
  key.armored = block.armored();
  return key;
}

// A dump of generated keys, one armored block each, made once for the suite.
const std::vector<GeneratedKey>& big_dump_keys() {
  static const std::vector<GeneratedKey> keys = [] {
    std::vector<GeneratedKey> out;
    for (size_t i = 0; i < 4000; ++i) out.push_back(generate_key(i));
    return out;
  }();
  return keys;
}

std::string dump_of(const std::vector<GeneratedKey>& keys) {
  std::string dump;
  for (const GeneratedKey& key : keys) dump += key.armored + "\n";
  return dump;
}

std::vector<std::string> public_fingerprints(const std::string& armored) {
  std::vector<std::string> out;
  auto keys = openpgp::read_key_ring(openpgp::as_bytes(armored));
  EXPECT_TRUE(keys.ok());
  if (!keys) return out;
  for (const openpgp::Entity& e : *keys) {
    out.push_back(storage::fingerprint_text(e.primary.fingerprint));
  }
  return out;
}

std::unique_ptr<storage::Store> open_store(const std::string& url) {
  auto store = storage::Store::open(url);
  EXPECT_TRUE(store.ok()) << store.error().text;
  return store ? std::move(*store) : nullptr;
}

std::string record_text(const storage::PGPkey& key) {
  std::string text = key.Packet + "|" + key.Fingerprint;
  for (const storage::PGPUid& uid : key.Uids) {
    text += "|" + std::to_string(uid.Verify) + uid.Token + "," + uid.Email + "," + uid.Name + "," +
            uid.Fingerprint;
  }
  return text;
}

// The stores under test (store_urls.h): a URL for each store a test names,
// made fresh in the test's directory or on the test server.
using command_test::Backend;
using command_test::postgres_url;
using command_test::sqlite_url;

class KeystoreBase : public test_support::TempDirTest {
 protected:
  KeystoreBase() : TempDirTest("keystore-test") {}

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // url names a store of this test, made on first use.
  std::string url(const std::string& name = "keys") {
    auto [at, made] = urls_.try_emplace(name);
    if (made) at->second = backend().make_url(dir_, name);
    return at->second;
  }
  virtual const Backend& backend() const = 0;

  ProcessResult run(const std::vector<std::string>& args, const std::string& store = "") {
    std::vector<std::string> all = {"--store", store.empty() ? url() : store};
    all.insert(all.end(), args.begin(), args.end());
    return test_support::run_program(kKeystore, all);
  }

  // summary is the summary line of a load, from "N keys read" on.
  static std::string summary(const ProcessResult& result) {
    std::smatch m;
    static const std::regex line("keystore: (?:.*; )?([0-9]+ keys? read: [^\n]*)\n");
    return std::regex_search(result.err, m, line) ? m[1].str() : "no summary: " + result.err;
  }

  // expect_consistent checks that every key of `keys` found in the store at
  // `got` is whole and as the reference store holds it, and that the store
  // holds nothing else. Returns how many it holds.
  static size_t expect_consistent(const std::string& got, const std::string& reference,
                                  const std::vector<GeneratedKey>& keys) {
    auto store = open_store(got);
    auto want = open_store(reference);
    if (!store || !want) return 0;
    size_t found = 0;
    for (const GeneratedKey& key : keys) {
      auto records = store->get(key.fingerprint);
      EXPECT_TRUE(records.ok());
      if (!records || records->empty()) continue;
      ++found;
      SCOPED_TRACE(key.fingerprint);
      auto expected = want->get(key.fingerprint);
      EXPECT_TRUE(expected.ok());
      if (!expected || records->size() != 1 || expected->size() != 1) {
        ADD_FAILURE() << "not one key for its fingerprint";
        continue;
      }
      EXPECT_EQ(record_text(records->front()), record_text(expected->front()));
      // Its handles are there: the subkey finds it.
      auto by_subkey = store->get(key.subkey_fingerprint);
      EXPECT_TRUE(by_subkey.ok() && by_subkey->size() == 1 &&
                  by_subkey->front().Fingerprint == key.fingerprint);
    }
    auto stats = store->stats();
    EXPECT_TRUE(stats.ok());
    if (stats) {
      EXPECT_EQ(stats->keys, found);
      EXPECT_EQ(stats->uids, found);
    }
    return found;
  }

  std::map<std::string, std::string> urls_;
};

class Keystore : public KeystoreBase, public ::testing::WithParamInterface<Backend> {
 protected:
  const Backend& backend() const override { return GetParam(); }
};

// The command line's own errors need only one backend.
class KeystoreUsage : public KeystoreBase {
 protected:
  const Backend& backend() const override {
    static const Backend sqlite{"SQLite", sqlite_url};
    return sqlite;
  }
};

TEST_P(Keystore, LoadStoresWhatKeyconvConvertsAndLookupsFindIt) {
  // Every fixture block, public and private, in one dump.
  std::string dump;
  std::vector<std::string> stored, refused;
  for (const test_support::Fixture& f : test_support::all_fixtures()) {
    dump += f.armored + "\n";
    const bool is_private = f.armored.find("PRIVATE KEY BLOCK") != std::string::npos;
    for (std::string& fpr : public_fingerprints(f.armored)) {
      (is_private ? refused : stored).push_back(std::move(fpr));
    }
  }
  ASSERT_GE(stored.size(), 10u);
  ASSERT_FALSE(refused.empty());
  const std::string path = write("dump.asc", dump);

  ProcessResult load = run({"load", "--jobs", "3", path});
  EXPECT_EQ(load.exit_status, 1) << load.err;  // the private blocks are reported
  EXPECT_NE(load.err.find(": a private key block; no secret key is taken"), std::string::npos);
  EXPECT_EQ(summary(load), std::to_string(stored.size()) +
                               " keys read: " + std::to_string(stored.size()) +
                               " inserted, 0 merged, 0 unchanged, 0 skipped, 0 dropped, "
                               "0 rejected, 0 trimmed");

  // The stored records are keyconv's, with no token and nothing verified.
  ProcessResult converted = test_support::run_program(kKeyconv, {"--jsonl", path});
  std::map<std::string, std::string> records;
  for (const std::string& line : lines_of(converted.out)) {
    records[field(line, "Fingerprint")] =
        std::regex_replace(line, std::regex("\"Token\":\"[0-9a-f]{32}\""), "\"Token\":\"\"");
  }
  for (const std::string& fpr : stored) {
    SCOPED_TRACE(fpr);
    ProcessResult json = run({"get", "--json", fpr});
    EXPECT_EQ(json.exit_status, 0) << json.err;
    EXPECT_EQ(json.out, records[fpr] + "\n");
    // Armored, by fingerprint in lower case or by key ID.
    // A version 6 key ID is the fingerprint's start, a version 4 one its end.
    ProcessResult text = run({"get", fpr.size() == 64 ? fpr.substr(0, 16) : fpr.substr(24)});
    EXPECT_EQ(text.exit_status, 0);
    std::string packet =
        std::regex_replace(field(records[fpr], "Packet"), std::regex("\\\\n"), "\n");
    ASSERT_FALSE(packet.empty());
    if (!packet.ends_with('\n')) packet.push_back('\n');
    EXPECT_EQ(text.out, packet);
  }
  for (const std::string& fpr : refused) {
    if (std::find(stored.begin(), stored.end(), fpr) != stored.end()) continue;
    EXPECT_EQ(run({"get", fpr}).exit_status, 1) << fpr;
  }
  ProcessResult stats = run({"stats", "--json"});
  EXPECT_EQ(stats.exit_status, 0);
  EXPECT_EQ(stats.out.substr(0, stats.out.find(',')), "{\"keys\":" + std::to_string(stored.size()));
}

TEST_P(Keystore, AddShowsTokensOnceAndEachVerifiesOnce) {
  const GeneratedKey key = generate_key(1, true);
  const std::string path = write("key.asc", key.armored);

  ProcessResult add = run({"add", path});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  std::vector<std::string> lines = lines_of(add.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "Fingerprint"), key.fingerprint);
  std::smatch m;
  std::vector<std::string> tokens;
  for (std::string rest = lines[0];
       std::regex_search(rest, m, std::regex("\"Token\":\"([0-9a-f]{32})\"")); rest = m.suffix()) {
    tokens.push_back(m[1]);
  }
  ASSERT_EQ(tokens.size(), 2u);

  // Nothing is verified yet: find shows nothing, unless asked for all.
  EXPECT_EQ(run({"find", key.email}).exit_status, 1);
  EXPECT_EQ(run({"find", "--all", key.email}).exit_status, 0);

  ProcessResult verified = run({"verify", tokens[0]});
  EXPECT_EQ(verified.exit_status, 0);
  EXPECT_EQ(verified.out, "verified\n");
  ProcessResult again = run({"verify", tokens[0]});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("already used"), std::string::npos);
  ProcessResult unknown = run({"verify", std::string(32, '0')});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("unknown token"), std::string::npos);

  // find shows the key with its verified user ID alone, by any case of the
  // address; no lookup ever shows a token.
  std::string upper = key.email;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ProcessResult found = run({"find", "--json", upper});
  EXPECT_EQ(found.exit_status, 0) << found.err;
  ASSERT_EQ(lines_of(found.out).size(), 1u);
  EXPECT_NE(found.out.find("\"Verify\":true,\"Token\":\"\",\"Email\":\"" + key.email),
            std::string::npos);
  EXPECT_EQ(found.out.find("second1@"), std::string::npos);
  EXPECT_EQ(found.out.find(tokens[0]), std::string::npos);
  ProcessResult got = run({"get", "--json", key.fingerprint});
  EXPECT_EQ(got.out.find(tokens[1]), std::string::npos);
  EXPECT_NE(got.out.find("second1@"), std::string::npos);

  ProcessResult stats = run({"stats"});
  EXPECT_EQ(stats.out, "1 keys, 2 user IDs, 1 verified\n");
  // The same input again stores nothing new, so it shows nothing.
  ProcessResult readd = run({"add", path});
  EXPECT_EQ(readd.exit_status, 0);
  EXPECT_EQ(readd.out, "");

  EXPECT_EQ(run({"remove", key.fingerprint}).exit_status, 0);
  EXPECT_EQ(run({"remove", key.fingerprint}).exit_status, 1);
  EXPECT_EQ(run({"get", key.fingerprint}).exit_status, 1);
  EXPECT_EQ(run({"stats", "--json"}).out, "{\"keys\":0,\"uids\":0,\"verified_uids\":0}\n");
}

TEST_P(Keystore, ReloadOfAnUnchangedDumpReadsNothingAndAChangedKeyMerges) {
  std::vector<GeneratedKey> keys;
  for (size_t i = 0; i < 40; ++i) keys.push_back(generate_key(i));
  const std::string path = write("dump.asc", dump_of(keys));
  ProcessResult first = run({"load", path});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(summary(first),
            "40 keys read: 40 inserted, 0 merged, 0 unchanged, 0 skipped, 0 dropped, 0 "
            "rejected, 0 trimmed");
  // Not one key went to the reader again: all were skipped.
  ProcessResult second = run({"load", path});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(summary(second),
            "40 keys read: 0 inserted, 0 merged, 0 unchanged, 40 skipped, 0 dropped, 0 "
            "rejected, 0 trimmed");

  // A key that gained a user ID is read and merged; the rest still skipped.
  TestKey primary = TestKey::make(KeyKind::kEd25519);
  const std::string uid = "Grown <grown@load.example>";
  const std::string more = "Grown Again <again@load.example>";
  Block before, after;
  before.key(primary).uid(uid).sig(certify(primary, primary, uid));
  after.key(primary).uid(uid).sig(certify(primary, primary, uid));
  after.uid(more).sig(certify(primary, primary, more));
  keys.push_back({primary.fingerprint_hex(), "", "", before.armored()});
  ASSERT_EQ(run({"load", write("before.asc", dump_of(keys))}).exit_status, 0);
  keys.back().armored = after.armored();
  ProcessResult third = run({"load", write("after.asc", dump_of(keys))});
  EXPECT_EQ(third.exit_status, 0) << third.err;
  EXPECT_EQ(summary(third),
            "41 keys read: 0 inserted, 1 merged, 0 unchanged, 40 skipped, 0 dropped, 0 "
            "rejected, 0 trimmed");
  ProcessResult grown = run({"find", "--all", "--json", "again@load.example"});
  EXPECT_EQ(grown.exit_status, 0);
  EXPECT_NE(grown.out.find("\"Email\":\"grown@load.example\""), std::string::npos) << grown.out;
}

// armored_block armors `binary`, the packets of one or more keys, as one
// public key block.
std::string armored_block(const std::string& binary) {
  openpgp::StringWriter text;
  auto encoder = openpgp::ArmorEncoder::open(text, "PGP PUBLIC KEY BLOCK", {}, true);
  EXPECT_TRUE(encoder.ok());
  if (!encoder) return {};
  EXPECT_TRUE(encoder->write(openpgp::as_bytes(binary)).ok() && encoder->close().ok());
  return text.take() + "\n";
}

// A re-load asks the store on several threads and hands on whole blocks
// of known keys as one: what it reports and stores does not depend on the
// number of jobs. The input holds runs of known one-key blocks, a block of
// known keys that spans several of the store's look-ups, a block of a known
// key and a new one, a block that fails, new keys, and a refused block.
TEST_P(Keystore, AReloadOnManyThreadsReportsAndStoresAsOnOne) {
  const std::vector<GeneratedKey>& keys = big_dump_keys();
  const auto range = [&](size_t from, size_t to) {
    return std::vector<GeneratedKey>(keys.begin() + static_cast<std::ptrdiff_t>(from),
                                     keys.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const std::string first = write("first.asc", dump_of(range(0, 2701)));
  // The block that spans look-ups ends in a key that is dropped, whose
  // number the report names.
  std::string many;
  for (const GeneratedKey& k : range(1500, 2700)) many += binary_of(k.armored);
  const TestKey bad = TestKey::make(KeyKind::kEd25519);
  SigOptions broken;
  broken.flip_value = true;
  const Block dropped = Block()
                            .key(bad)
                            .uid("Bad <bad@load.example>")
                            .sig(certify(bad, bad, "Bad <bad@load.example>", broken));
  many.append(dropped.bytes().begin(), dropped.bytes().end());
  std::string failing =
      armored_block(binary_of(keys[2702].armored) + binary_of(keys[2703].armored));
  // Cut short in its last key, at a line's end, and closed.
  failing = failing.substr(0, failing.rfind('\n', failing.size() * 4 / 5)) +
            "\n=abcd\n-----END PGP PUBLIC KEY BLOCK-----\n";
  const std::string again =
      write("again.asc",
            dump_of(range(0, 1500)) +
                "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxjME\n=abcd\n"
                "-----END PGP PRIVATE KEY BLOCK-----\n" +
                armored_block(many) +
                armored_block(binary_of(keys[2700].armored) + binary_of(keys[2701].armored)) +
                failing + dump_of(range(2704, 2800)) + keys[0].armored + "\n");
  std::map<std::string, ProcessResult> reloads;
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    const std::string store = url(std::string("jobs-") + jobs);
    ASSERT_EQ(run({"load", "--quiet", first}, store).exit_status, 0);
    ProcessResult& reload = reloads[jobs] = run({"load", "--jobs", jobs, again}, store);
    EXPECT_EQ(reload.exit_status, 1) << reload.err;
    EXPECT_EQ(summary(reload),
              "2802 keys read: 97 inserted, 0 merged, 0 unchanged, 2702 skipped, 3 dropped, "
              "0 rejected, 0 trimmed")
        << reload.err;
    EXPECT_NE(reload.err.find("again.asc: block 1502, key 1201: "), std::string::npos)
        << reload.err;
    const size_t refused = reload.err.find("again.asc: block 1501: a private key block");
    const size_t failed = reload.err.find("again.asc: block 1504: ");
    EXPECT_NE(refused, std::string::npos) << reload.err;
    EXPECT_NE(failed, std::string::npos) << reload.err;
    EXPECT_LT(refused, failed) << reload.err;
    EXPECT_EQ(run({"stats"}, store).out, "2798 keys, 2798 user IDs, 0 verified\n");
    EXPECT_EQ(run({"get", keys[2702].fingerprint}, store).exit_status, 1);
    EXPECT_EQ(run({"get", keys[2701].fingerprint}, store).exit_status, 0);
  }
  EXPECT_EQ(reloads["4"].err, reloads["1"].err);
}

TEST_P(Keystore, SecretKeysAreNeverStored) {
  std::vector<std::string> secret_blocks;
  for (const test_support::Fixture& f : test_support::all_fixtures()) {
    if (f.armored.find("PRIVATE KEY BLOCK") != std::string::npos) {
      secret_blocks.push_back(f.armored);
    }
  }
  ASSERT_FALSE(secret_blocks.empty());
  const GeneratedKey open_key = generate_key(7);
  // A binary stream of secret keys around a public one, and the private
  // key blocks as armored text.
  std::string stream = binary_of(secret_blocks[0]) + binary_of(open_key.armored);
  for (const std::string& block : secret_blocks) stream += binary_of(block);
  std::string text;
  for (const std::string& block : secret_blocks) text += block + "\n";
  const std::string binary = write("secret.gpg", stream);
  const std::string armored = write("secret.asc", text);

  ProcessResult load = run({"load", "--jobs", "2", binary, armored});
  EXPECT_EQ(load.exit_status, 1);
  EXPECT_NE(load.err.find("secret.gpg: block 1, key 1: holds secret key material; nothing of this "
                          "key is stored"),
            std::string::npos)
      << load.err;
  EXPECT_NE(load.err.find("secret.asc: block 1: a private key block"), std::string::npos);
  ProcessResult stats = run({"stats"});
  EXPECT_EQ(stats.out, "1 keys, 1 user IDs, 0 verified\n");
  EXPECT_EQ(run({"get", open_key.fingerprint}).exit_status, 0);
}

TEST_P(Keystore, AnArmoredBlockStandsOrFallsWhole) {
  std::vector<GeneratedKey> keys;
  Block block, failing;
  for (size_t i = 0; i < 3; ++i) {
    TestKey k = TestKey::make(KeyKind::kEd25519);
    const std::string uid = "Block <b" + std::to_string(i) + "@block.example>";
    SigOptions broken;
    broken.flip_value = i == 1;
    block.key(k).uid(uid).sig(certify(k, k, uid, broken));
    failing.key(k).uid(uid).sig(certify(k, k, uid));
    keys.push_back({k.fingerprint_hex(), "", "", ""});
  }
  // A bad self-signature drops that key alone; a block cut short in its
  // last key stores none of its keys.
  std::string cut = failing.armored();
  cut = cut.substr(0, cut.rfind('\n', cut.size() * 4 / 5)) + "\n";
  const std::string path = write("blocks.asc", block.armored() + "\n" + cut);
  ProcessResult load = run({"load", path});
  EXPECT_EQ(load.exit_status, 1);
  EXPECT_NE(load.err.find("blocks.asc: block 1, key 2: "), std::string::npos) << load.err;
  EXPECT_NE(load.err.find("blocks.asc: block 2: "), std::string::npos) << load.err;
  EXPECT_EQ(run({"get", keys[0].fingerprint}).exit_status, 0);
  EXPECT_EQ(run({"get", keys[1].fingerprint}).exit_status, 1);
  EXPECT_EQ(run({"get", keys[2].fingerprint}).exit_status, 0);
  EXPECT_EQ(run({"stats"}).out, "2 keys, 2 user IDs, 0 verified\n");
}

// What the store says of a key (here: certifications dropped to fit its
// size limit) comes in input order with what the reading says of the keys
// around it, though the store answers only once the batch is committed.
TEST_P(Keystore, ReportsOfTheStoreKeepTheInputOrder) {
  const TestKey signer = TestKey::make(KeyKind::kEd25519);
  Block stream;
  std::vector<std::string> fingerprints;
  for (int i = 0; i < 3; ++i) {
    const TestKey k = TestKey::make(KeyKind::kEd25519);
    const std::string uid = "Order <o" + std::to_string(i) + "@order.example>";
    SigOptions own;
    own.flip_value = i != 1;  // the first and the last are dropped
    stream.key(k).uid(uid).sig(certify(k, k, uid, own));
    if (i == 1) {
      // Enough certifications by another key to take the key's text past
      // the store's limit of 1 MiB.
      for (uint32_t n = 0; n < 7000; ++n) {
        SigOptions other;
        other.created = test_support::kBaseTime + n;
        stream.sig(certify(signer, k, uid, other));
      }
    }
    fingerprints.push_back(k.fingerprint_hex());
  }
  const std::string bytes(stream.bytes().begin(), stream.bytes().end());
  ProcessResult load = run({"load", "--jobs", "2", write("order.gpg", bytes)});
  EXPECT_EQ(load.exit_status, 1) << load.err;
  const size_t first = load.err.find("order.gpg: block 1, key 1: ");
  const size_t trimmed = load.err.find("order.gpg: block 1, key 2: " + fingerprints[1] + ": ");
  const size_t last = load.err.find("order.gpg: block 1, key 3: ");
  ASSERT_NE(first, std::string::npos) << load.err;
  ASSERT_NE(trimmed, std::string::npos) << load.err;
  ASSERT_NE(last, std::string::npos) << load.err;
  EXPECT_LT(first, trimmed) << load.err;
  EXPECT_LT(trimmed, last) << load.err;
  EXPECT_NE(load.err.find("certifications by other keys dropped", trimmed), std::string::npos);
  EXPECT_EQ(run({"stats"}).out, "1 keys, 1 user IDs, 0 verified\n");
}

// Under an address-space cap a load runs out of memory somewhere (a thread's
// stack, a batch, the store's cache): it then says so and ends with status
// 2, never with a signal, and what it stored is whole, for a second load
// without the cap completes the store.
// Subkey theft: a thief's key binding the victim's primary key as its
// subkey, with a valid binding by the thief. Whichever is loaded first, get
// by the victim's fingerprint or key ID answers the victim's key alone, and
// a load after the victim's reports the subkey it refused.
TEST_P(Keystore, GetAnswersTheVictimsKeyAloneWhateverAThiefBinds) {
  const TestKey victim = TestKey::make(KeyKind::kEd25519), thief = TestKey::make(KeyKind::kEd25519);
  const TestKey encryption = TestKey::make(KeyKind::kX25519);
  const std::string victim_uid = "Victim <victim@theft.example>";
  Block victim_block;
  victim_block.key(victim).uid(victim_uid).sig(certify(victim, victim, victim_uid));
  victim_block.subkey(encryption).sig(test_support::bind(victim, encryption, 0x0C));
  Block thief_block;
  thief_block.key(thief).uid("Thief").sig(certify(thief, thief, "Thief"));
  thief_block.subkey(victim).sig(test_support::bind(thief, victim, 0x20));
  const std::string victim_file = write("victim.asc", victim_block.armored());
  const std::string thief_file = write("thief.asc", thief_block.armored());
  const std::string fingerprint = victim.fingerprint_hex();
  for (const bool thief_first : {false, true}) {
    SCOPED_TRACE(thief_first ? "thief first" : "victim first");
    const std::string store = url(thief_first ? "thief-first" : "victim-first");
    std::vector<std::string> files = {victim_file, thief_file};
    if (thief_first) std::swap(files[0], files[1]);
    ProcessResult first = run({"load", files[0]}, store);
    ASSERT_EQ(first.exit_status, 0) << first.err;
    ProcessResult second = run({"load", files[1]}, store);
    ASSERT_EQ(second.exit_status, 0) << second.err;
    const std::string refused = thief.fingerprint_hex() + ": subkey " + fingerprint +
                                " refused: it is the primary key of a stored key";
    EXPECT_EQ(second.err.find(refused) != std::string::npos, !thief_first) << second.err;
    for (const std::string& name : {fingerprint, fingerprint.substr(24)}) {
      SCOPED_TRACE(name);
      ProcessResult got = run({"get", name}, store);
      ASSERT_EQ(got.exit_status, 0) << got.err;
      EXPECT_EQ(public_fingerprints(got.out), std::vector<std::string>{fingerprint});
      EXPECT_NE(got.out.find("-----END PGP PUBLIC KEY BLOCK-----"), std::string::npos);
      EXPECT_EQ(got.out.find("-----BEGIN", 1), std::string::npos) << "one key only";
    }
  }
}

// gpg_bare_address_key gives the public part, armored, of a key that gpg
// makes for `address` alone (--quick-gen-key ADDRESS): its one user ID is
// the address, with no name and no angle brackets. Empty, with the reason in
// `why`, when gpg cannot make one.
std::string gpg_bare_address_key(const std::string& address, std::string& why) {
  if (!std::filesystem::exists("/usr/bin/gpg") || !std::filesystem::exists("/usr/bin/gpgconf")) {
    why = "gpg is not installed";
    return {};
  }
  char home_template[] = "/tmp/keystore-gpg-XXXXXX";
  if (mkdtemp(home_template) == nullptr) {
    why = "cannot make a GNUPGHOME";
    return {};
  }
  const std::string home = home_template;
  ProcessResult made = test_support::run_program(
      "/usr/bin/gpg", {"--homedir", home, "--batch", "--passphrase", "", "--quick-gen-key",
                       address, "ed25519", "default", "never"});
  ProcessResult exported = test_support::run_program(
      "/usr/bin/gpg", {"--homedir", home, "--batch", "--export", "--armor", address});
  // The agent that gpg started ends with its home.
  (void)test_support::run_program("/usr/bin/gpgconf", {"--homedir", home, "--kill", "all"});
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  if (made.exit_status != 0 || exported.exit_status != 0 || exported.out.empty()) {
    why = "gpg made no key: " + made.err + exported.err;
    return {};
  }
  return exported.out;
}

// A key made as a new user makes one, for an address alone: add shows its
// token as for any user ID, with the converter's record (whose Email, by
// extractEmail, is empty); verified, find finds it by its address in any
// case.
TEST_P(Keystore, AUserIdThatIsABareAddressIsFoundOnceVerified) {
  static std::string why;
  static const std::string armored = gpg_bare_address_key("bare@example.org", why);
  if (armored.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> fingerprints = public_fingerprints(armored);
  ASSERT_EQ(fingerprints.size(), 1u);
  const std::string path = write("bare.asc", armored);

  ProcessResult add = run({"add", path});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  const std::vector<std::string> lines = lines_of(add.out);
  ASSERT_EQ(lines.size(), 1u);
  const std::string token = field(lines[0], "Token");
  ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << lines[0];
  ProcessResult converted = test_support::run_program(kKeyconv, {"--jsonl", path});
  ASSERT_EQ(converted.exit_status, 0) << converted.err;
  const std::regex any_token("\"Token\":\"[0-9a-f]{32}\"");
  EXPECT_EQ(std::regex_replace(lines[0], any_token, "\"Token\":\"\""),
            std::regex_replace(lines_of(converted.out).at(0), any_token, "\"Token\":\"\""));
  EXPECT_NE(lines[0].find("\"Email\":\"\",\"Name\":\"bare@example.org\""), std::string::npos)
      << lines[0];

  EXPECT_EQ(run({"find", "bare@example.org"}).exit_status, 1);
  ProcessResult all = run({"find", "--all", "bare@example.org"});
  ASSERT_EQ(all.exit_status, 0) << all.err;
  EXPECT_EQ(public_fingerprints(all.out), fingerprints);

  ProcessResult verified = run({"verify", token});
  ASSERT_EQ(verified.exit_status, 0) << verified.err;
  EXPECT_EQ(verified.out, "verified\n");
  for (const char* address : {"bare@example.org", "Bare@Example.ORG"}) {
    SCOPED_TRACE(address);
    ProcessResult found = run({"find", address});
    ASSERT_EQ(found.exit_status, 0) << found.err;
    EXPECT_EQ(public_fingerprints(found.out), fingerprints);
  }
  ProcessResult json = run({"find", "--json", "bare@example.org"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_NE(json.out.find(
                "\"Verify\":true,\"Token\":\"\",\"Email\":\"\",\"Name\":\"bare@example.org\""),
            std::string::npos)
      << json.out;
  EXPECT_EQ(run({"find", "example.org"}).exit_status, 1);
}

// get, find and stats never create a store: a file that is not there is
// named in the error, and is still not there after.
TEST_F(KeystoreUsage, LookupsNeverCreateAStore) {
  const std::string missing = (dir_ / "never-made.db").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"get", "0123456789ABCDEF"}, {"find", "a@example.org"}, {"stats"}}) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = run(args, "sqlite:" + missing);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("keystore: sqlite: " + missing + ": no such store"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

TEST_F(KeystoreUsage, RunningOutOfMemoryEndsTheLoadCleanly) {
  if (!test_support::address_space_limits_work()) GTEST_SKIP() << "no address-space cap under a sanitizer";
  // Enough keys for batches of thousands to be held and stored under the cap.
  std::vector<GeneratedKey> keys;
  for (size_t i = 0; i < 20000; ++i) keys.push_back(generate_key(i));
  const std::string dump = write("capped.asc", dump_of(keys));
  for (rlim_t megabytes : {30, 40, 50, 60, 70, 80, 90, 100, 120}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    const std::string store = url("capped-" + std::to_string(megabytes));
    test_support::ProcessOptions o;
    o.args = {"--store", store, "load", "--jobs", "4", "--quiet", dump};
    o.limits = {{RLIMIT_AS, megabytes << 20}};
    ProcessResult capped = test_support::run_program_with(kKeystore, o);
    EXPECT_EQ(capped.signal, 0) << capped.err;
    EXPECT_TRUE(capped.exit_status == 0 || capped.exit_status == 2) << capped.err;
    if (capped.exit_status == 2) {
      EXPECT_NE(capped.err.find("out of memory"), std::string::npos) << capped.err;
    }
    ProcessResult again = run({"load", "--quiet", dump}, store);
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(run({"stats"}, store).out, "20000 keys, 20000 user IDs, 0 verified\n");
  }
}

// A change whose report cannot be written is still made, and the error
// says so: exit status 2, not a change taken back.
TEST_F(KeystoreUsage, AChangeWhoseReportCannotBeWrittenIsSaidToBeMade) {
  const GeneratedKey key = generate_key(0);
  ASSERT_EQ(run({"load", "--quiet", write("one.asc", key.armored)}).exit_status, 0);
  test_support::ProcessOptions o;
  o.args = {"--store", url(), "remove", key.fingerprint};
  o.output = test_support::Output::kDevFull;
  ProcessResult removed = test_support::run_program_with(kKeystore, o);
  EXPECT_EQ(removed.exit_status, 2);
  EXPECT_NE(
      removed.err.find("keystore: standard output: No space left on device; the key was removed"),
      std::string::npos)
      << removed.err;
  EXPECT_EQ(run({"get", key.fingerprint}).exit_status, 1);
}

TEST_F(KeystoreUsage, UsageAndStoreErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  const std::string missing = (dir_ / "no-such-dir" / "keys.db").string();
  // get and remove judge their argument on a store that is there: a lookup
  // creates none.
  ASSERT_TRUE(open_store(url()));
  const Case cases[] = {
      {{}, 2, "keystore: no command given"},
      {{"fetch"}, 2, "keystore: unknown command fetch"},
      {{"get"}, 2, "keystore: get takes one argument"},
      {{"stats", "extra"}, 2, "keystore: stats takes no argument"},
      {{"load", "--json", "x"}, 2, "keystore: --json is for get, find and stats, not load"},
      {{"get", "--all", "x"}, 2, "keystore: --all is for find, not get"},
      {{"stats", "--trust"}, 2, "keystore: --trust is for load and add, not stats"},
      {{"load", "--jobs", "0", "x"}, 2, "keystore: --jobs takes a number from 1 to 1024"},
      {{"load", "--max-key-size", "3X", "x"}, 2, "--max-key-size takes a size from 1K to 2G"},
      {{"--store", "mysql://x:secret@host", "stats"}, 2, "neither sqlite:PATH nor postgresql://"},
      {{"--store", "sqlite:" + missing, "stats"}, 2, "keystore: "},
      {{"get", "12345"}, 2, "not a fingerprint (40 or 64 hex digits) or key ID (16): 12345"},
      {{"remove", "ABCD"}, 2, "not a fingerprint (40 or 64 hex digits) or key ID (16): ABCD"},
      {{"load", (dir_ / "absent.asc").string()}, 2, "absent.asc: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    if (args.empty() || args[0] != "--store") args.insert(args.begin(), {"--store", url()});
    ProcessResult r = test_support::run_program(kKeystore, args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << "a store URL's password is never shown";
    EXPECT_EQ(r.out, "");
  }
  ProcessResult help = test_support::run_program(kKeystore, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.rfind("usage: keystore", 0), 0u);
}

// The interrupted loads: a reference store loaded whole, then the same dump
// fed through a pipe of which only the first half ever arrives. The signal
// comes once the store holds some of its keys, while the load waits for the
// rest: halfway through whatever the machine's speed, as a timer could not
// promise under a sanitizer or a loaded machine.
class KeystoreInterrupted : public Keystore {
 protected:
  void load_reference() {
    dump_ = write("big.asc", dump_of(big_dump_keys()));
    ProcessResult whole = run({"load", "--jobs", "2", "--quiet", dump_}, url("reference"));
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
  }

  // interrupted_load feeds the first `fed` keys of the dump through a pipe,
  // waits until the store holds at least `stored` keys, and then sends
  // `signal`, or with none closes the pipe and lets the load end.
  ProcessResult interrupted_load(int signal, size_t fed = big_dump_keys().size() / 2,
                                 size_t stored = 1) {
    ProcessResult result;
    const std::string feed = (dir_ / "feed").string();
    const std::string err_path = (dir_ / "interrupted.err").string();
    if (mkfifo(feed.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
      return result;
    }
    const std::string store = url();
    const pid_t child = fork();
    if (child == 0) {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDWR);
      if (err < 0 || null < 0) _exit(127);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      signal_defaults();
      execl(kKeystore.c_str(), kKeystore.c_str(), "--store", store.c_str(), "load", "--jobs", "2",
            "--quiet", feed.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const int out = open_feed(feed, child);
    if (out < 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      std::remove(feed.c_str());
      return result;
    }
    const std::string part = dump_of(std::vector<GeneratedKey>(
        big_dump_keys().begin(), big_dump_keys().begin() + static_cast<std::ptrdiff_t>(fed)));
    EXPECT_EQ(::write(out, part.data(), part.size()), static_cast<ssize_t>(part.size()));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_ptr<storage::Store> watcher = open_store(store);
    for (;;) {
      auto stats = watcher->stats();
      if (stats && stats->keys >= stored) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the store did not hold " << stored << " keys within a minute";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watcher.reset();
    if (signal != 0) kill(child, signal);
    if (signal == 0) ::close(out);
    int status = 0;
    waitpid(child, &status, 0);
    if (signal != 0) ::close(out);
    std::remove(feed.c_str());
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    std::ifstream err_file(err_path);
    result.err.assign(std::istreambuf_iterator<char>(err_file), {});
    return result;
  }

  // open_feed opens the writing end of the FIFO `feed` once the load
  // `child` has opened its end; -1, with a failure, when the load ends
  // first or takes more than a minute to, where a plain blocking open would
  // wait for ever.
  static int open_feed(const std::string& feed, pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const int out = ::open(feed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (out >= 0) {
        fcntl(out, F_SETFL, fcntl(out, F_GETFL) & ~O_NONBLOCK);
        return out;
      }
      if (errno != ENXIO) {
        ADD_FAILURE() << "open " << feed << ": " << std::strerror(errno);
        return -1;
      }
      // Looked at, not reaped: the caller reaps it.
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == child) {
        ADD_FAILURE() << "the load ended before it opened its input (status " << ended.si_status
                      << ")";
        return -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the load did not open its input within a minute";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // signal_defaults gives the child every signal at its default action,
  // unblocked, whatever the test process does with them.
  static void signal_defaults() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) ::signal(s, SIG_DFL);
  }

  std::string dump_;
};

TEST_P(KeystoreInterrupted, SigtermStopsAfterTheBatchInHandAndASecondLoadCompletes) {
  load_reference();
  ProcessResult stopped = interrupted_load(SIGTERM);
  ASSERT_EQ(stopped.exit_status, 143) << "the load ended before the signal: " << stopped.err;
  EXPECT_NE(stopped.err.find("keystore: stopped by SIGTERM after reading "), std::string::npos)
      << stopped.err;
  const size_t kept = expect_consistent(url(), url("reference"), big_dump_keys());
  EXPECT_LT(kept, big_dump_keys().size());

  ProcessResult again = run({"load", dump_});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(summary(again), std::to_string(big_dump_keys().size()) +
                                " keys read: " + std::to_string(big_dump_keys().size() - kept) +
                                " inserted, 0 merged, 0 unchanged, " + std::to_string(kept) +
                                " skipped, 0 dropped, 0 rejected, 0 trimmed");
  EXPECT_EQ(expect_consistent(url(), url("reference"), big_dump_keys()), big_dump_keys().size());
}

TEST_P(KeystoreInterrupted, KillMidLoadLosesNoCommittedKeyAndASecondLoadCompletes) {
  load_reference();
  ProcessResult killed = interrupted_load(SIGKILL);
  ASSERT_EQ(killed.signal, SIGKILL) << "the load ended before the signal: " << killed.err;
  const size_t kept = expect_consistent(url(), url("reference"), big_dump_keys());
  EXPECT_LT(kept, big_dump_keys().size());
  std::cerr << "killed with " << kept << " keys stored\n";

  ProcessResult again = run({"load", dump_});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(expect_consistent(url(), url("reference"), big_dump_keys()), big_dump_keys().size());
}

// A load fed by a pipe that pauses stores what came before the pause while
// it waits, rather than when a batch's worth more has come.
TEST_P(KeystoreInterrupted, KeysBeforeAPauseInTheInputAreStoredWhileItWaits) {
  ProcessResult paused = interrupted_load(0, 10, 10);
  EXPECT_EQ(paused.exit_status, 0) << paused.err;
  EXPECT_EQ(run({"stats"}).out, "10 keys, 10 user IDs, 0 verified\n");
}

const Backend kBackends[] = {{"SQLite", sqlite_url}, {"Postgres", postgres_url}};
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Backends, Keystore, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, KeystoreInterrupted, ::testing::ValuesIn(kBackends),
                         backend_name);

}  // namespace

// ---- Loads under an address-space cap --------------------------------------

// summary_counts reads the figures of a summary line, in its order: read,
// inserted, merged, unchanged, skipped, dropped, rejected, trimmed and not
// stored (0 when the line does not say); empty when there is no summary.
std::vector<uint64_t> summary_counts(const std::string& err) {
  std::smatch m;
  static const std::regex line(
      "keystore: ([0-9]+) keys? read: ([0-9]+) inserted, ([0-9]+) merged, ([0-9]+) unchanged, "
      "([0-9]+) skipped, ([0-9]+) dropped, ([0-9]+) rejected, ([0-9]+) trimmed"
      "(?:; ([0-9]+) not stored)?\n");
  if (!std::regex_search(err, m, line)) return {};
  std::vector<uint64_t> counts;
  for (size_t i = 1; i < m.size(); ++i) counts.push_back(m[i].matched ? std::stoull(m[i]) : 0);
  return counts;
}

// Under a cap a load of several inputs that runs out of memory says what it
// committed: the store holds as many keys as the summary says it inserted,
// and every key read is accounted for once. Whatever the jobs asked for, a
// load fits its threads and batches to the cap: on 15 jobs it completes at
// 200 MB, as on one.
TEST_F(KeystoreUsage, UnderACapTheSummaryCountsWhatWasCommitted) {
  if (!test_support::address_space_limits_work()) GTEST_SKIP() << "no address-space cap under a sanitizer";
  std::vector<GeneratedKey> keys;
  for (size_t i = 0; i < 16000; ++i) keys.push_back(generate_key(i));
  // Two inputs that share a quarter of their keys: the second merges or
  // skips what the first stored.
  const std::string first = write("first.asc", dump_of({keys.begin(), keys.begin() + 10000}));
  const std::string second = write("second.asc", dump_of({keys.begin() + 6000, keys.end()}));
  for (rlim_t megabytes : {70, 75, 80, 85, 90, 100, 110, 120, 130, 200}) {
    for (const char* jobs : {"1", "15"}) {
      SCOPED_TRACE(std::to_string(megabytes) + " MB, " + jobs + " jobs");
      const std::string store = url("capped-" + std::to_string(megabytes) + "-" + jobs);
      test_support::ProcessOptions o;
      o.args = {"--store", store, "load", "--jobs", jobs, first, second};
      o.limits = {{RLIMIT_AS, megabytes << 20}};
      ProcessResult capped = test_support::run_program_with(kKeystore, o);
      EXPECT_EQ(capped.signal, 0) << capped.err;
      EXPECT_TRUE(capped.exit_status == 0 || capped.exit_status == 2) << capped.err;
      if (megabytes == 200) {
        EXPECT_EQ(capped.exit_status, 0) << capped.err;
      }
      const std::vector<uint64_t> c = summary_counts(capped.err);
      ProcessResult stats = run({"stats"}, store);
      if (c.empty()) {
        // Out of memory before the load began: nothing is stored.
        EXPECT_EQ(capped.exit_status, 2) << capped.err;
        EXPECT_EQ(stats.out, "0 keys, 0 user IDs, 0 verified\n");
        continue;
      }
      EXPECT_EQ(stats.out, std::to_string(c[1]) + " keys, " + std::to_string(c[1]) +
                               " user IDs, 0 verified\n")
          << capped.err;
      EXPECT_EQ(c[0], c[1] + c[2] + c[3] + c[4] + c[5] + c[6] + c[8]) << capped.err;
      if (capped.exit_status == 0) {
        EXPECT_EQ(c[1], keys.size()) << capped.err;
      }
    }
  }
}

// ---- Naming a key to get and remove ----------------------------------------

// gpg_groups writes a fingerprint as gpg prints it: groups of four digits,
// two spaces in the middle.
std::string gpg_groups(const std::string& fingerprint) {
  std::string out;
  for (size_t i = 0; i < fingerprint.size(); i += 4) {
    if (i > 0) out += i == fingerprint.size() / 2 ? "  " : " ";
    out += fingerprint.substr(i, 4);
  }
  return out;
}

// get and remove take a key as gpg names it; remove takes only the one key
// its argument names as a primary key: a subkey's fingerprint or key ID,
// even one that two keys claim, removes nothing and names the key.
TEST_P(Keystore, GetAndRemoveTakeAKeyAsGpgNamesIt) {
  const GeneratedKey alice = generate_key(1);
  const GeneratedKey bob = generate_key(2);
  // Two keys that bind one subkey.
  TestKey shared = TestKey::make(KeyKind::kX25519);
  std::string claimed;
  std::vector<std::string> claimants;
  for (int i = 0; i < 2; ++i) {
    TestKey primary = TestKey::make(KeyKind::kEd25519);
    const std::string uid = "Claim " + std::to_string(i) + " <claim" + std::to_string(i) + "@x.example>";
    Block block;
    block.key(primary).uid(uid).sig(certify(primary, primary, uid));
    block.subkey(shared).sig(test_support::bind(primary, shared, 0x0C));
    claimed += block.armored() + "\n";
    claimants.push_back(primary.fingerprint_hex());
  }
  ASSERT_EQ(run({"load", "--quiet", write("keys.asc", alice.armored + "\n" + bob.armored + "\n" +
                                                          claimed)})
                .exit_status,
            0);
  const std::string key_id = alice.fingerprint.substr(24);

  for (const std::string& name :
       {gpg_groups(alice.fingerprint), "0x" + key_id, gpg_groups(key_id), " " + key_id + " "}) {
    SCOPED_TRACE(name);
    ProcessResult got = run({"get", "--json", name});
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_EQ(field(got.out, "Fingerprint"), alice.fingerprint);
  }
  struct Case {
    std::string name;
    int status;
    std::string err;  // a part of standard error
  } refused[] = {
      {alice.subkey_fingerprint, 2, "is a subkey of " + alice.fingerprint + "; nothing removed"},
      {alice.subkey_fingerprint.substr(24), 2, "is a subkey of " + alice.fingerprint},
      {gpg_groups(alice.subkey_fingerprint), 2, "is a subkey of " + alice.fingerprint},
      {"0000000000000000", 1, "no key 0000000000000000"},
      {"4871 E1F4 8165 243", 2, "not a fingerprint (40 or 64 hex digits) or key ID (16)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run({"remove", c.name});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A subkey two keys claim removes neither, however the store answers
  // for it.
  ProcessResult shared_removed = run({"remove", shared.fingerprint_hex()});
  EXPECT_NE(shared_removed.exit_status, 0) << shared_removed.err;
  EXPECT_EQ(run({"stats"}).out, "4 keys, 4 user IDs, 0 verified\n");
  for (const std::string& fingerprint : claimants) EXPECT_EQ(run({"get", fingerprint}).exit_status, 0);

  // The primary's key ID and its fingerprint as gpg prints it remove the key
  // they name, and that one only.
  ProcessResult by_key_id = run({"remove", "0x" + key_id});
  EXPECT_EQ(by_key_id.exit_status, 0) << by_key_id.err;
  EXPECT_EQ(by_key_id.out, "removed " + alice.fingerprint + "\n");
  ProcessResult by_groups = run({"remove", gpg_groups(bob.fingerprint)});
  EXPECT_EQ(by_groups.exit_status, 0) << by_groups.err;
  EXPECT_EQ(by_groups.out, "removed " + bob.fingerprint + "\n");
  EXPECT_EQ(run({"stats"}).out, "2 keys, 2 user IDs, 0 verified\n");
  EXPECT_EQ(run({"remove", key_id}).exit_status, 1);
}

// ---- Where the store is, and what the commands say of themselves ----------

// ScopedEnv sets an environment variable for the programs a test runs, and
// takes it away at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A plain path, colons and all, is an SQLite file; KEYSTORE_STORE names the
// store when --store does not, and --store wins over it.
TEST_F(KeystoreUsage, TheStoreIsAPathAnUrlOrTheEnvironmentsChoice) {
  const std::string key = write("one.asc", generate_key(0).armored);
  const std::string plain = (dir_ / "plain.db").string();
  const std::string colon = (dir_ / "keys:2024.db").string();
  const std::string from_env = (dir_ / "env.db").string();
  for (const std::string& path : {plain, colon}) {
    SCOPED_TRACE(path);
    ProcessResult load = test_support::run_program(kKeystore, {"--store", path, "load", "--quiet", key});
    EXPECT_EQ(load.exit_status, 0) << load.err;
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(test_support::run_program(kKeystore, {"--store", "sqlite:" + path, "stats"}).out,
              "1 keys, 1 user IDs, 0 verified\n");
  }
  {
    ScopedEnv env("KEYSTORE_STORE", from_env);
    EXPECT_EQ(test_support::run_program(kKeystore, {"load", "--quiet", key}).exit_status, 0);
    EXPECT_EQ(test_support::run_program(kKeystore, {"stats"}).out, "1 keys, 1 user IDs, 0 verified\n");
    EXPECT_EQ(test_support::run_program(kKeystore, {"--store", "sqlite:" + colon, "remove",
                                                    generate_key(0).fingerprint})
                  .exit_status,
              1)
        << "a different key was made: the one stored has another fingerprint";
  }
  EXPECT_TRUE(std::filesystem::exists(from_env));
  EXPECT_EQ(test_support::run_program(kKeystore, {"--store", from_env, "stats"}).out,
            "1 keys, 1 user IDs, 0 verified\n");
  // An unknown scheme stays a URL, refused as one, never a file.
  ProcessResult unknown = test_support::run_program(kKeystore, {"--store", "mysql://host/db", "stats"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("neither sqlite:PATH nor postgresql://"), std::string::npos)
      << unknown.err;
}

// libpq's own variables complete a PostgreSQL URI, as they do for psql: the
// bare "postgresql://" reaches the test server's database through PGHOST,
// PGDATABASE and PGUSER alone.
TEST_F(KeystoreUsage, LibpqsVariablesCompleteAPostgresqlUri) {
  const std::string full = postgres_url(dir_, "env");
  // The test server's URI: postgresql:///postgres?host=DIR&user=keystore,
  // and the database made for this test as dbname=NAME.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(full, m, std::regex("host=([^&]+)"))) << full;
  const std::string host = m[1].str();
  ASSERT_TRUE(std::regex_search(full, m, std::regex("dbname=([^&]+)"))) << full;
  const std::string database = m[1].str();
  ASSERT_TRUE(std::regex_search(full, m, std::regex("user=([^&]+)"))) << full;
  const std::string user = m[1].str();

  const GeneratedKey key = generate_key(0);
  const std::string path = write("one.asc", key.armored);
  {
    ScopedEnv pghost("PGHOST", host);
    ScopedEnv pgdatabase("PGDATABASE", database);
    ScopedEnv pguser("PGUSER", user);
    ProcessResult load =
        test_support::run_program(kKeystore, {"--store", "postgresql://", "load", "--quiet", path});
    EXPECT_EQ(load.exit_status, 0) << load.err;
    ScopedEnv store("KEYSTORE_STORE", "postgresql://");
    ProcessResult got = test_support::run_program(kKeystore, {"get", "--json", key.fingerprint});
    EXPECT_EQ(got.exit_status, 0) << got.err;
    EXPECT_EQ(field(got.out, "Fingerprint"), key.fingerprint);
  }
  EXPECT_EQ(test_support::run_program(kKeystore, {"--store", full, "stats"}).out,
            "1 keys, 1 user IDs, 0 verified\n");
}

// One version for both commands; the help of a command is its usage and
// help alone, whichever way it is asked for.
TEST_F(KeystoreUsage, VersionAndHelpOfEachCommand) {
  ProcessResult keystore_version = test_support::run_program(kKeystore, {"--version"});
  ProcessResult keyconv_version = test_support::run_program(kKeyconv, {"--version"});
  EXPECT_EQ(keystore_version.exit_status, 0);
  EXPECT_TRUE(std::regex_match(keystore_version.out, std::regex("keystore [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << keystore_version.out;
  EXPECT_EQ(keystore_version.out.substr(9), keyconv_version.out.substr(8));

  const std::vector<std::string> commands = {"load",   "add",       "get",    "find",   "verify",
                                             "remove", "unpublish", "unblock", "stats"};
  ProcessResult all = test_support::run_program(kKeystore, {"help"});
  EXPECT_EQ(all.exit_status, 0);
  EXPECT_EQ(all.out, test_support::run_program(kKeystore, {"--help"}).out);
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    ProcessResult help = test_support::run_program(kKeystore, {"help", command});
    EXPECT_EQ(help.exit_status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: keystore [--store NAME] " + command + " ", 0), 0u) << help.out;
    EXPECT_NE(all.out.find(help.out.substr(7, help.out.find('\n') - 7)), std::string::npos)
        << "the full help holds the command's usage line";
    EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n') > 1, true);
    for (const std::string& other : commands) {
      if (other != command) {
        EXPECT_EQ(help.out.find("] " + other + " "), std::string::npos) << other;
      }
    }
    EXPECT_EQ(test_support::run_program(kKeystore, {command, "--help"}).out, help.out);
  }
  ProcessResult unknown = test_support::run_program(kKeystore, {"help", "fetch"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("keystore: unknown command fetch"), std::string::npos);
}

// With --log-format=json each report is one JSON line: the time in UTC,
// the level, the program and the message; without it, the line as it was.
TEST_F(KeystoreUsage, ReportsAsJsonLines) {
  static const std::regex json_line(
      "\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z\","
      "\"level\":\"(info|warning|error)\",\"program\":\"(keystore|keyconv)\",\"message\":\"[^\\n]*\"\\}");
  auto expect_json_lines = [](const std::string& err, size_t count) {
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), count) << err;
    for (const std::string& line : lines_of(err)) {
      EXPECT_TRUE(std::regex_match(line, json_line)) << line;
    }
  };
  // get opens the store read-only, so the store is made first.
  ASSERT_EQ(run({"check"}).exit_status, 0);
  ProcessResult none = run({"--log-format=json", "get", "0000000000000000"});
  EXPECT_EQ(none.exit_status, 1);
  expect_json_lines(none.err, 1);
  EXPECT_NE(none.err.find("\"level\":\"warning\",\"program\":\"keystore\",\"message\":\"no key "
                          "0000000000000000\"}"),
            std::string::npos)
      << none.err;

  // A load with a dropped key: its report, then the summary.
  TestKey k = TestKey::make(KeyKind::kEd25519);
  SigOptions broken;
  broken.flip_value = true;
  Block bad;
  bad.key(k).uid("Bad <bad@x.example>").sig(certify(k, k, "Bad <bad@x.example>", broken));
  const std::string keys = write("keys.asc", generate_key(1).armored + "\n" + bad.armored());
  ProcessResult load = run({"load", "--log-format", "json", keys});
  EXPECT_EQ(load.exit_status, 1) << load.err;
  expect_json_lines(load.err, 2);
  EXPECT_NE(load.err.find("\"level\":\"warning\""), std::string::npos) << load.err;
  EXPECT_NE(load.err.find("\"level\":\"info\",\"program\":\"keystore\",\"message\":\"2 keys read: 1 "
                          "inserted, 0 merged, 0 unchanged, 0 skipped, 1 dropped, 0 rejected, 0 "
                          "trimmed\"}"),
            std::string::npos)
      << load.err;
  ProcessResult plain = run({"load", "--log-format=plain", keys});
  EXPECT_EQ(summary(plain), "2 keys read: 0 inserted, 0 merged, 0 unchanged, 1 skipped, 1 dropped, "
                            "0 rejected, 0 trimmed");
  EXPECT_EQ(plain.err.find('{'), std::string::npos) << plain.err;

  ProcessResult keyconv = test_support::run_program(
      kKeyconv, {"--log-format=json", (dir_ / "absent.asc").string()});
  EXPECT_EQ(keyconv.exit_status, 2);
  expect_json_lines(keyconv.err, 1);
  EXPECT_NE(keyconv.err.find("absent.asc: No such file or directory"), std::string::npos);
  for (const std::string& program : {kKeystore, kKeyconv}) {
    ProcessResult bad_format = test_support::run_program(program, {"--log-format=xml", "stats"});
    EXPECT_EQ(bad_format.exit_status, 2);
    EXPECT_NE(bad_format.err.find("--log-format takes plain or json"), std::string::npos);
  }
}

// ---- On a terminal ---------------------------------------------------------

// A load with no file named, its standard input a terminal, says that it
// reads standard input before it waits there; from a file or a pipe it
// says nothing of the kind.
TEST_F(KeystoreUsage, ALoadFromATerminalSaysItReadsStandardInput) {
  int terminal = -1, child_side = -1;
  ASSERT_EQ(openpty(&terminal, &child_side, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  const std::string err_path = (dir_ / "terminal.err").string();
  const std::string store = url();
  const pid_t child = fork();
  if (child == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0) _exit(127);
    setsid();
    dup2(child_side, STDIN_FILENO);
    dup2(err, STDERR_FILENO);
    ::close(terminal);
    execl(kKeystore.c_str(), kKeystore.c_str(), "--store", store.c_str(), "load",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(child_side);
  // The key, then the end of input as a terminal gives it.
  const std::string key = generate_key(0).armored;
  for (size_t at = 0; at < key.size(); at += 512) {
    const std::string part = key.substr(at, 512);
    EXPECT_EQ(::write(terminal, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  EXPECT_EQ(::write(terminal, "\n\x04", 2), 2);
  int status = 0;
  waitpid(child, &status, 0);
  ::close(terminal);
  std::ifstream err_file(err_path);
  const std::string err{std::istreambuf_iterator<char>(err_file), {}};
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_EQ(err.rfind("keystore: reading keys from standard input (end it with Ctrl-D)\n", 0), 0u)
      << err;
  EXPECT_NE(err.find("1 key read: 1 inserted"), std::string::npos) << err;

  test_support::ProcessOptions piped;
  piped.args = {"--store", url("piped"), "load"};
  piped.input = key;
  ProcessResult from_pipe = test_support::run_program_with(kKeystore, piped);
  EXPECT_EQ(from_pipe.exit_status, 0) << from_pipe.err;
  EXPECT_EQ(from_pipe.err.find("standard input"), std::string::npos) << from_pipe.err;
}
