// The RSA public key of a modulus and exponent that a key reported, for tests that check
// the key's signatures and encryptions with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace kavra::test {

// A new key (the caller frees it with EVP_PKEY_free), or null when the values make none.
EVP_PKEY* NewRsaPublicKey(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent);

}  // namespace kavra::test
