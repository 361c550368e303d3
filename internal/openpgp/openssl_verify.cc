// The signature checks of crypto.h that OpenSSL makes: RSA, DSA, ECDSA and
// Ed448. Ed25519 is libsodium's (ed25519.cc), the digests are digest.cc's.
//
// Every key is built from its raw public components. Each thread keeps the
// last two keys it built, and a check by exactly the same key octets uses the
// built key again (see RecentKeys). Input that the library rejects (a point
// off the curve, r or s out of range, a modulus it cannot use) is a signature
// that does not verify; only failures that have nothing to do with the input
// (allocation, a missing algorithm) are reported as errors.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/openpgp/crypto.h"
#include "internal/openpgp/openssl.h"

namespace openpgp::crypto {
namespace {

// No integer of an OpenPGP key or signature is longer: an MPI holds at most
// 65535 bits. The bound keeps every length well inside an int.
constexpr size_t kMaxIntegerOctets = 8192;

// The DER prefix of the DigestInfo that an RSA signature of each hash holds
// before the hash value (RFC 9580, section 5.2.2).
constexpr uint8_t kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kRipemd160Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24,
                                      0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
// The SHA-2 and SHA-3 prefixes differ only in their lengths and in the last
// arc of the hash's object identifier.
constexpr std::array<uint8_t, 19> sha_digest_info(uint8_t length, uint8_t arc, uint8_t size) {
  return {0x30, length, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
          0x65, 0x03,   0x04, 0x02, arc,  0x05, 0x00, 0x04, size};
}
constexpr auto kSha256Info = sha_digest_info(0x31, 0x01, 0x20);
constexpr auto kSha384Info = sha_digest_info(0x41, 0x02, 0x30);
constexpr auto kSha512Info = sha_digest_info(0x51, 0x03, 0x40);
constexpr auto kSha224Info = sha_digest_info(0x2D, 0x04, 0x1C);
constexpr auto kSha3_256Info = sha_digest_info(0x31, 0x08, 0x20);
constexpr auto kSha3_512Info = sha_digest_info(0x51, 0x0A, 0x40);

// digest_info_prefix gives the DigestInfo prefix of the OpenPGP hash `id`;
// empty for a hash that has none here.
std::span<const uint8_t> digest_info_prefix(uint8_t id) {
  struct Prefix {
    uint8_t id;
    std::span<const uint8_t> octets;
  };
  static constexpr std::array<Prefix, 8> kPrefixes = {{
      {2, kSha1Info},
      {3, kRipemd160Info},
      {8, kSha256Info},
      {9, kSha384Info},
      {10, kSha512Info},
      {11, kSha224Info},
      {12, kSha3_256Info},
      {14, kSha3_512Info},
  }};
  for (const Prefix& p : kPrefixes) {
    if (p.id == id) return p.octets;
  }
  return {};
}

// The longest DigestInfo: a prefix and a 64-octet hash.
constexpr size_t kMaxDigestInfo = 19 + 64;

// usable_integer tells whether a stripped key component can be imported: not
// zero and of a sane length.
bool usable_integer(ByteSpan v) { return !v.empty() && v.size() <= kMaxIntegerOctets; }

// NativeInteger holds a big-endian magnitude in the byte order that
// OSSL_PARAM unsigned integers use (the machine's own), so that keys are
// imported from a plain parameter array with no BIGNUM or builder.
class NativeInteger {
 public:
  explicit NativeInteger(ByteSpan big_endian) : octets_(big_endian.begin(), big_endian.end()) {
    if constexpr (std::endian::native == std::endian::little) {
      std::reverse(octets_.begin(), octets_.end());
    }
  }
  OSSL_PARAM param(const char* key) {
    return OSSL_PARAM_construct_BN(key, octets_.data(), octets_.size());
  }

