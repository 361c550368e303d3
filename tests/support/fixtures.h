// Fixture files under tests/data and what the independent tools said of
// them (the .expect files beside the keys).
#ifndef TEST_SUPPORT_FIXTURES_H_
#define TEST_SUPPORT_FIXTURES_H_

#include <string>
#include <vector>

#include "internal/openpgp/keyring.h"

namespace test_support {

// data_path gives the path of a file under tests/data.
std::string data_path(const std::string& relative);

// read_file returns the whole file; the test fails if it cannot be read.
std::string read_file(const std::string& path);

// Fixture is one armored key file with the expectation beside it.
struct Fixture {
  std::string name;  // e.g. "keys/rsa2048"
  std::string armored;
  std::string expect;  // the lines of NAME.expect: key/uid/sub
};

// all_fixtures lists every NAME.asc with a NAME.expect under the fixture
// folders, sorted by name.
std::vector<Fixture> all_fixtures();

// summarize writes a key list in the .expect form: "key FPR", then "uid
// TEXT" per user ID and "sub FPR" per subkey, each followed by " revoked"
// when it carries a revocation; one line each.
std::string summarize(const std::vector<openpgp::Entity>& keys);

// armor_public gives the armored public part of `key`, as the converter
// writes it.
std::string armor_public(const openpgp::Entity& key);

}  // namespace test_support

#endif  // TEST_SUPPORT_FIXTURES_H_
