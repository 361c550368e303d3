/*
 * Generates RSA, DSA, ECDSA and EdDSA keys through OpenSSL and signs with them. Each generator
 * wraps its new key in a Signer, whose constructor at once extracts the public components as octet
 * strings, so later reads of them need no library call. Signing picks a path by key kind: RSA, DSA
 * and ECDSA take the input as a finished digest, while EdDSA takes it as the message. The
 * shared-key accessors sit on top of the generators and keep their results until the process ends.
 * A failed step goes through one check that prints the error queue and aborts, so callers get no
 * error value to test.
 */
#include "tests/support/signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/openpgp/openssl.h"

namespace test_support {
namespace {

using openpgp::Bytes;
using openpgp::ByteSpan;
using openpgp::crypto::BignumPtr;
using openpgp::crypto::Curve;
using openpgp::crypto::Deleter;
using openpgp::crypto::MdCtxPtr;
using openpgp::crypto::PkeyCtxPtr;
using openpgp::crypto::PkeyPtr;
using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;

// check aborts with the library's error when a step fails.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test signer: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// init sets the library up as the code under test does: no configuration
// file is read.
void init() {
  // The static makes the library call happen once, even with several threads arriving together;
  // the check below still runs on every call.
  static const bool ok = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  check(ok, "OPENSSL_init_crypto");
}

// The names are the group names that EC key generation accepts. A value outside the enum falls out
// of the switch and aborts; the return after it only satisfies the compiler.
const char* curve_name(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
    case Curve::kBrainpoolP256:
      return "brainpoolP256r1";
    case Curve::kBrainpoolP384:
      return "brainpoolP384r1";
    case Curve::kBrainpoolP512:
      return "brainpoolP512r1";
  }
  check(false, "curve_name");
  return nullptr;
}

// Maps an OpenPGP hash id to the name EVP_MD_fetch looks up. An id without a case, such as 4 or
// 13, aborts the process.
const char* hash_name(uint8_t id) {
  switch (id) {
    case 1:
      return "MD5";
    case 2:
      return "SHA1";
    case 3:
      return "RIPEMD160";
    case 8:
      return "SHA256";
    case 9:
      return "SHA384";
    case 10:
      return "SHA512";
    case 11:
      return "SHA224";
    case 12:
      return "SHA3-256";
    case 14:
      return "SHA3-512";
  }
  check(false, "hash_name (unknown hash id)");
  return nullptr;
}

// Gives the shortest big-endian form: 65537 becomes the three octets 01 00 01, and zero becomes an
// empty string.
Bytes magnitude(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

Bytes bn_param(const EVP_PKEY* pkey, const char* name) {
  // Starting from null makes the library allocate the number, which BignumPtr then owns and frees.
  BIGNUM* raw = nullptr;
  check(EVP_PKEY_get_bn_param(pkey, name, &raw) == 1, name);
  BignumPtr bn(raw);
  return magnitude(bn.get());
}

// sign_digest runs EVP_PKEY_sign; `md` is set for RSA only.
Bytes sign_digest(EVP_PKEY* pkey, const EVP_MD* md, ByteSpan digest) {
  // The digest is signed as it stands; nothing is hashed here.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  check(ctx && EVP_PKEY_sign_init(ctx.get()) == 1, "EVP_PKEY_sign_init");
  if (md != nullptr) {
    // Naming the hash makes PKCS #1 v1.5 padding wrap the digest together with that hash's
    // identifier, so the digest's length must match the hash.
    check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1,
          "RSA signing set-up");
  }
  // The first call, with no buffer, yields only an upper bound. A DER signature varies in length
  // with r and s, so the second call's length decides the final size.
  size_t len = 0;
  check(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) == 1,
        "EVP_PKEY_sign (size)");
  Bytes sig(len);
  check(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) == 1,
        "EVP_PKEY_sign");
  sig.resize(len);
  return sig;
}

