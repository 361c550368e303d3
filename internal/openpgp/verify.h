// Signature verification: what each signature type hashes (RFC 9580,
// section 5.2.4), the hash tag, and the public-key check.
//
// Every function answers with success, or with the cause of the failure:
// "openpgp: invalid signature: hash tag doesn't match", "openpgp: invalid
// signature: EdDSA verification failure" and their kin, or a failure of kind
// kInternal when the check could not be made at all. Which signatures must be
// checked, and what their failure means for a key, is the key-ring reader's
// business.
#ifndef OPENPGP_VERIFY_H_
#define OPENPGP_VERIFY_H_

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"
#include "internal/openpgp/key.h"
#include "internal/openpgp/signature.h"

namespace openpgp {

// SignedData is what a signature covers besides its own hashed part: a key,
// then a subkey or a user ID, or neither.
struct SignedData {
  const PublicKey* key = nullptr;
  const PublicKey* subkey = nullptr;
  const Bytes* user_id = nullptr;
};

// signature_digest computes the digest that `sig` signs over `data`, with
// its salt first and its trailer last. Fails only if the hash cannot be made.
Result<Bytes> signature_digest(const Signature& sig, const SignedData& data);

// verify_signature checks `sig` over `data` as made by `signer`: the hash
// tag first, then the public-key check.
Status verify_signature(const PublicKey& signer, const Signature& sig, const SignedData& data);

// verify_user_id_signature checks a certification or certification
// revocation `sig` of `user_id` on `key`, made by `key`.
Status verify_user_id_signature(const PublicKey& key, const Bytes& user_id, const Signature& sig);

// verify_key_signature checks a signature over `key` alone (direct-key
// signatures, key revocations), made by `key`.
Status verify_key_signature(const PublicKey& key, const Signature& sig);

// verify_subkey_signature checks a signature over `primary` and `subkey`
// (subkey bindings and revocations, primary key bindings) made by `signer`.
Status verify_subkey_signature(const PublicKey& signer, const PublicKey& primary,
                               const PublicKey& subkey, const Signature& sig);

}  // namespace openpgp

#endif  // OPENPGP_VERIFY_H_
