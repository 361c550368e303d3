// The uploads' one writer, on each backend: uploads of overlapping keys
// sent at once through routes that share an UploadCommitter (each on a
// store connection of its own, as keystore serve's upload threads are)
// leave the store as the same uploads one after another do, each upload
// answered for its own keys; and a batch whose put fails is every one of
// its uploads' 503, with nothing of them stored.
#include "internal/service/server/upload_committer.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/openpgp/armor.h"
#include "internal/service/server/routes.h"
#include "internal/service/store/store.h"
#include "tests/keystore/command/store_urls.h"
#include "tests/server/wire.h"
#include "tests/store/backends/store_keys.h"
#include "tests/support/key_builder.h"
#include "tests/support/packets.h"
#include "tests/support/temp_dir.h"

namespace {

using server::Request;
using server::Response;
using store_test::StoreKey;
using test_support::Block;

const command_test::Backend kBackends[] = {{"sqlite", command_test::sqlite_url},
                                           {"postgres", command_test::postgres_url}};

std::unique_ptr<storage::Store> open_store(const std::string& url) {
  auto opened = storage::Store::open(url);
  EXPECT_TRUE(opened.ok()) << opened.error().text;
  return opened.ok() ? std::move(*opened) : nullptr;
}

Response upload(server::Routes& routes, const std::string& keytext) {
  Request request;
  request.method = "POST";
  request.target = "/pks/add";
  request.content_type = "application/x-www-form-urlencoded";
  request.body = "keytext=" + wire_test::form_encoded(keytext);
  return routes.handle(request);
}

// packets gives the packets of a stored key's text, sorted: what it holds,
// whatever order the merges left them in.
std::vector<std::string> packets(const std::string& armored) {
  std::vector<std::string> out;
  openpgp::Result<openpgp::ArmorBlock> block = openpgp::decode_armor(openpgp::as_bytes(armored));
  EXPECT_TRUE(block.ok());
  if (!block.ok()) return out;
  for (const test_support::RawPacket& p : test_support::split_packets(block->body)) {
    out.emplace_back(reinterpret_cast<const char*>(p.body.data()), p.body.size());
    out.back().insert(out.back().begin(), static_cast<char>(p.tag));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Uploads are a set of uploads of five keys, each upload holding some of
// them with a user ID of its own and one subkey or none, so that uploads
// overlap: the same key new in one, merged or unchanged in others.
struct Uploads {
  static constexpr size_t kKeys = 5;
  static constexpr size_t kUploads = 16;

  Uploads() {
    for (size_t i = 0; i < kKeys; ++i) keys.push_back(StoreKey::make(4, 1));
    for (size_t u = 0; u < kUploads; ++u) {
      std::string text;
      std::vector<std::string> names;
      for (size_t i = 0; i < kKeys; ++i) {
        if ((u + i) % 2 != 0 && i != u % kKeys) continue;
        const std::string uid = "Key " + std::to_string(i) + " <k" + std::to_string(i) + "-" +
                                std::to_string(u % 3) + "@example.org>";
        text += keys[i].block({uid}, u % 2).armored() + "\n";
        names.push_back(keys[i].fingerprint());
      }
      bodies.push_back(text);
      fingerprints.push_back(names);
    }
  }

  std::vector<StoreKey> keys;
  std::vector<std::string> bodies;
  std::vector<std::vector<std::string>> fingerprints;  // of each upload's keys, in order
};

class UploadCommitterTest : public test_support::TempDirTest,
                            public ::testing::WithParamInterface<command_test::Backend> {
 protected:
  UploadCommitterTest() : TempDirTest("upload_committer") {}

  std::string url(const std::string& name) { return GetParam().make_url(dir_, name); }
};

TEST_P(UploadCommitterTest, UploadsAtOnceLeaveTheStoreAsOneAfterAnother) {
  const Uploads uploads;
  const std::string together = url("together");
  const std::string in_turn = url("in_turn");

  std::vector<Response> answers(Uploads::kUploads);
  {
    std::unique_ptr<storage::Store> writer = open_store(together);
    ASSERT_TRUE(writer);
    auto committer = server::UploadCommitter::start(std::move(writer));
    ASSERT_TRUE(committer.ok()) << committer.error().text;
    constexpr size_t kThreads = 8;
    std::barrier start(static_cast<std::ptrdiff_t>(kThreads));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::unique_ptr<storage::Store> store = open_store(together);
        if (!store) return;
        server::RouteConfig config;
        config.committer = committer->get();
        server::Routes routes(*store, config);
        start.arrive_and_wait();
        for (size_t u = t; u < Uploads::kUploads; u += kThreads) {
          answers[u] = upload(routes, uploads.bodies[u]);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    RecordProperty("batches", static_cast<int>((*committer)->batches()));
  }
  std::unique_ptr<storage::Store> one_by_one = open_store(in_turn);
  ASSERT_TRUE(one_by_one);
  server::Routes plain(*one_by_one);
  for (const std::string& body : uploads.bodies) {
    const Response answer = upload(plain, body);
    ASSERT_EQ(answer.status, 200u) << answer.body;
  }

  // Each upload is answered for its own keys, in its order; each key was
  // new to exactly one of them.
  std::vector<int> inserted(Uploads::kKeys);
  for (size_t u = 0; u < Uploads::kUploads; ++u) {
    SCOPED_TRACE("upload " + std::to_string(u));
    ASSERT_EQ(answers[u].status, 200u) << answers[u].body;
    const std::vector<std::string>& names = uploads.fingerprints[u];
    for (size_t k = 0; k < names.size(); ++k) {
      const std::string head = "key " + std::to_string(k + 1) + ": ";
      const bool stored = answers[u].body.find(head + "stored " + names[k]) != std::string::npos;
      EXPECT_TRUE(stored ||
                  answers[u].body.find(head + "merged " + names[k]) != std::string::npos ||
                  answers[u].body.find(head + "unchanged " + names[k]) != std::string::npos)
          << answers[u].body;
      for (size_t i = 0; i < Uploads::kKeys; ++i) {
        if (stored && uploads.keys[i].fingerprint() == names[k]) ++inserted[i];
      }
    }
    EXPECT_EQ(answers[u].body.find("key " + std::to_string(names.size() + 1) + ":"),
              std::string::npos)
        << answers[u].body;
  }
  EXPECT_EQ(inserted, std::vector<int>(Uploads::kKeys, 1));

  std::unique_ptr<storage::Store> both = open_store(together);
  ASSERT_TRUE(both);
  for (const StoreKey& key : uploads.keys) {
    SCOPED_TRACE(key.fingerprint());
    auto a = both->get(key.fingerprint());
    auto b = one_by_one->get(key.fingerprint());
    ASSERT_TRUE(a.ok() && b.ok() && a->size() == 1 && b->size() == 1);
    EXPECT_EQ(packets(a->front().Packet), packets(b->front().Packet));
    EXPECT_EQ(store_test::user_ids(a->front().Packet).size(), 3u);
  }
  auto a = both->stats();
  auto b = one_by_one->stats();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->keys, Uploads::kKeys);
  EXPECT_EQ(a->keys, b->keys);
  EXPECT_EQ(a->uids, b->uids);
}

// break_store drops the table of the store's counts beneath it, so that
// every put fails from then on.
void break_store(const std::string& url) {
  constexpr std::string_view kSqlite = "sqlite:";
  constexpr const char* kDrop = "DROP TABLE counts";
  if (url.starts_with(kSqlite)) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(url.substr(kSqlite.size()).c_str(), &db), SQLITE_OK);
    const int done = sqlite3_exec(db, kDrop, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(done, SQLITE_OK);
    return;
  }
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* result = PQexec(conn, kDrop);
  const ExecStatusType status = PQresultStatus(result);
  PQclear(result);
  PQfinish(conn);
  ASSERT_EQ(status, PGRES_COMMAND_OK);
}

TEST_P(UploadCommitterTest, ABatchThatFailsIsEachOfItsUploads503) {
  const std::string target = url("store");
  std::unique_ptr<storage::Store> writer = open_store(target);
  ASSERT_TRUE(writer);
  auto committer = server::UploadCommitter::start(std::move(writer));
  ASSERT_TRUE(committer.ok()) << committer.error().text;
  // Every connection is opened first: a store without its counts does not
  // open.
  constexpr size_t kThreads = 4;
  std::vector<std::unique_ptr<storage::Store>> stores;
  for (size_t t = 0; t <= kThreads; ++t) {
    stores.push_back(open_store(target));
    ASSERT_TRUE(stores.back());
  }
  break_store(target);

  std::vector<StoreKey> keys;
  for (size_t t = 0; t < kThreads; ++t) keys.push_back(StoreKey::make(4, 0));
  std::vector<Response> answers(kThreads);
  std::barrier start(static_cast<std::ptrdiff_t>(kThreads));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      server::RouteConfig config;
      config.committer = committer->get();
      server::Routes routes(*stores[t], config);
      start.arrive_and_wait();
      answers[t] = upload(routes, keys[t].block({"Key <k@example.org>"}).armored());
    });
  }
  for (std::thread& thread : threads) thread.join();
  storage::Store& store = *stores[kThreads];
  for (size_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(answers[t].status, 503u) << answers[t].body;
    EXPECT_NE(answers[t].body.find("nothing was stored"), std::string::npos) << answers[t].body;
    auto found = store.get(keys[t].fingerprint());
    ASSERT_TRUE(found.ok()) << found.error().text;
    EXPECT_TRUE(found->empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, UploadCommitterTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

}  // namespace