// split_der turns a DER DSA-Sig or ECDSA-Sig-Value into r and s.
std::vector<Bytes> split_der(const Bytes& der) {
  // d2i_ECDSA_SIG advances the pointer it is given, hence a separate variable.
  const unsigned char* p = der.data();
  ECDSA_SIG* raw = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  check(raw != nullptr, "d2i_ECDSA_SIG");
  std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>> sig(raw);
  // The get0 calls lend pointers into `sig`, so both values are copied out before it is freed.
  // Going through numbers also drops DER's sign octet: an r encoded as 00 80 ... comes out
  // starting with 80.
  return {magnitude(ECDSA_SIG_get0_r(sig.get())), magnitude(ECDSA_SIG_get0_s(sig.get()))};
}

// keygen makes a key of a type that takes no parameters (the EdDSA ones).
PkeyPtr keygen(const char* type) {
  init();
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  check(raw != nullptr, type);
  return PkeyPtr(raw);
}

}  // namespace

// The header only declares this type. Copies of a Signer share one Key through the shared_ptr, and
// the last copy frees it.
struct Signer::Key {
  PkeyPtr pkey;
};

// `kind` must match the key's real type, because it selects which parameters are read; a parameter
// the key lacks aborts.
Signer::Signer(SignerKind kind, std::shared_ptr<Key> key) : kind_(kind), key_(std::move(key)) {
  const EVP_PKEY* pkey = key_->pkey.get();
  switch (kind_) {
    case SignerKind::kRsa:
      public_parts_ = {bn_param(pkey, OSSL_PKEY_PARAM_RSA_N),
                       bn_param(pkey, OSSL_PKEY_PARAM_RSA_E)};
      break;
    case SignerKind::kDsa:
      public_parts_ = {bn_param(pkey, OSSL_PKEY_PARAM_FFC_P), bn_param(pkey, OSSL_PKEY_PARAM_FFC_Q),
                       bn_param(pkey, OSSL_PKEY_PARAM_FFC_G),
                       bn_param(pkey, OSSL_PKEY_PARAM_PUB_KEY)};
      break;
    case SignerKind::kEcdsa: {
      size_t len = 0;
      check(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) == 1,
            "EC point size");
      Bytes point(len);
      // Only the uncompressed form is accepted, a 04 octet followed by x and y; on P-256 that is 1
      // + 32 + 32 = 65 octets.
      check(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size(), &len) == 1 &&
                len > 0 && point[0] == 0x04,
            "EC point (uncompressed)");
      point.resize(len);
      public_parts_ = {std::move(point)};
      break;
    }
    case SignerKind::kEd25519:
    case SignerKind::kEd448: {
      size_t len = 0;
      check(EVP_PKEY_get_raw_public_key(pkey, nullptr, &len) == 1, "raw public key size");
      Bytes pub(len);
      check(EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) == 1, "raw public key");
      pub.resize(len);
      public_parts_ = {std::move(pub)};
      break;
    }
  }
}

Signer Signer::generate_rsa(int bits) {
  // Checked before the cast below, which would turn a negative size into a huge one.
  check(bits > 0, "RSA key size");
  init();
  // The size is a size_t vararg of EVP_PKEY_Q_keygen.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  check(raw != nullptr, "RSA key generation");
  return Signer(SignerKind::kRsa, std::make_shared<Key>(Key{PkeyPtr(raw)}));
}

Signer Signer::generate_dsa() {
  init();
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  check(pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) == 1 &&
            EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 256) == 1,
        "DSA parameter set-up");
  EVP_PKEY* raw_params = nullptr;
  check(EVP_PKEY_paramgen(pctx.get(), &raw_params) == 1, "DSA parameter generation");
  PkeyPtr params(raw_params);
  // The second context is built from the parameters, so the key is generated within the p, q and g
  // just made.
  PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
  EVP_PKEY* raw = nullptr;
  check(kctx && EVP_PKEY_keygen_init(kctx.get()) == 1 && EVP_PKEY_keygen(kctx.get(), &raw) == 1,
        "DSA key generation");
  return Signer(SignerKind::kDsa, std::make_shared<Key>(Key{PkeyPtr(raw)}));
}

