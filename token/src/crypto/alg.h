// Internal crypto helpers of the PIN and unlock protocols.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kavra {

// MD5 (flags 0) or SHA-1 (flags bit 2, value 4) of data into out (16 or 20 bytes).
// Returns the digest length, or 0 on failure.
int ALG_Digest(const unsigned char* data, unsigned int length, unsigned char* out,
               unsigned int flags);

// In-place encryption and decryption. The low 16 bits of code are a cipher code
// (kavra/ossl.h), bit 31 set means no padding, otherwise PKCS #7 padding. The IV is
// zero (8 bytes; 16 for the AES codes 26 and 27). capacity is the size of the buffer
// at data: encryption with padding needs room for one more block. Returns the output
// length, or -1 (the buffer is then left as it was).
int ALG_Encrypt(unsigned char* data, int length, size_t capacity, const unsigned char* key,
                uint32_t code);
int ALG_Decrypt(unsigned char* data, int length, size_t capacity, const unsigned char* key,
                uint32_t code);

// The same as Ossl_RsaPublic_crypt (mode 1: PKCS #1 v1.5 encryption).
int SSL_RsaPublic_crypt(const unsigned char* n, unsigned int nLength, const unsigned char* e,
                        unsigned int eLength, const unsigned char* in, unsigned int inLength,
                        unsigned char* out, int mode);

}  // namespace Kavra
