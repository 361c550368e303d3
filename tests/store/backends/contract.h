// The contract every store backend keeps: one suite of tests (contract_test.cc)
// instantiated once per backend, each instance opening fresh, empty stores.
#ifndef TESTS_STORE_CONTRACT_H_
#define TESTS_STORE_CONTRACT_H_

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace store_test {

// StoreBackend is a backend under test: its name, and a way to get the URL
// of a new, empty store at every call.
struct StoreBackend {
  std::string name;
  std::function<std::string()> fresh_url;
};

inline std::ostream& operator<<(std::ostream& out, const StoreBackend& backend) {
  return out << backend.name;
}

class StoreContract : public ::testing::TestWithParam<StoreBackend> {};

// backend_name names a test instance after its backend.
inline std::string backend_name(const ::testing::TestParamInfo<StoreBackend>& info) {
  return info.param.name;
}

}  // namespace store_test

#endif  // TESTS_STORE_CONTRACT_H_
