// The OpenSSL side of crypto.h: the hashes and every signature algorithm but
// Ed25519, which is libsodium's (ed25519.cc). No other library source
// includes OpenSSL.
//
// Every key is built from its raw public components. Each thread keeps the
// last two keys it built, and a check by exactly the same key octets uses the
// built key again (see RecentKeys). Input that the library rejects (a point
// off the curve, r or s out of range, a modulus it cannot use) is a signature
// that does not verify; only failures that have nothing to do with the input
// (allocation, a missing algorithm) are reported as errors.
#include "internal/openpgp/crypto.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <span>
#include <string>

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

// DirectHash names the digests made by the library's own functions for each
// algorithm rather than through an EVP context (see Hasher::State).
enum class DirectHash : uint8_t { kNone, kSha1, kSha224, kSha256, kSha384, kSha512 };

struct HashInfo {
  uint8_t id;
  const char* name;
  size_t size;
  std::span<const uint8_t> digest_info;
  DirectHash direct;
};

constexpr std::array<HashInfo, 8> kHashes = {{
    {2, "SHA1", 20, kSha1Info, DirectHash::kSha1},
    {3, "RIPEMD160", 20, kRipemd160Info, DirectHash::kNone},
    {8, "SHA256", 32, kSha256Info, DirectHash::kSha256},
    {9, "SHA384", 48, kSha384Info, DirectHash::kSha384},
    {10, "SHA512", 64, kSha512Info, DirectHash::kSha512},
    {11, "SHA224", 28, kSha224Info, DirectHash::kSha224},
    {12, "SHA3-256", 32, kSha3_256Info, DirectHash::kNone},
    {14, "SHA3-512", 64, kSha3_512Info, DirectHash::kNone},
}};

// The longest DigestInfo: a prefix and a 64-octet hash.
constexpr size_t kMaxDigestInfo = 19 + 64;

