#include "internal/openpgp/crypto.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/signer.h"

namespace openpgp::crypto {
namespace {

using test_support::Signer;

std::string hex(ByteSpan b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

Bytes unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes flipped(Bytes b, size_t index) {
  b[index] ^= 0x01;
  return b;
}

Bytes octets_of(std::string_view text) {
  ByteSpan b = as_bytes(text);
  return Bytes(b.begin(), b.end());
}

Bytes concat(ByteSpan a, ByteSpan b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// expect_verdict checks that a verification ran, gave `want` and left
// nothing in OpenSSL's error queue.
void expect_verdict(const Result<bool>& got, bool want) {
  EXPECT_EQ(ERR_peek_error(), 0u);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, want);
}

Bytes digest_of(uint8_t hash, std::string_view message) {
  Result<Bytes> d = digest(hash, as_bytes(message));
  EXPECT_TRUE(d.ok());
  return d ? *d : Bytes{};
}

constexpr uint8_t kSha1 = 2, kRipemd160 = 3, kSha256 = 8, kSha384 = 9, kSha512 = 10, kSha224 = 11,
                  kSha3_256 = 12, kSha3_512 = 14;
constexpr uint8_t kAllHashes[] = {kSha1,   kRipemd160, kSha256,   kSha384,
                                  kSha512, kSha224,    kSha3_256, kSha3_512};

TEST(CryptoHash, KnownAnswersForAbc) {
  struct Case {
    uint8_t id;
    const char* want;
  };
  const Case cases[] = {
      {kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kRipemd160, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
      {kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {kSha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {kSha3_256, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {kSha3_512,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec576"
       "47e3934057340b4cf408d5a56592f8274eec53f0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.id));
    EXPECT_TRUE(hash_supported(c.id));
    Result<Bytes> d = digest(c.id, as_bytes("abc"));
    ASSERT_TRUE(d.ok()) << d.error().text;
    EXPECT_EQ(hex(*d), c.want);
    EXPECT_EQ(hash_size(c.id), d->size());
  }
}

// Messages of more than one block, with the published answers (FIPS 180-2):
// the 448-bit one for the 64-octet-block hashes, the 896-bit one for SHA-384
// and SHA-512.
TEST(CryptoHash, KnownAnswersForLongerMessages) {
  const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string m896 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
      "opqrsmnopqrstnopqrstu";
  struct Case {
    uint8_t id;
    const std::string& message;
    const char* want;
  };
  const Case cases[] = {
      {kSha1, m448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {kSha224, m448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {kSha256, m448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kSha384, m896,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa"
       "91746039"},
      {kSha512, m896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99de"
       "c4b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.id));
    Result<Bytes> d = digest(c.id, as_bytes(c.message));
    ASSERT_TRUE(d.ok()) << d.error().text;
    EXPECT_EQ(hex(*d), c.want);
  }
}

// A copy goes on from where its original stands, and the two are
// independent from then on; copy_into does the same into a digest of any
// hash, a finished digest's state being reused by the next.
TEST(CryptoHash, CopiesGoOnFromTheSamePoint) {
  const std::string head = "the key both signatures hash first, ";
  const std::string tail_a = "then one user ID";
  const std::string tail_b = "then the other user ID, a little longer than the first";
  for (uint8_t id : kAllHashes) {
    for (uint8_t other : {kSha1, kSha3_256}) {
      SCOPED_TRACE(std::to_string(id) + " into " + std::to_string(other));
      Result<Hasher> original = Hasher::create(id);
      ASSERT_TRUE(original.ok());
      original->update(as_bytes(head));
      Result<Hasher> copy = original->copy();
      ASSERT_TRUE(copy.ok());
      Result<Hasher> into = Hasher::create(other);
      ASSERT_TRUE(into.ok());
      into->update(as_bytes("state that copy_into replaces"));
      ASSERT_TRUE(original->copy_into(*into).ok());

      original->update(as_bytes(tail_a));
      copy->update(as_bytes(tail_b));
      into->update(as_bytes(tail_a));
      into->update(as_bytes(tail_b));
      Result<Bytes> a = original->finish(), b = copy->finish(), c = into->finish();
      ASSERT_TRUE(a.ok() && b.ok() && c.ok());
      EXPECT_EQ(*a, *digest(id, as_bytes(head + tail_a)));
      EXPECT_EQ(*b, *digest(id, as_bytes(head + tail_b)));
      EXPECT_EQ(*c, *digest(id, as_bytes(head + tail_a + tail_b)));
    }
  }
}

TEST(CryptoHash, UnsupportedIds) {
  for (int id : {0, 1, 4, 5, 6, 7, 13, 15, 100, 255}) {
    SCOPED_TRACE(id);
    uint8_t h = static_cast<uint8_t>(id);
    EXPECT_FALSE(hash_supported(h));
    EXPECT_EQ(hash_size(h), 0u);
    Result<Hasher> hasher = Hasher::create(h);
    ASSERT_FALSE(hasher.ok());
    EXPECT_EQ(hasher.error().kind, ErrorKind::kUnsupported);
    Result<Bytes> d = digest(h, as_bytes("abc"));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, ErrorKind::kUnsupported);
    EXPECT_EQ(d.error().text, "openpgp: unsupported feature: hash function " + std::to_string(id));
  }
}

TEST(CryptoHash, IncrementalMatchesOneShot) {
  Bytes message(1000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 31 + 7);
  for (uint8_t id : kAllHashes) {
    for (size_t chunk : {1u, 7u, 64u, 999u}) {
      SCOPED_TRACE(std::to_string(id) + " in chunks of " + std::to_string(chunk));
      Result<Hasher> h = Hasher::create(id);
      ASSERT_TRUE(h.ok());
      Hasher moved = std::move(*h);  // a moved Hasher carries its state
      moved.update({});
      for (size_t at = 0; at < message.size(); at += chunk) {
        moved.update(ByteSpan(message).subspan(at, std::min(chunk, message.size() - at)));
      }
      Result<Bytes> got = moved.finish();
      ASSERT_TRUE(got.ok());
      Result<Bytes> want = digest(id, message);
      ASSERT_TRUE(want.ok());
      EXPECT_EQ(*got, *want);
    }
  }
}

// sha256 is the digest that stores hold already, of inputs and tokens: the
// same on every thread.
TEST(CryptoSha256, KnownAnswersOnEveryThread) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string data;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  std::vector<std::thread> threads;
  std::vector<std::string> got(2 * std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string& data = cases[i % std::size(cases)].data;
      got[i] = hex(sha256(as_bytes(data)));
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i % std::size(cases)].digest);
}

// RFC 4231's test cases 1, 2 and 6 (a key longer than the block) and an
// empty key.
TEST(CryptoHmacSha256, KnownAnswers) {
  struct Case {
    Bytes key;
    std::string data, mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{0x4a, 0x65, 0x66, 0x65} /* "Jefe" */, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    auto mac = hmac_sha256(c.key, as_bytes(c.data));
    ASSERT_TRUE(mac.ok());
    EXPECT_EQ(hex(*mac), c.mac) << c.data;
  }
}

TEST(CryptoConstantTimeEqual, SameOctetsOnly) {
  const Bytes digest = unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    const char* what;
    Bytes a, b;
    bool equal;
  } cases[] = {
      {"the same octets", digest, digest, true},
      {"the first octet differs", digest, flipped(digest, 0), false},
      {"the last octet differs", digest, flipped(digest, 31), false},
      {"a prefix", digest, Bytes(digest.begin(), digest.end() - 1), false},
      {"empty and not", {}, digest, false},
      {"both empty", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal);
  }
}

// The process must not read OpenSSL's configuration file: run in a fresh
// process that points OPENSSL_CONF at a file which, if read, leaves no
// provider that can hash. SHA3-256 is made through the provider, so it is the
// first call that sets the library up.
TEST(CryptoInitDeathTest, ReadsNoConfigurationFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "crypto_test_null_provider.cnf";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
      "openssl_conf = init\n[init]\nproviders = prov\n[prov]\nnull = null_sect\n"
      "[null_sect]\nactivate = 1\n",
      f);
  std::fclose(f);
  EXPECT_EXIT(
      {
        setenv("OPENSSL_CONF", path.c_str(), 1);
        std::exit(digest(kSha3_256, as_bytes("abc")).ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::remove(path.c_str());
}

// openssl_untouched tells whether OpenSSL has not yet allocated memory in
// this process: its allocator can be replaced only until then, and its set-up
// (the providers, the error queue, any fetch) allocates.
bool openssl_untouched() {
  return CRYPTO_set_mem_functions(
             [](size_t n, const char*, int) { return std::malloc(n); },
             [](void* p, size_t n, const char*, int) { return std::realloc(p, n); },
             [](void* p, const char*, int) { std::free(p); }) == 1;
}

// Reading a key block of SHA-1 fingerprints, SHA-2 digests and Ed25519
// checks, as the test command's is, must not set OpenSSL up at all; the first
// call that needs the library's providers does. Each run is a fresh process.
TEST(CryptoInitDeathTest, SetsOpensslUpOnlyWhenNeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ed25519_path = [] {
    Bytes key = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    Bytes sig = unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
        "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    bool ok = true;
    for (uint8_t id : {kSha1, kSha256, kSha512}) {
      Result<Hasher> h = Hasher::create(id);
      ok = ok && h.ok();
      if (!ok) break;
      h->update(as_bytes("a key packet"));
      Result<Hasher> copy = h->copy();
      ok = ok && copy.ok() && h->copy_into(*copy).ok() && copy->finish().ok() && h->finish().ok();
    }
    Result<bool> good = verify_ed25519(key, {}, sig);
    Result<bool> bad = verify_ed25519(key, as_bytes("x"), sig);
    return ok && good.ok() && *good && bad.ok() && !*bad;
  };
  EXPECT_EXIT(std::exit(ed25519_path() && openssl_untouched() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  // The probe itself: a digest through a provider is seen.
  EXPECT_EXIT(std::exit(digest(kSha3_256, as_bytes("abc")).ok() && !openssl_untouched() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(CryptoRsa, GoodAndTamperedSignatures) {
  const Signer& key = Signer::rsa();
  const Bytes& n = key.public_parts()[0];
  const Bytes& e = key.public_parts()[1];
  for (uint8_t id : kAllHashes) {
    SCOPED_TRACE(static_cast<int>(id));
    Bytes d = digest_of(id, "signed message");
    Bytes s = key.sign(d, id)[0];
    expect_verdict(verify_rsa(id, d, n, e, s), true);
    expect_verdict(verify_rsa(id, flipped(d, d.size() - 1), n, e, s), false);
    expect_verdict(verify_rsa(id, d, n, e, flipped(s, s.size() / 2)), false);
    // Leading zeros on the key's integers change nothing.
    expect_verdict(verify_rsa(id, d, concat(Bytes{0}, n), concat(Bytes{0, 0}, e), s), true);
  }
  // The DigestInfo names the hash: a digest of the same length under another
  // hash id does not verify.
  Bytes d = digest_of(kSha256, "signed message");
  Bytes s = key.sign(d, kSha256)[0];
  expect_verdict(verify_rsa(kSha3_256, d, n, e, s), false);
}

TEST(CryptoRsa, ShortSignatureIsLeftPadded) {
  const Signer& key = Signer::rsa();
  const Bytes& n = key.public_parts()[0];
  const Bytes& e = key.public_parts()[1];
  // About one signature in 256 starts with a zero octet, which its MPI drops.
  Bytes d, s;
  for (int i = 0; i < 20000; ++i) {
    d = digest_of(kSha256, "message " + std::to_string(i));
    s = key.sign(d, kSha256)[0];
    if (s.size() == n.size() && s[0] == 0) break;
  }
  ASSERT_EQ(s[0], 0) << "no signature with a leading zero found";
  Bytes stripped(s.begin() + 1, s.end());
  while (!stripped.empty() && stripped[0] == 0) stripped.erase(stripped.begin());
  expect_verdict(verify_rsa(kSha256, d, n, e, stripped), true);
  expect_verdict(verify_rsa(kSha256, d, n, e, concat(Bytes{0, 0}, s)), true);
}

TEST(CryptoRsa, MalformedInputDoesNotVerify) {
  const Signer& key = Signer::rsa();
  const Bytes& n = key.public_parts()[0];
  const Bytes& e = key.public_parts()[1];
  Bytes d = digest_of(kSha256, "signed message");
  Bytes s = key.sign(d, kSha256)[0];
  Bytes even_n = n;
  even_n.back() &= 0xFE;
  // With e = 1 the encoded message is its own signature (RFC 8017, 9.2).
  Bytes encoded(n.size(), 0xFF);
  encoded[0] = 0x00;
  encoded[1] = 0x01;
  Bytes tail = concat(unhex("003031300d060960864801650304020105000420"), d);
  std::copy(tail.begin(), tail.end(), encoded.end() - static_cast<std::ptrdiff_t>(tail.size()));

  struct Case {
    const char* name;
    Bytes digest, n, e, s;
  };
  const Case cases[] = {
      {"empty modulus", d, {}, e, s},
      {"zero modulus", d, {0, 0}, e, s},
      {"empty exponent", d, n, {}, s},
      {"exponent one", d, n, {1}, encoded},
      {"even modulus", d, even_n, e, s},
      {"empty signature", d, n, e, {}},
      {"signature longer than the modulus", d, n, e, concat(Bytes{1}, s)},
      {"signature equal to the modulus", d, n, e, n},
      {"signature all ones", d, n, e, Bytes(n.size(), 0xFF)},
      {"digest too short", Bytes(d.begin(), d.end() - 1), n, e, s},
      {"digest empty", {}, n, e, s},
      {"modulus too large", d, Bytes(9000, 0xFF), e, s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_verdict(verify_rsa(kSha256, c.digest, c.n, c.e, c.s), false);
  }
  Result<bool> md5 = verify_rsa(1, Bytes(16), n, e, s);
  ASSERT_FALSE(md5.ok());
  EXPECT_EQ(md5.error().kind, ErrorKind::kUnsupported);
}

TEST(CryptoDsa, GoodAndTamperedSignatures) {
  const Signer& key = Signer::dsa();
  const std::vector<Bytes>& k = key.public_parts();  // p, q, g, y
  // q has 256 bits: a shorter digest is used whole, a longer one is cut.
  for (uint8_t id : {kSha1, kSha256, kSha512}) {
    SCOPED_TRACE(static_cast<int>(id));
    Bytes d = digest_of(id, "signed message");
    std::vector<Bytes> rs = key.sign(d);
    const Bytes& r = rs[0];
    const Bytes& s = rs[1];
    expect_verdict(verify_dsa(d, k[0], k[1], k[2], k[3], r, s), true);
    expect_verdict(verify_dsa(flipped(d, 0), k[0], k[1], k[2], k[3], r, s), false);
    expect_verdict(verify_dsa(d, k[0], k[1], k[2], k[3], flipped(r, r.size() - 1), s), false);
    expect_verdict(verify_dsa(d, k[0], k[1], k[2], k[3], r, flipped(s, 0)), false);
    expect_verdict(verify_dsa(d, k[0], k[1], k[2], k[3], concat(Bytes{0}, r), s), true);
    if (d.size() > 32) {
      Bytes cut(d.begin(), d.begin() + 32);
      expect_verdict(verify_dsa(cut, k[0], k[1], k[2], k[3], r, s), true);
      expect_verdict(verify_dsa(d, k[0], k[1], k[2], k[3], r, s), true);
      expect_verdict(verify_dsa(flipped(d, 40), k[0], k[1], k[2], k[3], r, s), true);
    }
  }
}

TEST(CryptoDsa, MalformedInputDoesNotVerify) {
  const Signer& key = Signer::dsa();
  const std::vector<Bytes>& k = key.public_parts();
  Bytes d = digest_of(kSha256, "signed message");
  std::vector<Bytes> rs = key.sign(d);
  Bytes q_plus_r = k[1];  // r + q: congruent to r, but out of range
  {
    unsigned carry = 0;
    Bytes r = rs[0];
    r.insert(r.begin(), q_plus_r.size() - r.size(), 0);
    for (size_t i = q_plus_r.size(); i-- > 0;) {
      unsigned sum = unsigned{q_plus_r[i]} + r[i] + carry;
      q_plus_r[i] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
    if (carry) q_plus_r.insert(q_plus_r.begin(), 1);
  }
  struct Case {
    const char* name;
    Bytes p, q, g, y, r, s;
  };
  const Case cases[] = {
      {"empty p", {}, k[1], k[2], k[3], rs[0], rs[1]},
      {"empty q", k[0], {}, k[2], k[3], rs[0], rs[1]},
      {"empty g", k[0], k[1], {}, k[3], rs[0], rs[1]},
      {"empty y", k[0], k[1], k[2], {}, rs[0], rs[1]},
      {"q of 255 bits", k[0], Bytes(32, 0x7F), k[2], k[3], rs[0], rs[1]},
      {"zero r", k[0], k[1], k[2], k[3], {0}, rs[1]},
      {"empty s", k[0], k[1], k[2], k[3], rs[0], {}},
      {"r equal to q", k[0], k[1], k[2], k[3], k[1], rs[1]},
      {"r plus q", k[0], k[1], k[2], k[3], q_plus_r, rs[1]},
      {"s longer than q", k[0], k[1], k[2], k[3], rs[0], Bytes(33, 0x01)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_verdict(verify_dsa(d, c.p, c.q, c.g, c.y, c.r, c.s), false);
  }
  expect_verdict(verify_dsa({}, k[0], k[1], k[2], k[3], rs[0], rs[1]), false);
}

TEST(CryptoEcdsa, EachCurve) {
  struct Case {
    const char* name;
    Curve curve;
    Curve other;  // a curve whose points have the same size
    uint8_t hash;
  };
  const Case cases[] = {
      {"P-256", Curve::kP256, Curve::kBrainpoolP256, kSha256},
      {"P-256, digest cut to the order", Curve::kP256, Curve::kBrainpoolP256, kSha512},
      {"P-384", Curve::kP384, Curve::kBrainpoolP384, kSha384},
      {"P-521", Curve::kP521, Curve::kP521, kSha512},
      {"brainpoolP256r1", Curve::kBrainpoolP256, Curve::kP256, kSha256},
      {"brainpoolP384r1", Curve::kBrainpoolP384, Curve::kP384, kSha384},
      {"brainpoolP512r1", Curve::kBrainpoolP512, Curve::kBrainpoolP512, kSha512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Signer& key = Signer::ecdsa(c.curve);
    const Bytes& point = key.public_parts()[0];
    Bytes d = digest_of(c.hash, "signed message");
    std::vector<Bytes> rs = key.sign(d);
    const Bytes& r = rs[0];
    const Bytes& s = rs[1];
    expect_verdict(verify_ecdsa(c.curve, d, point, r, s), true);
    expect_verdict(verify_ecdsa(c.curve, d, point, concat(Bytes{0, 0}, r), s), true);
    expect_verdict(verify_ecdsa(c.curve, flipped(d, 1), point, r, s), false);
    expect_verdict(verify_ecdsa(c.curve, d, point, flipped(r, 0), s), false);
    expect_verdict(verify_ecdsa(c.curve, d, point, r, flipped(s, s.size() - 1)), false);
    expect_verdict(verify_ecdsa(c.curve, d, point, {}, s), false);
    expect_verdict(verify_ecdsa(c.curve, d, point, r, Bytes(point.size(), 0xFF)), false);

    // Points that are not a key on this curve.
    size_t field = (point.size() - 1) / 2;
    Bytes compressed(point.begin(), point.begin() + 1 + static_cast<std::ptrdiff_t>(field));
    compressed[0] = static_cast<uint8_t>(0x02 | (point.back() & 1));
    expect_verdict(verify_ecdsa(c.curve, d, flipped(point, point.size() - 1), r, s), false);
    expect_verdict(verify_ecdsa(c.curve, d, compressed, r, s), false);
    Bytes hybrid = point;  // the same point in SEC 1's hybrid form
    hybrid[0] = static_cast<uint8_t>(0x06 | (point.back() & 1));
    expect_verdict(verify_ecdsa(c.curve, d, hybrid, r, s), false);
    expect_verdict(verify_ecdsa(c.curve, d, Bytes{0x00}, r, s), false);
    expect_verdict(verify_ecdsa(c.curve, d, Bytes(point.begin(), point.end() - 1), r, s), false);
    expect_verdict(verify_ecdsa(c.curve, d, {}, r, s), false);
    if (c.other != c.curve) expect_verdict(verify_ecdsa(c.other, d, point, r, s), false);
  }
}

TEST(CryptoEddsa, Ed25519AndEd448) {
  struct Case {
    const char* name;
    const Signer& key;
    Result<bool> (*verify)(ByteSpan, ByteSpan, ByteSpan);
  };
  const Case cases[] = {
      {"Ed25519", Signer::ed25519(), verify_ed25519},
      {"Ed448", Signer::ed448(), verify_ed448},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& pub = c.key.public_parts()[0];
    for (std::string_view message : {std::string_view("signed message"), std::string_view()}) {
      Bytes sig = c.key.sign(as_bytes(message))[0];
      expect_verdict(c.verify(pub, as_bytes(message), sig), true);
    }
    ByteSpan text = as_bytes("signed message");
    Bytes m(text.begin(), text.end());
    Bytes sig = c.key.sign(m)[0];
    expect_verdict(c.verify(pub, flipped(m, 3), sig), false);
    expect_verdict(c.verify(pub, m, flipped(sig, 0)), false);
    expect_verdict(c.verify(pub, m, flipped(sig, sig.size() - 1)), false);
    expect_verdict(c.verify(flipped(pub, 5), m, sig), false);
    // Wrong lengths of key or signature.
    expect_verdict(c.verify(Bytes(pub.begin(), pub.end() - 1), m, sig), false);
    expect_verdict(c.verify(concat(pub, Bytes{0}), m, sig), false);
    expect_verdict(c.verify({}, m, sig), false);
    expect_verdict(c.verify(pub, m, Bytes(sig.begin(), sig.end() - 1)), false);
    expect_verdict(c.verify(pub, m, concat(sig, Bytes{0})), false);
    expect_verdict(c.verify(pub, m, {}), false);
  }
}

// openssl_ed25519 is OpenSSL 3.0's verdict on an Ed25519 check, made as the
// reader made it before libsodium took Ed25519 over.
bool openssl_ed25519(ByteSpan pub, ByteSpan message, ByteSpan sig) {
  static const uint8_t kNothing = 0;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool good =
      key != nullptr && ctx != nullptr &&
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(), message.empty() ? &kNothing : message.data(),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return good;
}

// with_s_plus_order adds the group order L to the S of `sig`: the same
// scalar modulo L, encoded out of range (RFC 8032, section 5.1.7, step 1).
Bytes with_s_plus_order(Bytes sig) {
  static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {  // little-endian
    const unsigned sum = unsigned{sig[32 + i]} + kL[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

// Each case's verdict from libsodium, which checks Ed25519 now, beside
// OpenSSL's, which did before: the rows where the two differ are the inputs
// whose verdict changed. They differ only where the key or R is a point of
// small order, for which OpenSSL takes signatures that need no secret key.
TEST(CryptoEd25519, EdgeCasesAgainstOpenssl) {
  // RFC 8032, section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
  const Bytes pub1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig1 = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  const Bytes pub2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const Bytes sig2 = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
      "f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  const Bytes pub3 = unhex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025");
  const Bytes sig3 = unhex(
      "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
      "4dc6594a7c15e9716ed28dc027beceea1ec40a");
  const Bytes pub_abc = unhex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  const Bytes sha512_abc = digest_of(kSha512, "abc");
  const Bytes sig_abc = unhex(
      "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c664"
      "31e0303dca179c138ac17ad9bef1177331a704");

  // Points by their encodings: the identity (order 1), with y = 0 (order 4),
  // and y = 2, which is on no point of the curve.
  Bytes identity(32, 0);
  identity[0] = 0x01;
  Bytes identity_y_plus_p(32, 0xff);  // y = p + 1, not reduced
  identity_y_plus_p[0] = 0xee;
  identity_y_plus_p[31] = 0x7f;
  Bytes identity_negative = identity;  // x = 0 with its sign bit set
  identity_negative[31] |= 0x80;
  const Bytes zero(32, 0);
  Bytes off_curve(32, 0);
  off_curve[0] = 0x02;

  // With a small-order key, S = 0 and R = -[h]A, the verification equation
  // holds: for the identity always, for y = 0 for one hash in four.
  const Bytes identity_sig = concat(identity, Bytes(32, 0));
  const Bytes zero_sig(64, 0);
  Bytes s_top_bits = sig1;
  s_top_bits[63] |= 0xe0;
  const Bytes r_off_curve = concat(off_curve, Bytes(sig1.begin() + 32, sig1.end()));
  // Made with TEST 1's secret key and the nonce 0: R is the identity and
  // S = h * a mod L, so the equation holds.
  const Bytes r_identity = unhex(
      "0100000000000000000000000000000000000000000000000000000000000000756cf9b1d6f0d7a979b9d2af3d"
      "c2bc1294ec7cb6daa20eaff534c024fc57920f");

  struct Case {
    const char* name;
    Bytes pub, message, sig;
    bool openssl, sodium;
  };
  const Case cases[] = {
      {"RFC 8032 TEST 1", pub1, {}, sig1, true, true},
      {"RFC 8032 TEST 2", pub2, unhex("72"), sig2, true, true},
      {"RFC 8032 TEST 3", pub3, unhex("af82"), sig3, true, true},
      {"RFC 8032 TEST SHA(abc)", pub_abc, sha512_abc, sig_abc, true, true},
      {"TEST 1 with S + L", pub1, {}, with_s_plus_order(sig1), false, false},
      {"TEST 1 with the top bits of S set", pub1, {}, s_top_bits, false, false},
      {"TEST 1 with R off the curve", pub1, {}, r_off_curve, false, false},
      {"TEST 1's signature by a key off the curve", off_curve, {}, sig1, false, false},
      {"TEST 1's key, R the identity", pub1, {}, r_identity, true, false},
      {"the identity as key, R the identity, S zero", identity, octets_of("any message"),
       identity_sig, true, false},
      {"the same, the key's y not reduced", identity_y_plus_p, octets_of("any message"),
       identity_sig, true, false},
      {"the same, the key's x = 0 negative", identity_negative, octets_of("any message"),
       identity_sig, true, false},
      {"all zeros as key and signature, a hash that fits", zero, octets_of("message 0"), zero_sig,
       true, false},
      {"all zeros as key and signature, a hash that does not", zero, octets_of("message 1"),
       zero_sig, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openssl_ed25519(c.pub, c.message, c.sig), c.openssl);
    expect_verdict(verify_ed25519(c.pub, c.message, c.sig), c.sodium);
  }
}

// A thread keeps the keys of its last checks for the checks that follow, and
// each check must still answer for its own key: every step that must fail
// comes right after a good check by a key that a cache comparing less than
// all the key octets would take for the step's key. Ed448 and RSA keys are
// kept; Ed25519 has nothing to keep.
TEST(CryptoKeyReuse, EachCheckAnswersForItsOwnKey) {
  const Signer& ed_a = Signer::ed448();
  const Signer ed_b = Signer::generate_ed448();
  const Bytes& a = ed_a.public_parts()[0];
  const Bytes& b = ed_b.public_parts()[0];
  const Bytes m = digest_of(kSha512, "signed message");
  const Bytes sig_a = ed_a.sign(m)[0];
  const Bytes sig_b = ed_b.sign(m)[0];

  const Signer& rsa = Signer::rsa();
  const Signer rsa_other = Signer::generate_rsa(1024);
  const Bytes& n = rsa.public_parts()[0];
  const Bytes& e = rsa.public_parts()[1];
  const Bytes& n2 = rsa_other.public_parts()[0];
  const Bytes& e2 = rsa_other.public_parts()[1];
  Bytes e_plus_2 = e;  // 65537 + 2, still odd
  e_plus_2.back() = static_cast<uint8_t>(e_plus_2.back() + 2);
  const Bytes s = rsa.sign(m, kSha512)[0];
  const Bytes s2 = rsa_other.sign(m, kSha512)[0];

  auto ed448 = [&](Bytes pub, Bytes sig) -> std::function<Result<bool>()> {
    return [&m, pub, sig] { return verify_ed448(pub, m, sig); };
  };
  auto rsa_check = [&](Bytes key_n, Bytes key_e, Bytes sig) -> std::function<Result<bool>()> {
    return [&m, key_n, key_e, sig] { return verify_rsa(kSha512, m, key_n, key_e, sig); };
  };
  struct Step {
    const char* name;
    std::function<Result<bool>()> check;
    bool want;
  };
  const Step steps[] = {
      {"Ed448 a", ed448(a, sig_a), true},
      {"a with its last octet changed", ed448(flipped(a, a.size() - 1), sig_a), false},
      {"a again", ed448(a, sig_a), true},
      {"a's signature by b", ed448(b, sig_a), false},
      {"b", ed448(b, sig_b), true},
      {"b's signature by a", ed448(a, sig_b), false},
      {"RSA (n, e)", rsa_check(n, e, s), true},
      {"the same n with another e", rsa_check(n, e_plus_2, s), false},
      {"(n, e) with leading zeros", rsa_check(concat(Bytes{0}, n), concat(Bytes{0}, e), s), true},
      {"Ed448 a after RSA", ed448(a, sig_a), true},
      {"another RSA key", rsa_check(n2, e2, s2), true},
      {"its signature by (n, e)", rsa_check(n, e, s2), false},
      {"(n, e) again", rsa_check(n, e, s), true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    expect_verdict(step.check(), step.want);
  }
}

}  // namespace
}  // namespace openpgp::crypto
