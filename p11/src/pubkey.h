// Host-side public-key operations with a key object's public value (verification and
// encryption), through OpenSSL's EVP interfaces.
#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

#include "session_list.h"

namespace kavra::p11 {

// The digest of a hash-and-sign mechanism; null for the others.
const EVP_MD* DigestOf(CK_MECHANISM_TYPE mechanism);

// Reads one attribute's value; false when absent or unreadable.
bool ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& value);

// Whether the key object is an SM2 key (key type CKK_SM2 or CKK_EC, or CKA_SM2_KEY set).
bool IsSm2Key(CK_OBJECT_HANDLE object);

// The public key of a key object: RSA from CKA_MODULUS and CKA_PUBLIC_EXPONENT (65537 when
// the object does not carry the exponent), SM2 from CKA_EC_POINT. Null when unavailable.
EvpPkeyPtr PublicKeyOf(CK_OBJECT_HANDLE object);

// Verifies a signature made with one of the module's signing mechanisms.
CK_RV VerifySignature(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, const uint8_t* data, size_t dataLen,
                      const uint8_t* signature, size_t signatureLen);

// Converts between the key's SM2 signature form r||s and DER.
bool Sm2RawToDer(const uint8_t* raw, size_t rawLen, std::vector<uint8_t>& der);

// Encrypts with the public key: RSA PKCS#1 v1.5, or SM2 in the key's form 04||x||y||C2||C3.
CK_RV EncryptWithPublicKey(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, const uint8_t* data, size_t dataLen,
                           std::vector<uint8_t>& out);

// Length of the ciphertext for the given plaintext length.
size_t CiphertextLength(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, size_t dataLen);

}  // namespace kavra::p11