 private:
  Bytes octets_;
};

// KeyType names the key types that are imported from parameters, each with
// the failure reported when the library cannot import one at all.
enum class KeyType : uint8_t { kRsa, kDsa, kEc };

struct KeyTypeInfo {
  const char* name;     // the library's name of the type
  const char* failure;  // for an error of kind kInternal
};

constexpr std::array<KeyTypeInfo, 3> kKeyTypes = {{
    {"RSA", "cannot import an RSA key"},
    {"DSA", "cannot import a DSA key"},
    {"EC", "cannot import an ECDSA key"},
}};

// ImportContexts holds, for each thread, one key-import context per key
// type, made on first use: making one looks the key type up in the
// library's shared tables, under their lock, which costs more than the
// import itself and makes threads wait on each other.
class ImportContexts {
 public:
  // get returns the context of `type`, ready for EVP_PKEY_fromdata, or null
  // if the library fails.
  EVP_PKEY_CTX* get(KeyType type) {
    PkeyCtxPtr& slot = contexts_[static_cast<size_t>(type)];
    if (slot) return slot.get();
    PkeyCtxPtr ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, kKeyTypes[static_cast<size_t>(type)].name, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    slot = std::move(ctx);
    return slot.get();
  }

 private:
  std::array<PkeyCtxPtr, kKeyTypes.size()> contexts_;
};

thread_local ImportContexts import_contexts;

// import_public builds a public key of `type` from `params` into `out`. It
// answers true when it did, false when the library refused the material,
// which is the input's fault (the signature does not verify), and an error
// of kind kInternal when the library failed.
Result<bool> import_public(KeyType type, OSSL_PARAM* params, PkeyPtr* out) {
  EVP_PKEY_CTX* ctx = import_contexts.get(type);
  if (ctx == nullptr) return Error::internal(kKeyTypes[static_cast<size_t>(type)].failure);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) return false;
  out->reset(pkey);
  return true;
}

// verify_digest runs EVP_PKEY_verify of `sig` over `digest`.
Result<bool> verify_digest(EVP_PKEY* pkey, ByteSpan digest, ByteSpan sig) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return Error::internal("cannot create a verification context");
  // The key came from the input, so a refusal here is the input's fault.
  if (EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// der_signature encodes (r, s) as the DER SEQUENCE of two INTEGERs that DSA
// and ECDSA verification take. Empty result: the library failed.
template <typename Sig, auto New, auto Free, auto Set0, auto Encode>
Bytes der_signature(ByteSpan r, ByteSpan s) {
  BignumPtr br(BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr));
  BignumPtr bs(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  std::unique_ptr<Sig, Deleter<Free>> sig(New());
  if (!br || !bs || !sig || Set0(sig.get(), br.get(), bs.get()) != 1) return {};
  br.release();  // owned by sig from here on
  bs.release();
  unsigned char* der = nullptr;
  int len = Encode(sig.get(), &der);
  OpensslBytes owned(der);
  if (len <= 0) return {};
  return Bytes(der, der + len);
}

struct CurveInfo {
  const char* name;
  size_t field_octets;
};

CurveInfo curve_info(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return {"prime256v1", 32};
    case Curve::kP384:
      return {"secp384r1", 48};
    case Curve::kP521:
      return {"secp521r1", 66};
    case Curve::kBrainpoolP256:
      return {"brainpoolP256r1", 32};
    case Curve::kBrainpoolP384:
      return {"brainpoolP384r1", 48};
    case Curve::kBrainpoolP512:
      return {"brainpoolP512r1", 64};
  }
  return {nullptr, 0};
}

// RecentKeys holds the last two public keys a thread imported, each with the
// octets it was made from. Reading a key checks several signatures by its
// primary key in a row, broken only by the back-signature of a signing
// subkey, and an import is not free: for RSA, with the set-up of the modulus
// for the arithmetic, it costs from a third (3072 bits) to two thirds (2048
// bits) as much again as the check itself. An RSA key also keeps its
// verification context: making one looks the algorithm up in the library's
// shared tables, under their lock. A key is used again only for exactly its
// own octets, so no check is answered by another key. Every thread has its
// own, freed when the thread ends.
class RecentKeys {
 public:
  struct Entry {
    int type = 0;
    Bytes first;   // EdDSA: the key; RSA: n, stripped
    Bytes second;  // RSA: e, stripped
    PkeyPtr pkey;
    PkeyCtxPtr verify_ctx;  // RSA: set up for PKCS #1 v1.5, or null
  };

