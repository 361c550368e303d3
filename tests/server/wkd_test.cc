// WKD's names as gpg makes them: the hash of a local part, and the URLs of
// both forms read back into the address they ask for.
#include "internal/service/server/wkd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/process.h"

namespace {

using server::parse_wkd;
using server::wkd_hash;
using server::WkdRequest;

const char kWksClient[] = "/usr/lib/gnupg/gpg-wks-client";

// Checks wkd_hash twice over: against a fixed hash that needs no gpg, then against what
// gpg-wks-client prints for the same local part.
TEST(Wkd, HashesLocalPartsAsGpgDoes) {
  EXPECT_EQ(wkd_hash("Joe.Doe"), "iy9q119eutrkn8s1mk4r39qejnbu3n5q");
  // The skip leaves the test here, after the fixed hash above has been checked.
  if (!std::filesystem::exists(kWksClient)) GTEST_SKIP() << "gpg-wks-client is not installed";
  for (const std::string local :
       {"joe.doe", "Joe.Doe", "a", "x+tag", "J\xC3\x9Crgen", "o'neil", "_"}) {
    const auto printed =
        test_support::run_program(kWksClient, {"--print-wkd-url", local + "@Example.ORG"});
    ASSERT_EQ(printed.exit_status, 0) << printed.err;
    std::smatch m;
    // Group 1 is the path, group 2 the 32-character hash and group 3 the `l` value. The match
    // points into printed.out, so printed must outlive the reads of m.
    ASSERT_TRUE(std::regex_search(
        printed.out, m,
        std::regex("^https://openpgpkey\\.example\\.org(/\\.well-known/openpgpkey/"
                   "example\\.org/hu/([a-z0-9]{32}))\\?l=(.*)\n")))
        << printed.out;
    EXPECT_EQ(wkd_hash(local), m[2].str()) << local;
    // gpg's own URL reads back to the address it was made from (the local
    // part as gpg lower-cases it).
    const std::string l = m[3].str();
    // `l` goes by pointer because a null one stands for a URL without it.
    const auto request = parse_wkd(m[1].str(), &l, "openpgpkey.example.org");
    ASSERT_TRUE(request.has_value()) << m[1].str();
    EXPECT_EQ(request->address, l + "@example.org");
  }
}

TEST(Wkd, ReadsBothFormsAndTheirPolicy) {
  const std::string hash = wkd_hash("joe.doe"), local = "joe.doe", other = "jane";
  // One request and what should be read from it; domain and address are compared only where kind
  // is set.
  struct Case {
    std::string path;
    const std::string* l;
    // Gives the domain only when the path has none: Example.org:8080 reads as example.org,
    // lower-cased and without its port, while x gives way to the domain in the path.
    std::string host;
    std::optional<WkdRequest::Kind> kind;  // nullopt: not a WKD request
    std::string domain, address;
  };
  using K = WkdRequest::Kind;
  const Case cases[] = {
      {"/.well-known/openpgpkey/example.org/hu/" + hash, &local, "openpgpkey.example.org", K::kKey,
       "example.org", "joe.doe@example.org"},
      {"/.well-known/openpgpkey/hu/" + hash, &local, "Example.org:8080", K::kKey, "example.org",
       "joe.doe@example.org"},
      {"/.well-known/openpgpkey/example.org/policy", nullptr, "x", K::kPolicy, "example.org", ""},
      {"/.well-known/openpgpkey/policy", nullptr, "example.org", K::kPolicy, "example.org", ""},
      // The hash stands, but no `l` (or the wrong one) names its address.
      {"/.well-known/openpgpkey/example.org/hu/" + hash, nullptr, "x", K::kKey, "example.org", ""},
      {"/.well-known/openpgpkey/example.org/hu/" + hash, &other, "x", K::kKey, "example.org", ""},
      {"/.well-known/openpgpkey/example.org/hu/short", &local, "x", std::nullopt, "", ""},
      {"/.well-known/openpgpkey/example.org/hu/" + hash + "/x", &local, "x", std::nullopt, "", ""},
      {"/.well-known/openpgpkey/../hu/" + hash, &local, "x", std::nullopt, "", ""},
      {"/.well-known/openpgpkey/exa mple.org/hu/" + hash, &local, "x", std::nullopt, "", ""},
      {"/.well-known/openpgpkey/hu/" + hash, &local, "[::1]:11371", std::nullopt, "", ""},
      {"/.well-known/openpgpkey/hu/" + hash, &local, "", std::nullopt, "", ""},
      {"/.well-known/openpgpkey/example.org", nullptr, "x", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const auto request = parse_wkd(c.path, c.l, c.host);
    // Both must agree on whether there is a request, so *c.kind below has a value once an absent
    // request has been passed over.
    ASSERT_EQ(request.has_value(), c.kind.has_value()) << c.path << " " << c.host;
    if (!request) continue;
    EXPECT_EQ(request->kind, *c.kind) << c.path;
    EXPECT_EQ(request->domain, c.domain) << c.path;
    EXPECT_EQ(request->address, c.address) << c.path;
  }
  const std::string with_at = "joe@evil.test";
  EXPECT_EQ(parse_wkd("/.well-known/openpgpkey/hu/" + wkd_hash(with_at), &with_at, "example.org")
                ->address,
            "");
}

}  // namespace
