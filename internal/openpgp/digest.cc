// The digests of crypto.h, made with OpenSSL: the hashes this layer
// supports, the Hasher, the one-shot digest, and the constant-time compare.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cassert>
#include <memory>
#include <string>

#include "internal/openpgp/crypto.h"
#include "internal/openpgp/openssl.h"

namespace openpgp::crypto {
namespace {

// DirectHash names the digests made by the library's own functions for each
// algorithm rather than through an EVP context (see Hasher::State).
enum class DirectHash : uint8_t { kNone, kSha1, kSha224, kSha256, kSha384, kSha512 };

struct HashInfo {
  uint8_t id;
  const char* name;
  size_t size;
  DirectHash direct;
};

constexpr std::array<HashInfo, 8> kHashes = {{
    {2, "SHA1", 20, DirectHash::kSha1},
    {3, "RIPEMD160", 20, DirectHash::kNone},
    {8, "SHA256", 32, DirectHash::kSha256},
    {9, "SHA384", 48, DirectHash::kSha384},
    {10, "SHA512", 64, DirectHash::kSha512},
    {11, "SHA224", 28, DirectHash::kSha224},
    {12, "SHA3-256", 32, DirectHash::kNone},
    {14, "SHA3-512", 64, DirectHash::kNone},
}};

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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Sha256Digest sha256(ByteSpan data) {
  // On a context of its own, as the Hasher's direct digests are made:
  // OpenSSL's one-shot SHA256() fetches the digest from the library's
  // shared tables at every call, and threads that digest keys side by side
  // queue on the lock there.
  SHA256_CTX context;
  Sha256Digest out{};
  const bool made = SHA256_Init(&context) == 1 &&
                    SHA256_Update(&context, data.data(), data.size()) == 1 &&
                    SHA256_Final(out.data(), &context) == 1;
  assert(made && "SHA-256 on a context of its own does not fail");
  (void)made;
  return out;
}

#pragma GCC diagnostic pop

Result<Sha256Digest> hmac_sha256(ByteSpan key, ByteSpan data) {
  Sha256Digest out{};
  unsigned length = 0;
  // A key of no octets is still a key to HMAC; OpenSSL wants a pointer.
  static const uint8_t kNoKey = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), data.data(),
           data.size(), out.data(), &length) == nullptr ||
      length != out.size()) {
    ERR_clear_error();
    return Error::internal("HMAC-SHA-256 failed");
  }
  return out;
}

bool constant_time_equal(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace openpgp::crypto
