// crypto_limit: how many signature checks per second one thread can make
// through the calls the key-ring reader makes (crypto.h), with nothing else
// around them. It is the ceiling for reading keys: a reader of keys that take
// V checks each cannot beat (checks per second) / V keys per second.
//
// For RSA a thread keeps its last two imported keys for the checks that
// follow (see openssl_verify.cc), so the benchmarks choose their keys to hit or miss
// that on purpose; Ed25519 goes to libsodium, which builds its key point anew
// for every check, so there is nothing to hit:
//   BM_<Alg>Check        every check by another key than the last two, so
//                        every check imports its key, as a lone check does
//   BM_<Alg>CheckCached  every check by the same key, imported once
//   BM_<Alg>Key          the checks of one key as the reader makes them, each
//                        key a new one. Ed25519: the built-in key's shape, four
//                        checks by the primary key with the signing subkey's
//                        back-signature before the last. RSA: one user ID and
//                        one encryption subkey, two checks by the primary key.
// Beside them, the Ed25519 checks as OpenSSL makes them, the way the reader
// made them before libsodium took over:
//   BM_Ed25519OpensslCheck      a key imported from its octets for every check
//   BM_Ed25519OpensslCheckKept  one key, imported once, for all its checks
//   BM_Ed25519OpensslKey        the built-in key's shape, with the last two
//                               keys kept: two imports and five checks a key
//
// Throughputs are in checks ("items"). The digests are of SHA-512, as GnuPG
// makes self-signatures on these keys. bench/dumps.sh reads the BM_<Alg>Key
// figures as the limit of its dumps.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/openpgp/crypto.h"
#include "tests/support/signer.h"

namespace {

using openpgp::Bytes;
using test_support::Signer;

constexpr uint8_t kSha512 = 10;
// More keys than a thread keeps: cycling through them, each is imported anew.
constexpr int kDistinctKeys = 3;
// An Ed25519 check takes branches that depend on its key and signature: over
// a few inputs repeated, the branch predictor learns them, and a check of the
// built-in key's shape ran 5% faster with 3 keys cycled than with 64, 256 or
// 1000 (libsodium; OpenSSL 3%), where the time levels off. A dump's keys do
// not repeat so soon, so the Ed25519 benchmarks cycle through this many keys
// or signatures.
constexpr int kDistinctEd25519 = 256;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "crypto_limit: %s\n", what);
  std::abort();
}

// Signed is one key with signatures it made over distinct SHA-512 digests.
struct Signed {
  Signer key;
  std::vector<Bytes> digests;
  std::vector<Bytes> values;  // the signatures (RSA: s; Ed25519: R || S)
};

Signed sign_with(Signer key, int count) {
  Signed out{std::move(key), {}, {}};
  for (int i = 0; i < count; ++i) {
    auto d =
        openpgp::crypto::digest(kSha512, openpgp::as_bytes("signed data " + std::to_string(i)));
    require(d.ok(), "SHA-512 failed");
    out.values.push_back(out.key.sign(*d, kSha512)[0]);
    out.digests.push_back(std::move(d).value());
  }
  return out;
}

// Each check must succeed; a failure aborts the run.
void check(const Signed& s, size_t i) {
  const std::vector<Bytes>& parts = s.key.public_parts();
  openpgp::Result<bool> r =
      s.key.kind() == test_support::SignerKind::kRsa
          ? openpgp::crypto::verify_rsa(kSha512, s.digests[i], parts[0], parts[1], s.values[i])
          : openpgp::crypto::verify_ed25519(parts[0], s.digests[i], s.values[i]);
  require(r.ok() && *r, "a check failed");
}

std::vector<Signed> ed25519_keys(int count, int signatures) {
  std::vector<Signed> keys;
  for (int i = 0; i < count; ++i) keys.push_back(sign_with(Signer::generate_ed25519(), signatures));
  return keys;
}

// rsa_keys returns kDistinctKeys keys of `bits` bits, each with two
// signatures, made once per size (RSA key generation is slow).
const std::vector<Signed>& rsa_keys(int bits) {
  static std::vector<Signed> keys_2048, keys_3072;
  std::vector<Signed>& keys = bits == 2048 ? keys_2048 : keys_3072;
  require(bits == 2048 || bits == 3072, "RSA size");
  if (keys.empty()) {
    for (int i = 0; i < kDistinctKeys; ++i) {
      keys.push_back(sign_with(Signer::generate_rsa(bits), 2));
    }
  }
  return keys;
}

