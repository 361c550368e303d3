// The upload token taken back: only as it was made, under the same secret,
// before it expires.
#include "internal/service/server/upload_token.h"

#include <gtest/gtest.h>

namespace {

using server::check_upload_token;
using server::make_upload_token;

const openpgp::Bytes kSecret(32, 0x5a);
const std::string kFingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(UploadToken, IsTakenBackForItsKeyUntilItExpires) {
  const std::string token = make_upload_token(kSecret, kFingerprint, 2000);
  EXPECT_EQ(check_upload_token(kSecret, token, 1999), kFingerprint);
  EXPECT_EQ(check_upload_token(kSecret, token, 2000), std::nullopt);
  const std::string v6(64, 'E');
  EXPECT_EQ(check_upload_token(kSecret, make_upload_token(kSecret, v6, 2000), 0), v6);
}

TEST(UploadToken, NothingButTheTokenAsMadePasses) {
  const std::string token = make_upload_token(kSecret, kFingerprint, 2000);
  const std::string mac = token.substr(token.rfind('.') + 1);
  std::string flipped = token;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string other_key = "1123456789ABCDEF0123456789ABCDEF01234567";
  const std::string forgeries[] = {
      "",
      flipped,
      token.substr(0, token.size() - 1),
      token + "0",
      other_key + ".2000." + mac,      // another key, the same MAC
      kFingerprint + ".3000." + mac,   // a later expiry
      kFingerprint + ".02000." + mac,  // the same expiry, written otherwise
      kFingerprint + ".+2000." + mac,
      kFingerprint + ". 2000." + mac,
      "0123456789abcdef0123456789abcdef01234567.2000." + mac,  // the fingerprint in lower case
      kFingerprint + ".2000",
      kFingerprint + "..2000." + mac,
      kFingerprint + ".-1." + mac,
      kFingerprint + ".99999999999999999999999." + mac,
  };
  for (const std::string& forged : forgeries)
    EXPECT_EQ(check_upload_token(kSecret, forged, 1000), std::nullopt) << forged;
  // Under another secret, the token is nobody's.
  EXPECT_EQ(check_upload_token(openpgp::Bytes(32, 0x5b), token, 1000), std::nullopt);
}

}  // namespace
