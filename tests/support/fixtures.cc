/*
 * Pairs the armored keys under the test data folder with their expected listings, and renders
 * parsed keys in that same form so that the two can be compared. all_fixtures loads both files of
 * a pair through read_file, while summarize and armor_public work on keys already parsed and touch
 * no files.
 */
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/serialize.h"
#include "internal/service/storage/converter.h"

namespace test_support {

std::string data_path(const std::string& relative) {
  return std::string(TEST_DATA_DIR) + "/" + relative;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that does not open fails the test, yet the caller still gets a string, an empty one.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Fixture> all_fixtures() {
  namespace fs = std::filesystem;
  std::vector<Fixture> fixtures;
  for (const char* folder : {"keys", "v6"}) {
    fs::path dir = fs::path(TEST_DATA_DIR) / folder;
    if (!fs::exists(dir)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".asc") continue;
      fs::path expect = e.path();
      expect.replace_extension(".expect");
      // A key without an expectation is passed over silently, as is an absent folder, so the list
      // can be empty.
      if (!fs::exists(expect)) continue;
      Fixture f;
      f.name = std::string(folder) + "/" + e.path().stem().string();
      f.armored = read_file(e.path().string());
      f.expect = read_file(expect.string());
      fixtures.push_back(std::move(f));
    }
  }
  // Directory iteration has no fixed order; sorting keeps runs alike.
  std::sort(fixtures.begin(), fixtures.end(),
            [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return fixtures;
}

std::string summarize(const std::vector<openpgp::Entity>& keys) {
  std::string s;
  for (const openpgp::Entity& key : keys) {
    s += "key " + storage::fingerprint_text(key.primary.fingerprint) + "\n";
    for (const openpgp::Identity& id : key.identities) {
      s += "uid " + std::string(id.name.begin(), id.name.end());
      // One revocation or several give the same mark; the primary key's line never has one.
      s += id.revocation_indices.empty() ? "\n" : " revoked\n";
    }
    for (const openpgp::Subkey& sub : key.subkeys) {
      s += "sub " + storage::fingerprint_text(sub.key.fingerprint);
      s += sub.revocations.empty() ? "\n" : " revoked\n";
    }
  }
  return s;
}

std::string armor_public(const openpgp::Entity& key) {
  openpgp::StringWriter text;
  openpgp::Result<openpgp::ArmorEncoder> enc =
      openpgp::ArmorEncoder::open(text, "PGP PUBLIC KEY BLOCK", {}, true);
  EXPECT_TRUE(enc.ok());
  if (!enc) return {};
  EXPECT_TRUE(openpgp::serialize_public(key, *enc).ok());
  // The encoder writes into text, so it is closed before text is taken.
  EXPECT_TRUE(enc->close().ok());
  return text.take();
}

}  // namespace test_support