const HashInfo* find_hash(uint8_t id) {
  for (const HashInfo& h : kHashes) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

// The supported digests, each fetched on its first use and kept for the life
// of the process: a bulk run makes millions of digests, and a fetch per
// digest would cost more than hashing a key. Only the digests in use are
// fetched. Threads that race on a first use each fetch, and all but the
// first give theirs back.
std::array<std::atomic<EVP_MD*>, kHashes.size()> fetched_mds{};

// fetch_md returns the digest of a supported id, or the error to report.
Result<const EVP_MD*> fetch_md(uint8_t id) {
  const HashInfo* info = find_hash(id);
  if (info == nullptr) return Error::unsupported("hash function " + std::to_string(id));
  std::atomic<EVP_MD*>& slot = fetched_mds[static_cast<size_t>(info - kHashes.data())];
  if (EVP_MD* md = slot.load(std::memory_order_acquire)) return md;
  if (!openssl_ready()) return Error::internal("cannot initialise the crypto library");
  ErrorQueueGuard guard;
  EVP_MD* md = EVP_MD_fetch(nullptr, info->name, nullptr);
  if (md == nullptr) return Error::internal(std::string("cannot load hash function ") + info->name);
  EVP_MD* first = nullptr;
  if (!slot.compare_exchange_strong(first, md, std::memory_order_acq_rel)) {
    EVP_MD_free(md);
    return first;
  }
  return md;
}

// strip drops the leading zero octets of a big-endian magnitude.
ByteSpan strip(ByteSpan v) {
  while (!v.empty() && v[0] == 0) v = v.subspan(1);
  return v;
}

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

bool hash_supported(uint8_t id) { return find_hash(id) != nullptr; }

size_t hash_size(uint8_t id) {
  const HashInfo* info = find_hash(id);
  return info == nullptr ? 0 : info->size;
}

// A digest of SHA-1 or SHA-2 runs on the library's functions for that
// algorithm, in a context held here; the others on an EVP context. OpenSSL 3
// marks those functions deprecated in favour of EVP, but keeps them, and
// they are what its EVP digests run on. Through EVP, every digest started or
// copied costs a heap allocation and a dispatch through the provider, about
// as much as hashing a key packet, and reading a key makes several. The
// direct functions need neither the library's set-up nor its error queue, so
// a digest made with them touches neither.
struct Hasher::State {
  const HashInfo* info = nullptr;
  union Direct {
    SHA_CTX sha1;
    SHA256_CTX sha256;  // SHA-224 too
    SHA512_CTX sha512;  // SHA-384 too
  } direct{};
  MdCtxPtr ctx;  // for the other digests; made on first need and kept
  bool failed = false;
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

namespace {

// A thread keeps the state of its last finished digest for its next one: a
// key's fingerprints and checks each make a digest, and a fresh state would
// be an allocation each.
thread_local std::unique_ptr<Hasher::State> spare_hasher_state;

std::unique_ptr<Hasher::State> take_hasher_state() {
  std::unique_ptr<Hasher::State> state = std::move(spare_hasher_state);
  if (!state) state = std::make_unique<Hasher::State>();
  return state;
}

// evp_context gives the EVP context of `state`, made if it has none; null if
// the library cannot make one.
EVP_MD_CTX* evp_context(Hasher::State& state) {
  if (!state.ctx) state.ctx.reset(EVP_MD_CTX_new());
  return state.ctx.get();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The direct functions cannot fail on a context they were given; their
// results are checked all the same.
bool direct_init(DirectHash kind, Hasher::State::Direct& c) {
  switch (kind) {
    case DirectHash::kSha1:
      return SHA1_Init(&c.sha1) == 1;
    case DirectHash::kSha224:
      return SHA224_Init(&c.sha256) == 1;
    case DirectHash::kSha256:
      return SHA256_Init(&c.sha256) == 1;
    case DirectHash::kSha384:
      return SHA384_Init(&c.sha512) == 1;
    case DirectHash::kSha512:
      return SHA512_Init(&c.sha512) == 1;
    case DirectHash::kNone:
      break;
  }
  return false;
}

bool direct_update(DirectHash kind, Hasher::State::Direct& c, ByteSpan data) {
  switch (kind) {
    case DirectHash::kSha1:
      return SHA1_Update(&c.sha1, data.data(), data.size()) == 1;
    case DirectHash::kSha224:
    case DirectHash::kSha256:
      return SHA256_Update(&c.sha256, data.data(), data.size()) == 1;
    case DirectHash::kSha384:
    case DirectHash::kSha512:
      return SHA512_Update(&c.sha512, data.data(), data.size()) == 1;
    case DirectHash::kNone:
      break;
  }
  return false;
}

// direct_final writes the digest at `out`, which has room for it.
bool direct_final(DirectHash kind, Hasher::State::Direct& c, uint8_t* out) {
  switch (kind) {
    case DirectHash::kSha1:
      return SHA1_Final(out, &c.sha1) == 1;
    case DirectHash::kSha224:
      return SHA224_Final(out, &c.sha256) == 1;
    case DirectHash::kSha256:
      return SHA256_Final(out, &c.sha256) == 1;
    case DirectHash::kSha384:
      return SHA384_Final(out, &c.sha512) == 1;
    case DirectHash::kSha512:
      return SHA512_Final(out, &c.sha512) == 1;
    case DirectHash::kNone:
      break;
  }
  return false;
}

#pragma GCC diagnostic pop

// copy_state makes `to` go on from where `from` stands.
bool copy_state(const Hasher::State& from, Hasher::State& to) {
  to.info = from.info;
  to.failed = from.failed;
  if (from.info->direct != DirectHash::kNone) {
    to.direct = from.direct;
    return true;
  }
  ErrorQueueGuard guard;
  EVP_MD_CTX* ctx = evp_context(to);
  return ctx != nullptr && EVP_MD_CTX_copy_ex(ctx, from.ctx.get()) == 1;
}

}  // namespace

Result<Hasher> Hasher::create(uint8_t id) {
  const HashInfo* info = find_hash(id);
  if (info == nullptr) return Error::unsupported("hash function " + std::to_string(id));
  std::unique_ptr<State> state = take_hasher_state();
  state->info = info;
  state->failed = false;
  if (info->direct != DirectHash::kNone) {
    if (!direct_init(info->direct, state->direct)) return Error::internal("cannot start a digest");
    return Hasher(std::move(state));
  }
  Result<const EVP_MD*> md = fetch_md(id);  // sets the library up on first use
  if (!md) return std::move(md).error();
  ErrorQueueGuard guard;
  EVP_MD_CTX* ctx = evp_context(*state);
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, *md, nullptr) != 1) {
    return Error::internal("cannot start a digest");
  }
  return Hasher(std::move(state));
}

void Hasher::update(ByteSpan data) {
  assert(state_ && "update() of a finished or moved-from Hasher");
  if (!state_ || state_->failed || data.empty()) return;
  const bool ok = state_->info->direct != DirectHash::kNone
                      ? direct_update(state_->info->direct, state_->direct, data)
                      : EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) == 1;
  if (!ok) {
    // Reported by finish(): the caller then checks one result, not every update.
    state_->failed = true;
    if (state_->info->direct == DirectHash::kNone) ERR_clear_error();
  }
}

