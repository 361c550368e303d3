// A batch split in two, as the committer splits what waits once the input
// has ended: the keys keep their order and their origins, each report stays
// before the key it was met before, and the costs add up to the whole.
#include "internal/cmd/keystore/committer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keystore {
namespace {

// batch_of makes a batch of keys whose texts are `sizes` octets long, with
// a report before key `before` for each of `reports`, costed as the
// committer costs them (its text and 64).
Batch batch_of(const std::vector<size_t>& sizes, const std::vector<size_t>& reports) {
  Batch batch;
  for (size_t i = 0; i < sizes.size(); ++i) {
    storage::PreparedKey& key = batch.keys.emplace_back();
    key.row.packet.assign(sizes[i], 'k');
    batch.origins.push_back({nullptr, i + 1});
    batch.cost += sizes[i];
  }
  for (const size_t before : reports) {
    batch.lines.push_back({before, "before key " + std::to_string(before), 1});
    batch.cost += batch.lines.back().text.size() + 64;
  }
  return batch;
}

std::vector<size_t> origins_of(const Batch& batch) {
  std::vector<size_t> keys;
  for (const Origin& origin : batch.origins) keys.push_back(origin.key);
  return keys;
}

std::vector<std::string> lines_of(const Batch& batch) {
  std::vector<std::string> lines;
  for (const Batch::Line& line : batch.lines) {
    lines.push_back(line.text + " at " + std::to_string(line.before));
  }
  return lines;
}

TEST(KeystoreCommitter, ASplitBatchKeepsItsOrderAndItsCost) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    std::vector<size_t> reports;
    size_t cost;
    std::vector<size_t> kept, rest;  // origins
    std::vector<std::string> kept_lines, rest_lines;
  };
  const std::vector<Case> cases = {
      {"two keys fit, reports on both sides and at the cut",
       {3, 3, 3, 3},
       {0, 2, 3},
       6,
       {1, 2},
       {3, 4},
       {"before key 0 at 0", "before key 2 at 2"},
       {"before key 3 at 1"}},
      {"a first key larger than the cost goes alone",
       {10, 1},
       {1},
       5,
       {1},
       {2},
       {"before key 1 at 1"},
       {}},
      {"everything fits", {1, 1}, {2}, 10, {1, 2}, {}, {"before key 2 at 2"}, {}},
      {"reports after the last key stay at the end",
       {4, 4, 4},
       {3, 3},
       4,
       {1},
       {2, 3},
       {},
       {"before key 3 at 2", "before key 3 at 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch = batch_of(c.sizes, c.reports);
    const size_t whole = batch.cost;
    Batch rest = split_batch(batch, c.cost);
    EXPECT_EQ(origins_of(batch), c.kept);
    EXPECT_EQ(origins_of(rest), c.rest);
    EXPECT_EQ(batch.keys.size(), c.kept.size());
    EXPECT_EQ(rest.keys.size(), c.rest.size());
    EXPECT_EQ(lines_of(batch), c.kept_lines);
    EXPECT_EQ(lines_of(rest), c.rest_lines);
    EXPECT_EQ(batch.cost + rest.cost, whole);
    size_t text = 0;
    for (const storage::PreparedKey& key : rest.keys) text += key.row.packet.size();
    for (const Batch::Line& line : rest.lines) text += line.text.size() + 64;
    EXPECT_EQ(rest.cost, text);
  }
}

}  // namespace
}  // namespace keystore
