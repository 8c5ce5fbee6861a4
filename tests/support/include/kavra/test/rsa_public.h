// OpenSSL keys of the tests: an owner, and the RSA public key of a modulus and exponent
// that a key reported, for tests that check its signatures and encryptions with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kavra::test {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A new key (the caller frees it with EVP_PKEY_free), or null when the values make none.
EVP_PKEY* NewRsaPublicKey(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent);
// The same, owned.
inline Pkey RsaPublic(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent) {
    return Pkey(NewRsaPublicKey(modulus, exponent));
}
// Whether signature is a PKCS#1 v1.5 signature over data by that public key: with md the
// digest of data is signed; without it, data itself (as the raw CKM_RSA_PKCS mechanism).
bool RsaSignatureVerifies(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent, const EVP_MD* md,
                          const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature);

}  // namespace kavra::test
