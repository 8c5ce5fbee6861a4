// OpenSSL helpers of the card engine (EVP interfaces only).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "bytes.h"

namespace kavra::keysim::card {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;
using PkeyCtx = std::shared_ptr<EVP_PKEY_CTX>;

Bytes RandomBytes(size_t n);

// Digests: names as OpenSSL knows them ("MD5", "SHA1", "SHA256", ..., "SM3").
SecureBytes Digest(const char* name, ByteView data);
SecureBytes Md5(ByteView data);

// PBKDF2-HMAC-SHA256.
SecureBytes Pbkdf2(ByteView secret, ByteView salt, int iterations);

// Two-key triple DES (16-byte key), no padding. Input a multiple of 8 bytes.
SecureBytes Des3EcbEncrypt(ByteView key16, ByteView data);
SecureBytes Des3EcbDecrypt(ByteView key16, ByteView data);
// Two-key triple DES CBC with a zero IV; `pad` selects PKCS #7 padding.
SecureBytes Des3CbcEncrypt(ByteView key16, ByteView data, bool pad);
// Returns nullopt when the padding is wrong.
std::optional<SecureBytes> Des3CbcDecrypt(ByteView key16, ByteView data, bool pad);
// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) over whole 8-byte blocks, 8-byte result.
SecureBytes RetailMac(ByteView key16, ByteView data);

// CRC-16/ARC (poly 0x8005 reflected, init 0, no final XOR).
uint16_t Crc16Arc(ByteView data);

// RSA.
Pkey RsaGenerate(int bits);
// Builds a key from big-endian components; private parts may be empty (public key).
Pkey RsaFromParts(ByteView n, ByteView e, ByteView d, ByteView p, ByteView q, ByteView dp,
                  ByteView dq, ByteView qinv);
// Big-endian component by OpenSSL parameter name ("n", "e", "d", "rsa-factor1", ...);
// `width` left-pads with zeros.
SecureBytes PkeyBn(EVP_PKEY* k, const char* name, size_t width = 0);
int PkeyBits(EVP_PKEY* k);
bool RsaHasPrivate(EVP_PKEY* k);
// Raw private operation on a block of the modulus size.
SecureBytes RsaRawPrivate(EVP_PKEY* k, ByteView block);
// Raw public operation (signature recovery without padding check).
std::optional<SecureBytes> RsaRawPublic(EVP_PKEY* k, ByteView block);
// PKCS #1 v1.5 signature (block type 1) of `tbs` as given.
std::optional<Bytes> RsaSignPkcs1(EVP_PKEY* k, ByteView tbs);
// A signing context for RsaSignPkcs1 that can be used for any number of signatures of
// the same key (null on failure), and the signature with it.
PkeyCtx RsaSignContext(EVP_PKEY* k);
std::optional<Bytes> RsaSignPkcs1(EVP_PKEY_CTX* ctx, ByteView tbs);
std::optional<Bytes> RsaEncryptPkcs1(EVP_PKEY* k, ByteView data);
std::optional<SecureBytes> RsaDecryptPkcs1(EVP_PKEY* k, ByteView data);
// DigestInfo of a digest for hash code 0 SHA-1, 1 MD5, 2 SHA-256, 3 SHA-384, 4 SHA-512, 5 SM3.
std::optional<Bytes> DigestInfo(int hashCode, ByteView digest);
const char* HashName(int hashCode);   // nullptr for an unknown code

// SM2.
Pkey Sm2Generate();
Pkey Sm2FromParts(ByteView priv32, ByteView point65);   // priv may be empty
Bytes Sm2Point(EVP_PKEY* k);                            // 04 || x || y
// Signature r || s (64 bytes) over digest e.
std::optional<Bytes> Sm2SignDigest(EVP_PKEY* k, ByteView e);
// e = SM3(Z || message) with the given identity.
std::optional<Bytes> Sm2E(EVP_PKEY* k, ByteView identity, ByteView message);
bool Sm2VerifyDigest(EVP_PKEY* k, ByteView e, ByteView rs);
// Raw ciphertext 04 || x1 || y1 || C2 || C3.
std::optional<Bytes> Sm2Encrypt(EVP_PKEY* k, ByteView msg);
std::optional<SecureBytes> Sm2Decrypt(EVP_PKEY* k, ByteView raw);

}  // namespace kavra::keysim::card

namespace kavra::keysim::card {
// d = e^-1 mod (p-1)(q-1); checks n = p q. nullopt when the parts do not fit together.
std::optional<SecureBytes> RsaPrivateExponent(ByteView n, ByteView e, ByteView p, ByteView q);
}  // namespace kavra::keysim::card
