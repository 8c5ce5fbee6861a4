// OpenSSL plumbing of the token library's cryptography: owners for OpenSSL objects and
// the library context that holds the algorithms (the legacy ciphers included). Used by
// the crypto helpers and the SM2 code alike.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace Kavra::crypto {

template <auto Fn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Fn(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
// For secret numbers: wiped when freed.
using SecretBnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;

// The library context of these helpers: default and legacy providers, so DES, RC2 and
// RC4 work without changing the providers of the process that loaded us.
OSSL_LIB_CTX* LibCtx();

// Digest for a hash code (2 MD5, 3 SHA-1, 4 SHA-256, 5 SHA-384, 6 SHA-512, 8 SM3), or
// null for any other code. The object lives as long as the process.
const EVP_MD* DigestFor(int hashType);
// OpenSSL NID of a hash code, or NID_undef.
int DigestNid(int hashType);
// Cipher for a cipher code (including the AES codes 26 and 27), or null.
const EVP_CIPHER* CipherFor(int keyType);

}  // namespace Kavra::crypto
