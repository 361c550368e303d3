// The block gate, with a holding place that hands a block's items on once
// it holds two, as keystore's does past its limit: a block that stands hands
// on its kept keys and its reports; one that fails hands on nothing more and
// says how many of its keys went before, counted for that block alone; in a
// binary stream every key stands on its own, at once.
#include "internal/service/ingest/block_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ingest {
namespace {

struct Keeper;

// Held holds up to two items, then hands them on and every later item of
// the block at once.
struct Held {
  void hold(std::string item, const KeyItem&, size_t key, Keeper& keeper);
  void hold_report(std::string line) { reports.push_back(std::move(line)); }
  size_t drop() {
    items.clear();
    reports.clear();
    in_parts = false;
    return std::exchange(sent, 0);
  }
  int release(Keeper& keeper);

  std::vector<std::pair<std::string, size_t>> items;
  std::vector<std::string> reports;
  bool in_parts = false;
  size_t sent = 0;
};

// Keeper writes down what the gate hands on, in order.
struct Keeper {
  void keep(std::string item, const KeyItem&, size_t key) {
    events.push_back("keep " + item + " as key " + std::to_string(key));
  }
  void report_dropped(std::string line) { events.push_back("dropped " + line); }
  void report_failure(std::string line, size_t sent) {
    events.push_back("failed " + line + " after " + std::to_string(sent));
  }
  std::vector<std::string> events;
};

void Held::hold(std::string item, const KeyItem& job, size_t key, Keeper& keeper) {
  if (in_parts) {
    ++sent;
    keeper.keep(std::move(item), job, key);
    return;
  }
  items.emplace_back(std::move(item), key);
  if (items.size() < 3) return;
  in_parts = true;
  sent += items.size();
  for (auto& [held, number] : items) keeper.keep(std::move(held), job, number);
  items.clear();
}

int Held::release(Keeper& keeper) {
  for (std::string& line : reports) keeper.report_dropped(std::move(line));
  for (auto& [item, number] : items) keeper.keep(std::move(item), KeyItem{}, number);
  drop();
  return 0;
}

openpgp::Error bad(std::string text) {
  return openpgp::Error{openpgp::ErrorKind::kInvalidData, std::move(text)};
}

struct Key {
  std::string item;  // none for a dropped key
  std::optional<openpgp::Error> error;
  bool ends_read;
};

Key kept(std::string item) { return Key{std::move(item), std::nullopt, false}; }
Key dropped(std::string why) { return Key{"", bad(std::move(why)), false}; }
Key ending(std::string why) { return Key{"", bad(std::move(why)), true}; }

class BlockGateTest : public testing::Test {
 protected:
  // take has the gate judge `keys` of one block or stream.
  void take(const std::vector<Key>& keys, bool binary) {
    auto place = std::make_shared<Place>(Place{file_, ++block_, binary});
    for (size_t i = 0; i < keys.size(); ++i) {
      KeyItem job;
      job.place = place;
      job.key = i + 1;
      job.error = keys[i].error;
      job.ends_read = keys[i].ends_read;
      std::vector<std::string> items;
      if (!keys[i].item.empty()) items.push_back(keys[i].item);
      gate_.take(job, items);
    }
    if (!binary) {
      EXPECT_EQ(gate_.end(*place, std::nullopt), 0);
    }
  }

  std::shared_ptr<const std::string> file_ = std::make_shared<const std::string>("f");
  size_t block_ = 0;
  Keeper keeper_;
  BlockGate<Held, Keeper> gate_{"prog", keeper_};
};

TEST_F(BlockGateTest, ABlockStandsOrFallsWholeAndCountsWhatWentBefore) {
  // Stands: the dropped key's report, then the kept keys.
  take({kept("a"), dropped("no self-signature"), kept("b")}, false);
  // Fails after two keys held, a dropped one and a failure that ends the
  // read: nothing of it is handed on.
  take({kept("c"), dropped("bad signature"), kept("d"), ending("truncated"), kept("e")}, false);
  // Fails after its keys went on: three held and handed on, one at once.
  take({kept("f"), kept("g"), kept("h"), kept("i"), ending("truncated")}, false);
  take({kept("j")}, false);
  // The count is a block's alone.
  take({kept("m"), ending("bad armor")}, false);
  // A binary stream: each key at once, a dropped one by its own number.
  take({kept("k"), dropped("no user ID"), kept("l")}, true);
  EXPECT_EQ(keeper_.events, (std::vector<std::string>{
                                "dropped prog: f: block 1, key 2: no self-signature",
                                "keep a as key 1",
                                "keep b as key 3",
                                "failed prog: f: block 2: truncated after 0",
                                "keep f as key 1",
                                "keep g as key 2",
                                "keep h as key 3",
                                "keep i as key 4",
                                "failed prog: f: block 3: truncated after 4",
                                "keep j as key 1",
                                "failed prog: f: block 5: bad armor after 0",
                                "keep k as key 1",
                                "dropped prog: f: block 6, key 2: no user ID",
                                "keep l as key 3",
                            }));
}

}  // namespace
}  // namespace ingest