void BM_Ed25519Check(benchmark::State& state) {
  const std::vector<Signed> keys = ed25519_keys(kDistinctEd25519, 1);
  size_t next = 0;
  for (auto _ : state) {
    check(keys[next], 0);
    next = (next + 1) % keys.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Check);

void BM_Ed25519Key(benchmark::State& state) {
  // A primary key and a signing subkey per key read.
  const std::vector<Signed> primaries = ed25519_keys(kDistinctEd25519, 4);
  const std::vector<Signed> subkeys = ed25519_keys(kDistinctEd25519, 1);
  size_t next = 0;
  for (auto _ : state) {
    const Signed& primary = primaries[next];
    check(primary, 0);        // the user ID's certification
    check(primary, 1);        // the encryption subkey's binding
    check(primary, 2);        // the signing subkey's binding
    check(subkeys[next], 0);  // its back-signature
    check(primary, 3);        // the authentication subkey's binding
    next = (next + 1) % primaries.size();
  }
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_Ed25519Key);

// OpensslEd25519 is an Ed25519 key built by OpenSSL from its raw octets,
// checked through a digest-verify context made for each check.
class OpensslEd25519 {
 public:
  explicit OpensslEd25519(const Signed& s)
      : key_(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, s.key.public_parts()[0].data(),
                                         s.key.public_parts()[0].size())) {
    require(key_ != nullptr, "OpenSSL does not import an Ed25519 key");
  }
  OpensslEd25519(const OpensslEd25519&) = delete;
  OpensslEd25519& operator=(const OpensslEd25519&) = delete;
  ~OpensslEd25519() { EVP_PKEY_free(key_); }

  // check aborts unless signature i of `s` verifies.
  void check(const Signed& s, size_t i) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool good = ctx != nullptr &&
                      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                      EVP_DigestVerify(ctx, s.values[i].data(), s.values[i].size(),
                                       s.digests[i].data(), s.digests[i].size()) == 1;
    EVP_MD_CTX_free(ctx);
    require(good, "an OpenSSL check failed");
  }

 private:
  EVP_PKEY* key_;
};

void BM_Ed25519OpensslCheck(benchmark::State& state) {
  const std::vector<Signed> keys = ed25519_keys(kDistinctEd25519, 1);
  size_t next = 0;
  for (auto _ : state) {
    OpensslEd25519(keys[next]).check(keys[next], 0);
    next = (next + 1) % keys.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519OpensslCheck);

void BM_Ed25519OpensslCheckKept(benchmark::State& state) {
  const std::vector<Signed> keys = ed25519_keys(1, kDistinctEd25519);
  const OpensslEd25519 key(keys[0]);
  size_t next = 0;
  for (auto _ : state) {
    key.check(keys[0], next);
    next = (next + 1) % keys[0].digests.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519OpensslCheckKept);

void BM_Ed25519OpensslKey(benchmark::State& state) {
  const std::vector<Signed> primaries = ed25519_keys(kDistinctEd25519, 4);
  const std::vector<Signed> subkeys = ed25519_keys(kDistinctEd25519, 1);
  size_t next = 0;
  for (auto _ : state) {
    const Signed& primary = primaries[next];
    const OpensslEd25519 primary_key(primary);
    primary_key.check(primary, 0);
    primary_key.check(primary, 1);
    primary_key.check(primary, 2);
    OpensslEd25519(subkeys[next]).check(subkeys[next], 0);
    primary_key.check(primary, 3);
    next = (next + 1) % primaries.size();
  }
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_Ed25519OpensslKey);

void BM_RsaCheck(benchmark::State& state) {
  const std::vector<Signed>& keys = rsa_keys(static_cast<int>(state.range(0)));
  size_t next = 0;
  for (auto _ : state) {
    check(keys[next], 0);
    next = (next + 1) % keys.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RsaCheck)->Arg(2048)->Arg(3072);

void BM_RsaCheckCached(benchmark::State& state) {
  const Signed& key = rsa_keys(static_cast<int>(state.range(0)))[0];
  for (auto _ : state) check(key, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RsaCheckCached)->Arg(2048)->Arg(3072);

void BM_RsaKey(benchmark::State& state) {
  const std::vector<Signed>& keys = rsa_keys(static_cast<int>(state.range(0)));
  size_t next = 0;
  for (auto _ : state) {
    check(keys[next], 0);  // the user ID's certification
    check(keys[next], 1);  // the encryption subkey's binding
    next = (next + 1) % keys.size();
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RsaKey)->Arg(2048)->Arg(3072);

}  // namespace

BENCHMARK_MAIN();
