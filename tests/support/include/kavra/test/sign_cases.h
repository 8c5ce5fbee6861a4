// One table of the RSA signing and decryption cases, run against both the object layer
// and the PKCS#11 module, and the check of each signature with OpenSSL on the host.
#pragma once

#include <p11-kit/pkcs11.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavra::test {

// RSA signature with SM3 (vendor mechanism).
inline constexpr CK_MECHANISM_TYPE kMechSm3RsaPkcs = 0x80130000UL;

struct SignCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    // The message the case signs, from the test's message.
    std::vector<uint8_t> (*input)(const std::vector<uint8_t>& message);
};

// Every RSA signing mechanism of the mechanism table: the hash-and-sign ones (MD5, SHA-1,
// SHA-2, SM3) and CKM_RSA_PKCS over a DigestInfo and over plain bytes.
const std::vector<SignCase>& RsaSignCases();

// Checks a signature of the case over the message with the public key: empty when it is
// the standard PKCS#1 v1.5 signature, else what is wrong.
std::string CheckRsaSignature(EVP_PKEY* publicKey, const SignCase& c, const std::vector<uint8_t>& message,
                              const std::vector<uint8_t>& signature);

// Plain texts of the decryption cases (PKCS#1 v1.5 under the key's public value).
std::vector<std::vector<uint8_t>> RsaDecryptCases();
// The case's ciphertext under the public key.
std::vector<uint8_t> RsaEncrypt(EVP_PKEY* publicKey, const std::vector<uint8_t>& plain);

}  // namespace kavra::test
