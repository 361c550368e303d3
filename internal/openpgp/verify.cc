#include "internal/openpgp/verify.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/openpgp/crypto.h"

namespace openpgp {
namespace {

// hash_key feeds a key as a signature of `version` hashes it. The
// signature's version, not the key's, picks the prefix.
void hash_key(crypto::Hasher& h, uint8_t version, const PublicKey& key) {
  h.update(KeyHashPrefix(version, key.body.size()).octets());
  h.update(key.body);
}

// with_length appends the four big-endian octets of `length` to `lead`: the
// user ID's prefix and the trailer end that way. They are a handful of
// octets on the stack, hashed with every signature checked.
template <size_t N>
std::array<uint8_t, N + 4> with_length(const std::array<uint8_t, N>& lead, size_t length) {
  const auto v = static_cast<uint32_t>(length);
  std::array<uint8_t, N + 4> out{};
  std::copy(lead.begin(), lead.end(), out.begin());
  for (size_t i = 0; i < 4; ++i) out[N + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return out;
}

// SignerState keeps, for each thread, the hash state after the last signing
// key that a version 4 signature hashed: a key's signatures by its primary
// key, one per user ID and subkey, all begin with that key, and for an RSA
// key of 3072 bits it is three of a signature's dozen blocks of SHA-512. The
// state is used again only for the same hash over exactly the same octets.
// Version 6 signatures hash their own salt first, and share nothing.
class SignerState {
 public:
  // start gives a digest of hash `id` that has hashed `key` as a version 4
  // signature hashes it.
  Result<crypto::Hasher> start(uint8_t id, const PublicKey& key) {
    if (state_ && id_ == id && std::ranges::equal(body_, key.body)) return state_->copy();
    Result<crypto::Hasher> h = crypto::Hasher::create(id);
    if (!h) return h;
    hash_key(*h, 4, key);
    // The state kept for the last key takes this one's, so that a new key
    // costs no new digest state.
    if (state_) {
      if (Status s = h->copy_into(*state_); !s) {
        state_.reset();
        return std::move(s).error();
      }
    } else {
      Result<crypto::Hasher> kept = h->copy();
      if (!kept) return std::move(kept).error();
      state_.emplace(std::move(kept).value());
    }
    id_ = id;
    body_.assign(key.body.begin(), key.body.end());
    return h;
  }

 private:
  uint8_t id_ = 0;
  Bytes body_;
  std::optional<crypto::Hasher> state_;
};

thread_local SignerState signer_state;

Result<crypto::Curve> signing_curve(const PublicKey& key) {
  if (!key.curve) return Error::internal("elliptic-curve key without a curve");
  switch (*key.curve) {
    case CurveId::kP256:
      return crypto::Curve::kP256;
    case CurveId::kP384:
      return crypto::Curve::kP384;
    case CurveId::kP521:
      return crypto::Curve::kP521;
    case CurveId::kBrainpoolP256:
      return crypto::Curve::kBrainpoolP256;
    case CurveId::kBrainpoolP384:
      return crypto::Curve::kBrainpoolP384;
    case CurveId::kBrainpoolP512:
      return crypto::Curve::kBrainpoolP512;
    default:
      return Error::internal("curve cannot sign");
  }
}

// check_values makes the public-key check of `sig` over `digest`.
Status check_values(const PublicKey& signer, const Signature& sig, ByteSpan digest) {
  if (signer.algorithm != sig.key_algorithm) {
    return Error::invalid_signature("signature algorithm does not match the key");
  }
  Result<KeyMaterial> key = parse_key_material(signer);
  if (!key) return std::move(key).error();
  ByteReader values(sig.values);
  ByteSpan first, second;

  Result<bool> good = false;
  const char* failure = "";
  switch (sig.key_algorithm) {
    case kRsa:
    case kRsaSignOnly:
      failure = "RSA verification failure";
      if (!read_mpi(values, &first)) break;
      good = crypto::verify_rsa(sig.hash_algorithm, digest, key->mpis[0], key->mpis[1], first);
      break;
    case kDsa:
      failure = "DSA verification failure";
      if (!read_mpi(values, &first) || !read_mpi(values, &second)) break;
      good = crypto::verify_dsa(digest, key->mpis[0], key->mpis[1], key->mpis[2], key->mpis[3],
                                first, second);
      break;
    case kEcdsa: {
      failure = "ECDSA verification failure";
      Result<crypto::Curve> curve = signing_curve(signer);
      if (!curve) return std::move(curve).error();
      if (!read_mpi(values, &first) || !read_mpi(values, &second)) break;
      good = crypto::verify_ecdsa(*curve, digest, key->mpis[0], first, second);
      break;
    }
    case kEdDsaLegacy: {
      // The point is 0x40 and the 32 octets of the key; r and s are MPIs of
      // at most 32 octets each (RFC 9580, section 5.2.3.3).
      failure = "EdDSA verification failure";
      ByteSpan point = key->mpis[0];
      std::array<uint8_t, 64> rs;
      if (point.size() != 33 || point[0] != 0x40) break;
      if (!read_mpi(values, &first) || !read_mpi(values, &second)) break;
      if (!crypto::left_pad(first, std::span(rs).first<32>()) ||
          !crypto::left_pad(second, std::span(rs).last<32>())) {
        break;
      }
      good = crypto::verify_ed25519(point.subspan(1), digest, rs);
      break;
    }
    case kEd25519:
      failure = "Ed25519 verification failure";
      good = crypto::verify_ed25519(key->native, digest, sig.values);
      break;
    case kEd448:
      failure = "Ed448 verification failure";
      good = crypto::verify_ed448(key->native, digest, sig.values);
      break;
    default:
      return Error::invalid_signature("signature algorithm cannot sign");
  }
  if (!good) return std::move(good).error();
  if (!*good) return Error::invalid_signature(failure);
  return Status::success();
}

}  // namespace

Result<Bytes> signature_digest(const Signature& sig, const SignedData& data) {
  Result<crypto::Hasher> h = sig.version == 6 ? crypto::Hasher::create(sig.hash_algorithm)
                                              : signer_state.start(sig.hash_algorithm, *data.key);
  if (!h) return std::move(h).error();
  if (sig.version == 6) {
    h->update(sig.salt);  // the salt comes first
    hash_key(*h, sig.version, *data.key);
  }
  if (data.subkey) hash_key(*h, sig.version, *data.subkey);
  if (data.user_id) {
    h->update(with_length<1>({0xB4}, data.user_id->size()));
    h->update(*data.user_id);
  }
  // The trailer (RFC 9580, section 5.2.4): the hashed part, the version,
  // 0xFF and the hashed part's length.
  h->update(sig.hashed_part);
  h->update(with_length<2>({sig.version, 0xFF}, sig.hashed_part.size()));
  return h->finish();
}

Status verify_signature(const PublicKey& signer, const Signature& sig, const SignedData& data) {
  Result<Bytes> digest = signature_digest(sig, data);
  if (!digest) return std::move(digest).error();
  if (digest->size() < 2 || (*digest)[0] != sig.hash_tag[0] || (*digest)[1] != sig.hash_tag[1]) {
    return Error::invalid_signature("hash tag doesn't match");
  }
  return check_values(signer, sig, *digest);
}

Status verify_user_id_signature(const PublicKey& key, const Bytes& user_id, const Signature& sig) {
  return verify_signature(key, sig, SignedData{&key, nullptr, &user_id});
}

Status verify_key_signature(const PublicKey& key, const Signature& sig) {
  return verify_signature(key, sig, SignedData{&key, nullptr, nullptr});
}

Status verify_subkey_signature(const PublicKey& signer, const PublicKey& primary,
                               const PublicKey& subkey, const Signature& sig) {
  return verify_signature(signer, sig, SignedData{&primary, &subkey, nullptr});
}

}  // namespace openpgp