Result<Hasher> Hasher::copy() const {
  assert(state_ && "copy() of a finished or moved-from Hasher");
  if (!state_) return Error::internal("digest already finished");
  std::unique_ptr<State> state = take_hasher_state();
  if (!copy_state(*state_, *state)) return Error::internal("cannot copy a digest");
  return Hasher(std::move(state));
}

Status Hasher::copy_into(Hasher& out) const {
  assert(state_ && out.state_ && "copy_into() with a finished or moved-from Hasher");
  if (!state_ || !out.state_) return Error::internal("digest already finished");
  if (!copy_state(*state_, *out.state_)) return Error::internal("cannot copy a digest");
  return Status::success();
}

Result<Bytes> Hasher::finish() {
  assert(state_ && "finish() of a finished or moved-from Hasher");
  if (!state_) return Error::internal("digest already finished");
  std::unique_ptr<State> state = std::move(state_);
  if (state->failed) return Error::internal("digest update failed");
  Bytes out(state->info->size);
  if (state->info->direct != DirectHash::kNone) {
    if (!direct_final(state->info->direct, state->direct, out.data())) {
      return Error::internal("cannot finish a digest");
    }
  } else {
    ErrorQueueGuard guard;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state->ctx.get(), out.data(), &len) != 1 || len != out.size()) {
      return Error::internal("cannot finish a digest");
    }
  }
  spare_hasher_state = std::move(state);
  return out;
}

Result<Bytes> digest(uint8_t id, ByteSpan data) {
  Result<Hasher> h = Hasher::create(id);
  if (!h) return std::move(h).error();
  h->update(data);
  return h->finish();
}

Result<bool> verify_rsa(uint8_t hash, ByteSpan digest, ByteSpan n, ByteSpan e, ByteSpan s) {
  if (!openssl_ready()) return Error::internal("cannot initialise the crypto library");
  const HashInfo* info = find_hash(hash);
  if (info == nullptr) return Error::unsupported("hash function " + std::to_string(hash));
  if (digest.size() != info->size) return false;
  n = strip(n);
  e = strip(e);
  s = strip(s);
  if (!usable_integer(n) || !usable_integer(e)) return false;
  // An exponent of 1 makes every message its own signature.
  if (e.size() == 1 && e[0] == 1) return false;
  // The MPI of a signature loses its leading zeros; the primitive wants
  // exactly as many octets as the modulus (RFC 8017, section 8.2.2).
  if (s.size() > n.size()) return false;
  Bytes padded;  // only for a signature that lost leading zeros
  if (s.size() < n.size()) {
    padded.assign(n.size(), 0);
    std::copy(s.begin(), s.end(), padded.end() - static_cast<std::ptrdiff_t>(s.size()));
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
  std::copy(info->digest_info.begin(), info->digest_info.end(), encoded.begin());
  std::copy(digest.begin(), digest.end(), encoded.begin() + info->digest_info.size());
  const size_t encoded_size = info->digest_info.size() + digest.size();
  return EVP_PKEY_verify(key->verify_ctx.get(), s.data(), s.size(), encoded.data(), encoded_size) ==
         1;
}

Result<bool> verify_dsa(ByteSpan digest, ByteSpan p, ByteSpan q, ByteSpan g, ByteSpan y, ByteSpan r,
                        ByteSpan s) {
  if (!openssl_ready()) return Error::internal("cannot initialise the crypto library");
  p = strip(p);
  q = strip(q);
  g = strip(g);
  y = strip(y);
  r = strip(r);
  s = strip(s);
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
  r = strip(r);
  s = strip(s);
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