  // find returns the key of `type` made from `first` and `second`, or null.
  Entry* find(int type, ByteSpan first, ByteSpan second) {
    for (Entry& e : entries_) {
      if (e.pkey && e.type == type && std::ranges::equal(e.first, first) &&
          std::ranges::equal(e.second, second)) {
        return &e;
      }
    }
    return nullptr;
  }

  // keep holds `pkey`, made from `first` and `second`, in place of the older
  // of the two keys, and returns its entry.
  Entry& keep(int type, ByteSpan first, ByteSpan second, PkeyPtr pkey) {
    Entry& e = entries_[next_];
    next_ = 1 - next_;
    e.type = type;
    e.first.assign(first.begin(), first.end());
    e.second.assign(second.begin(), second.end());
    e.verify_ctx.reset();
    e.pkey = std::move(pkey);
    return e;
  }

 private:
  std::array<Entry, 2> entries_;
  size_t next_ = 0;  // the entry keep replaces
};

thread_local RecentKeys recent_keys;

// verify_eddsa checks a pure EdDSA signature (empty context).
Result<bool> verify_eddsa(int type, size_t key_size, size_t sig_size, ByteSpan pub,
                          ByteSpan message, ByteSpan sig) {
  if (!openssl_ready()) return Error::internal("cannot initialise the crypto library");
  if (pub.size() != key_size || sig.size() != sig_size) return false;
  ErrorQueueGuard guard;
  RecentKeys::Entry* key = recent_keys.find(type, pub, {});
  if (key == nullptr) {
    PkeyPtr imported(EVP_PKEY_new_raw_public_key(type, nullptr, pub.data(), pub.size()));
    if (!imported) return false;
    key = &recent_keys.keep(type, pub, {}, std::move(imported));
  }
  EVP_PKEY* pkey = key->pkey.get();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return Error::internal("cannot create a verification context");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) return false;
  // An empty message may come with a null pointer, which the library need
  // not accept.
  static const uint8_t kNothing = 0;
  const uint8_t* data = message.empty() ? &kNothing : message.data();
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data, message.size()) == 1;
}

}  // namespace

Result<bool> verify_rsa(uint8_t hash, ByteSpan digest, ByteSpan n, ByteSpan e, ByteSpan s) {
  if (!openssl_ready()) return Error::internal("cannot initialise the crypto library");
  const std::span<const uint8_t> prefix = digest_info_prefix(hash);
  if (prefix.empty()) return Error::unsupported("hash function " + std::to_string(hash));
  if (digest.size() != hash_size(hash)) return false;
  n = strip_leading_zeros(n);
  e = strip_leading_zeros(e);
  if (!usable_integer(n) || !usable_integer(e)) return false;
  // An exponent of 1 makes every message its own signature.
  if (e.size() == 1 && e[0] == 1) return false;
  // The MPI of a signature loses its leading zeros; the primitive wants
  // exactly as many octets as the modulus (RFC 8017, section 8.2.2).
  Bytes padded;  // only for a signature of another length
  if (s.size() != n.size()) {
    padded.resize(n.size());
    if (!left_pad(s, padded)) return false;
    s = padded;
  }

  ErrorQueueGuard guard;
  RecentKeys::Entry* key = recent_keys.find(EVP_PKEY_RSA, n, e);
  if (key == nullptr) {
    NativeInteger native_n(n), native_e(e);
    OSSL_PARAM params[] = {native_n.param(OSSL_PKEY_PARAM_RSA_N),
                           native_e.param(OSSL_PKEY_PARAM_RSA_E), OSSL_PARAM_construct_end()};
    PkeyPtr imported;
    if (Result<bool> ok = import_public(KeyType::kRsa, params, &imported); !ok || !*ok) return ok;
    key = &recent_keys.keep(EVP_PKEY_RSA, n, e, std::move(imported));
  }
  if (!key->verify_ctx) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey.get(), nullptr));
    if (!ctx) return Error::internal("cannot create a verification context");
    // The key came from the input, so a refusal here is the input's fault.
    if (EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
      return Error::internal("cannot set up an RSA verification");
    }
    key->verify_ctx = std::move(ctx);
  }
  // What the signature must hold: the DigestInfo of PKCS #1 v1.5 (RFC 8017,
  // section 9.2), which the library compares with what it recovers. Naming
  // the hash to the context instead would look it up by name in the
  // library's shared tables for every key.
  std::array<uint8_t, kMaxDigestInfo> encoded;
  std::copy(prefix.begin(), prefix.end(), encoded.begin());
  std::copy(digest.begin(), digest.end(), encoded.begin() + prefix.size());
  const size_t encoded_size = prefix.size() + digest.size();
  return EVP_PKEY_verify(key->verify_ctx.get(), s.data(), s.size(), encoded.data(), encoded_size) ==
         1;
}

