/*
 * Makes and checks a text value that ties a fingerprint to an expiry time under a secret, with
 * nothing stored. Making and checking both go through mac_of, which rebuilds the MAC from the two
 * readable fields, so the checker needs just the secret and the token. The checker splits the
 * text, tests the form of each field and then compares MACs.
 */
#include "internal/service/server/upload_token.h"

#include <charconv>

#include "internal/openpgp/crypto.h"
#include "internal/service/storage/hex.h"

namespace server {
namespace {

// The token's text: FINGERPRINT.EXPIRY.MAC, the fingerprint in uppercase
// hex, the expiry in decimal, the MAC in lowercase hex. The MAC's input
// names what the token is for, so that no other value made under the same
// secret can pass for it.
std::optional<std::string> mac_of(openpgp::ByteSpan secret, std::string_view fingerprint,
                                  int64_t expires) {
  // The line feeds keep the fields apart: a fingerprint holds none once is_fingerprint has passed
  // it, so no two pairs give the same input.
  const std::string input =
      "upload-token\n" + std::string(fingerprint) + "\n" + std::to_string(expires);
  auto mac = openpgp::crypto::hmac_sha256(secret, openpgp::as_bytes(input));
  if (!mac.ok()) return std::nullopt;
  return storage::hex_text(*mac, storage::HexCase::kLower);
}

bool is_fingerprint(std::string_view text) {
  // 40 hex digits are 20 octets and 64 are 32, the two fingerprint lengths taken here.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string make_upload_token(openpgp::ByteSpan secret, std::string_view fingerprint,
                              int64_t expires) {
  const auto mac = mac_of(secret, fingerprint, expires);
  if (!mac) return {};
  return std::string(fingerprint) + "." + std::to_string(expires) + "." + *mac;
}

std::optional<std::string> check_upload_token(openpgp::ByteSpan secret, std::string_view token,
                                              int64_t now) {
  // Without a dot, first is npos and first + 1 wraps to 0, so the second search finds nothing
  // either.
  const size_t first = token.find('.'), second = token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const std::string_view fingerprint = token.substr(0, first);
  const std::string_view expiry = token.substr(first + 1, second - first - 1);
  const std::string_view mac = token.substr(second + 1);
  int64_t expires = 0;
  const auto [end, error] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), expires);
  // The MAC covers the number, not its spelling: "0900" would parse to 900 and match the same MAC.
  // Refusing signs, leading zeros and trailing text leaves one spelling per token.
  if (error != std::errc() || end != expiry.data() + expiry.size() || expiry.empty() ||
      expiry[0] == '-' || (expiry.size() > 1 && expiry[0] == '0')) {
    return std::nullopt;
  }
  // The expiry second itself is too late: a token for 1000 passes at 999 and fails at 1000.
  if (!is_fingerprint(fingerprint) || expires <= now) return std::nullopt;
  const auto want = mac_of(secret, fingerprint, expires);
  if (!want ||
      !openpgp::crypto::constant_time_equal(openpgp::as_bytes(*want), openpgp::as_bytes(mac))) {
    return std::nullopt;
  }
  return std::string(fingerprint);
}

}  // namespace server
