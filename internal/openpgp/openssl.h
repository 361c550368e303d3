// What the sources that call OpenSSL share: owners of the library's objects,
// the guard that empties its error queue, and its set-up.
//
// Private to the OpenSSL side of crypto.h (the digests and the checks) and to
// the test signers, which make keys with the library; everything else goes
// through crypto.h and never sees OpenSSL.
#ifndef OPENPGP_OPENSSL_H_
#define OPENPGP_OPENSSL_H_

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace openpgp::crypto {

// Deleter frees an object of the library with its own function `Free`.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
// OPENSSL_free is a macro that names the caller's place, so it needs a
// deleter of its own.
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;

// ErrorQueueGuard empties OpenSSL's error queue when a check ends, so that a
// failure on one hostile key leaves nothing behind for the next.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard() {
    if (ERR_peek_error() != 0) ERR_clear_error();
  }
};

// openssl_ready runs the library's set-up once per process, before any other
// call into it that may touch its shared state: a fetch, a key, the error
// queue. The direct digest functions need none of it (see digest.cc), so
// a run that makes only those digests and Ed25519 checks never sets the
// library up. It turns off every part of the set-up this layer has no use
// for, which would otherwise cost as much as three signature checks at every
// start of a short-lived program:
//   - the configuration file, which is never read;
//   - the error texts, which are never shown (only the kind of failure is
//     reported, and the queue is cleared);
//   - the tables of the library's old name-based interface: algorithms are
//     fetched by their names in the providers, and without these tables the
//     first fetch does not copy several hundred cipher names it never uses;
//   - the clean-up at exit, which only frees memory the process is about to
//     give back anyway.
inline bool openssl_ready() {
  static const bool ok =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                              OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                              OPENSSL_INIT_NO_ATEXIT,
                          nullptr) == 1;
  return ok;
}

}  // namespace openpgp::crypto

#endif  // OPENPGP_OPENSSL_H_