Result<bool> verify_dsa(ByteSpan digest, ByteSpan p, ByteSpan q, ByteSpan g, ByteSpan y, ByteSpan r,
                        ByteSpan s) {
  if (!openssl_ready()) return Error::internal("cannot initialise the crypto library");
  p = strip_leading_zeros(p);
  q = strip_leading_zeros(q);
  g = strip_leading_zeros(g);
  y = strip_leading_zeros(y);
  r = strip_leading_zeros(r);
  s = strip_leading_zeros(s);
  if (!usable_integer(p) || !usable_integer(q) || !usable_integer(g) || !usable_integer(y)) {
    return false;
  }
  // r and s are below q; zero is never valid (FIPS 186-4, section 4.7).
  if (r.empty() || s.empty() || r.size() > q.size() || s.size() > q.size()) return false;
  if (digest.empty()) return false;

  ErrorQueueGuard guard;
  NativeInteger native_p(p), native_q(q), native_g(g), native_y(y);
  OSSL_PARAM params[] = {native_p.param(OSSL_PKEY_PARAM_FFC_P),
                         native_q.param(OSSL_PKEY_PARAM_FFC_Q),
                         native_g.param(OSSL_PKEY_PARAM_FFC_G),
                         native_y.param(OSSL_PKEY_PARAM_PUB_KEY), OSSL_PARAM_construct_end()};
  PkeyPtr pkey;
  if (Result<bool> ok = import_public(KeyType::kDsa, params, &pkey); !ok || !*ok) return ok;
  Bytes der = der_signature<DSA_SIG, DSA_SIG_new, DSA_SIG_free, DSA_SIG_set0, i2d_DSA_SIG>(r, s);
  if (der.empty()) return Error::internal("cannot encode a DSA signature");
  // A digest longer than q is cut to q's length by the library, as OpenPGP
  // asks (RFC 9580, section 5.2.3.2).
  return verify_digest(pkey.get(), digest, der);
}

Result<bool> verify_ecdsa(Curve curve, ByteSpan digest, ByteSpan point, ByteSpan r, ByteSpan s) {
  if (!openssl_ready()) return Error::internal("cannot initialise the crypto library");
  CurveInfo info = curve_info(curve);
  if (info.name == nullptr) return false;
  // Only the uncompressed form: 0x04 || x || y (SEC 1, section 2.3.3).
  if (point.size() != 1 + 2 * info.field_octets || point[0] != 0x04) return false;
  r = strip_leading_zeros(r);
  s = strip_leading_zeros(s);
  // r and s are below the group order, which is no longer than the field.
  if (r.empty() || s.empty() || r.size() > info.field_octets || s.size() > info.field_octets) {
    return false;
  }
  if (digest.empty()) return false;

  ErrorQueueGuard guard;
  Bytes point_copy(point.begin(), point.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(info.name), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point_copy.data(),
                                        point_copy.size()),
      OSSL_PARAM_construct_end()};
  // Importing checks that the point lies on the curve; every curve here has
  // cofactor 1, so that also puts it in the group.
  PkeyPtr pkey;
  if (Result<bool> ok = import_public(KeyType::kEc, params, &pkey); !ok || !*ok) return ok;
  Bytes der =
      der_signature<ECDSA_SIG, ECDSA_SIG_new, ECDSA_SIG_free, ECDSA_SIG_set0, i2d_ECDSA_SIG>(r, s);
  if (der.empty()) return Error::internal("cannot encode an ECDSA signature");
  return verify_digest(pkey.get(), digest, der);
}

Result<bool> verify_ed448(ByteSpan pub, ByteSpan message, ByteSpan sig) {
  return verify_eddsa(EVP_PKEY_ED448, 57, 114, pub, message, sig);
}

}  // namespace openpgp::crypto