Signer Signer::generate_ecdsa(Curve curve) {
  init();
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_name(curve));
  check(raw != nullptr, "EC key generation");
  Signer s(SignerKind::kEcdsa, std::make_shared<Key>(Key{PkeyPtr(raw)}));
  // The constructor takes no curve and leaves the default P-256, so it has to be set here.
  s.curve_ = curve;
  return s;
}

Signer Signer::generate_ed25519() {
  return Signer(SignerKind::kEd25519, std::make_shared<Key>(Key{keygen("ED25519")}));
}

Signer Signer::generate_ed448() {
  return Signer(SignerKind::kEd448, std::make_shared<Key>(Key{keygen("ED448")}));
}

namespace {

// cached keeps one generated Signer per key, for the life of the process.
template <typename K, typename Make>
const Signer& cached(const K& k, Make make) {
  // Each caller passes its own lambda type, so each gets its own mutex and map. The lock is held
  // during generation: a second thread asking for the same key waits instead of making another,
  // and `make` must not re-enter the same cache.
  static std::mutex mu;
  static std::map<K, std::unique_ptr<Signer>> keys;
  std::lock_guard<std::mutex> lock(mu);
  auto it = keys.find(k);
  if (it == keys.end()) it = keys.emplace(k, std::make_unique<Signer>(make())).first;
  // The reference outlives the lock because entries are never erased or replaced.
  return *it->second;
}

}  // namespace

const Signer& Signer::rsa(int bits) {
  return cached(bits, [bits] { return generate_rsa(bits); });
}
const Signer& Signer::dsa() {
  // Initialisation of a function-local static runs once, and concurrent first callers wait for it.
  static const Signer key = generate_dsa();
  return key;
}
const Signer& Signer::ecdsa(Curve curve) {
  return cached(curve, [curve] { return generate_ecdsa(curve); });
}
const Signer& Signer::ed25519() {
  static const Signer key = generate_ed25519();
  return key;
}
const Signer& Signer::ed448() {
  static const Signer key = generate_ed448();
  return key;
}

std::vector<Bytes> Signer::sign(ByteSpan input, uint8_t hash) const {
  init();
  EVP_PKEY* pkey = key_->pkey.get();
  switch (kind_) {
    case SignerKind::kRsa: {
      // The hash id matters only on this path; the other kinds never look it up.
      MdPtr md(EVP_MD_fetch(nullptr, hash_name(hash), nullptr));
      check(md != nullptr, "EVP_MD_fetch");
      return {sign_digest(pkey, md.get(), input)};
    }
    case SignerKind::kDsa:
    case SignerKind::kEcdsa:
      return split_der(sign_digest(pkey, nullptr, input));
    case SignerKind::kEd25519:
    case SignerKind::kEd448: {
      MdCtxPtr ctx(EVP_MD_CTX_new());
      // The digest argument is null because EdDSA does its own hashing, and the whole message goes
      // through one EVP_DigestSign call rather than in pieces.
      check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) == 1,
            "EVP_DigestSignInit");
      static const uint8_t kNothing = 0;
      // An empty span may have a null data pointer; this substitutes a valid address, and with a
      // length of 0 the octet is not part of the message.
      const uint8_t* data = input.empty() ? &kNothing : input.data();
      size_t len = 0;
      check(EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) == 1,
            "EVP_DigestSign (size)");
      Bytes sig(len);
      check(EVP_DigestSign(ctx.get(), sig.data(), &len, data, input.size()) == 1, "EVP_DigestSign");
      sig.resize(len);
      return {std::move(sig)};
    }
  }
  check(false, "sign (unknown kind)");
  return {};
}

}  // namespace test_support
