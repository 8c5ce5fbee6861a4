// Host-side cryptography exported by the token library: digests, symmetric ciphers,
// RSA public- and private-key operations, DER conversions, Base64, PKCS #7 packing and
// the SM2 public-key functions. Thin wrappers over OpenSSL 3; none of them throws.
//
// Length conventions: an "in/out" length holds the capacity of the output buffer on
// entry and the number of bytes written (or needed) on return. A capacity that is too
// small fails without writing. Where a null output is allowed, only the needed length
// is returned.
#pragma once

#include <stddef.h>

#include "kavra/token_types.h"  // KAVRA_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

// Hash codes.
typedef enum {
    OSSL_HASH_MD5 = 2,
    OSSL_HASH_SHA1 = 3,
    OSSL_HASH_SHA256 = 4,
    OSSL_HASH_SHA384 = 5,
    OSSL_HASH_SHA512 = 6,
    OSSL_HASH_SM3 = 8
} OSSL_HASHTYPE;

// Cipher codes. Triple DES "2KEY" takes a 16-byte key, "3KEY" a 24-byte key. RC2 and
// RC4 take 16-byte keys unless Ossl_RC2_SetKey sets another length. The AES codes are
// accepted by the internal helpers only.
typedef enum {
    OSSL_KEY_DES_CBC = 1,
    OSSL_KEY_DES_ECB = 2,
    OSSL_KEY_DES_OFB = 3,
    OSSL_KEY_DES_CFB64 = 4,
    OSSL_KEY_DES2_CBC = 5,
    OSSL_KEY_DES2_ECB = 6,
    OSSL_KEY_DES2_OFB = 7,
    OSSL_KEY_DES2_CFB64 = 8,
    OSSL_KEY_DES3_CBC = 9,
    OSSL_KEY_DES3_ECB = 10,
    OSSL_KEY_DES3_OFB = 11,
    OSSL_KEY_DES3_CFB64 = 12,
    OSSL_KEY_RC2_CBC = 13,
    OSSL_KEY_RC2_ECB = 14,
    OSSL_KEY_RC2_OFB = 15,
    OSSL_KEY_RC2_CFB64 = 16,
    OSSL_KEY_RC4 = 17,
    OSSL_KEY_AES128_CBC = 26,
    OSSL_KEY_AES128_ECB = 27
} OSSL_KEYTYPE;

// ---- digests -----------------------------------------------------------------------
// Starts a digest; *ctx receives the context. Returns 1, or 0 for an unknown hash code.
KAVRA_EXPORT int Ossl_DigestInit(void** ctx, int hashType);
// Returns 1, or 0 for a null context.
KAVRA_EXPORT int Ossl_DigestUpdate(void* ctx, const unsigned char* data, unsigned int length);
// Writes the digest when digest and length are given (*length: capacity in, size out;
// a capacity below the digest size writes nothing and returns 0). Always frees the
// context. Returns 1.
KAVRA_EXPORT int Ossl_DigestFinal(void* ctx, unsigned char* digest, unsigned int* length);

// ---- symmetric ciphers -------------------------------------------------------------
// The context handed out is an EVP_CIPHER_CTX*. Padding 1 = PKCS #7 padding, 0 = none.
KAVRA_EXPORT int Ossl_EncryptInit(void** ctx, int keyType, const unsigned char* key,
                                  const unsigned char* iv);
KAVRA_EXPORT int Ossl_DecryptInit(void** ctx, int keyType, const unsigned char* key,
                                  const unsigned char* iv);
KAVRA_EXPORT int Ossl_EncryptInitEx(void** ctx, int keyType, const unsigned char* key,
                                    const unsigned char* iv, int padding);
KAVRA_EXPORT int Ossl_DecryptInitEx(void** ctx, int keyType, const unsigned char* key,
                                    const unsigned char* iv, int padding);
// ctx is the caller's own EVP_CIPHER_CTX*; a null context returns 0.
KAVRA_EXPORT int Ossl_EncryptInitEx2(void* ctx, int keyType, const unsigned char* key,
                                     const unsigned char* iv, int padding);
KAVRA_EXPORT int Ossl_DecryptInitEx2(void* ctx, int keyType, const unsigned char* key,
                                     const unsigned char* iv, int padding);
// out must hold inLength plus one cipher block.
KAVRA_EXPORT int Ossl_EncryptUpdate(void* ctx, unsigned char* out, int* outLength,
                                    const unsigned char* in, int inLength);
KAVRA_EXPORT int Ossl_DecryptUpdate(void* ctx, unsigned char* out, int* outLength,
                                    const unsigned char* in, int inLength);
// Finishes when out and outLength are given (out must hold one block); always frees ctx.
KAVRA_EXPORT int Ossl_EncryptFinal(void* ctx, unsigned char* out, int* outLength);
// Finishes only when out and outLength are given and *outLength is non-zero; frees ctx.
KAVRA_EXPORT int Ossl_DecryptFinal(void* ctx, unsigned char* out, int* outLength);
KAVRA_EXPORT int Ossl_RC2_SetKey(void* ctx, int keyLength, const unsigned char* key,
                                 int effectiveBits);
KAVRA_EXPORT int Ossl_Cipher_SetPadding(void* ctx, int padding);
// MD5, no salt, one iteration. key and iv receive the cipher's key and IV lengths.
KAVRA_EXPORT int Ossl_BytesToKey(int keyType, const unsigned char* data, int dataLength,
                                 unsigned char* key, unsigned char* iv);
KAVRA_EXPORT int Ossl_GetBytes(const unsigned char* seed, int seedLength, unsigned char* out,
                               int outLength);

// ---- RSA ---------------------------------------------------------------------------
// DER RSAPublicKey -> big-endian modulus and exponent (*nLength, *eLength: in/out).
KAVRA_EXPORT int Ossl_RsaPublic_d2i(const unsigned char* der, unsigned int derLength,
                                    unsigned char* n, unsigned int* nLength,
                                    unsigned char* e, unsigned int* eLength);
// Modulus and exponent -> DER RSAPublicKey. der may be null (length only); otherwise
// *derLength is in/out. Returns 1 when a length results.
KAVRA_EXPORT int Ossl_RsaPublic_i2d(const unsigned char* n, unsigned int nLength,
                                    const unsigned char* e, unsigned int eLength,
                                    unsigned char* der, unsigned int* derLength);
// mode: low 16 bits = OpenSSL padding number (0: none); negative = decrypt.
// out must hold the modulus length. Returns the output length or -1.
KAVRA_EXPORT int Ossl_RsaPublic_crypt(const unsigned char* n, unsigned int nLength,
                                      const unsigned char* e, unsigned int eLength,
                                      const unsigned char* in, unsigned int inLength,
                                      unsigned char* out, int mode);
// Private-key operation with the modulus and private exponent only. Paddings: none
// (0 or 3) and PKCS #1 v1.5 (1). Negative mode decrypts, otherwise signs.
KAVRA_EXPORT int Ossl_RsaPrivate_crypt(const unsigned char* n, unsigned int nLength,
                                       const unsigned char* d, unsigned int dLength,
                                       const unsigned char* in, unsigned int inLength,
                                       unsigned char* out, int mode);
// DER RSAPrivateKey -> "ME 9" record (slot size = modulus size, 9 slots). record may be
// null (length only); otherwise *recordLength is in/out. Returns 1 or 0.
KAVRA_EXPORT int Ossl_RsaPrivate_d2me(const unsigned char* der, unsigned int derLength,
                                      unsigned char* record, unsigned int* recordLength);
// Normalises an "ME 9" record in place so that p > q (with dp, dq and the coefficient
// to match). Returns 1, or 0 for a malformed record.
KAVRA_EXPORT int Ossl_CriterionPrivateKey(unsigned char* record, unsigned int length);

// ---- DER -----------------------------------------------------------------------------
// DigestInfo of a digest; *outLength is in/out. 1, or 0 (unknown hash, small buffer).
KAVRA_EXPORT int Ossl_DigestEncode(int hashType, unsigned char* out, unsigned int* outLength,
                                   const unsigned char* digest, unsigned int digestLength);
KAVRA_EXPORT int Ossl_DigestDecode(int hashType, unsigned char* digest,
                                   unsigned int* digestLength, const unsigned char* der,
                                   unsigned int derLength);
// The certificate's public value: 64 bytes x || y for an EC point, else the RSA modulus.
// *outLength is in/out. 1, or 0.
KAVRA_EXPORT int Ossl_GetCertPublicKeyN(const unsigned char* cert, unsigned int certLength,
                                        unsigned char* out, unsigned int* outLength);

// ---- Base64 ------------------------------------------------------------------------
// Base64 with a line feed after every 64 characters and at the end. text may be null
// (length only); otherwise *textLength is in/out and a terminating zero is added when
// there is room for it. Returns 0, or -1 when the text does not fit.
KAVRA_EXPORT int Ossl_Base64Encode(const unsigned char* data, unsigned int length, char* text,
                                   unsigned int* textLength);
// Line feeds and blanks are ignored. out may be null (length only); *outLength in/out.
// Returns 1, or 0 on malformed input or a small buffer.
KAVRA_EXPORT int Ossl_Base64Decode(const char* text, unsigned int length, unsigned char* out,
                                   unsigned int* outLength);

// ---- PKCS #7 -------------------------------------------------------------------------
// SignedData around a signature made elsewhere (SHA-1, rsaEncryption). out null: length
// only. content null or empty: detached. Returns 1, or 0.
KAVRA_EXPORT int Ossl_PackP7(const unsigned char* cert, unsigned int certLength,
                             const unsigned char* signature, unsigned int signatureLength,
                             unsigned char* out, unsigned int* outLength,
                             const unsigned char* content, unsigned int contentLength);

// ---- SM2 -----------------------------------------------------------------------------
// Raw r || s (64 bytes) -> DER ECDSA-Sig-Value; *outLength is in/out. Returns 1, or 0.
KAVRA_EXPORT int Ossl_ConvertFormat_SM2(const unsigned char* signature, unsigned int length,
                                        unsigned char* out, unsigned int* outLength);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) for the uncompressed point.
// *zLength is in/out (at least 32). Returns 1 when the point lies on the curve
// (*zLength = 32, or 0 when the digest failed), 0 when it does not.
KAVRA_EXPORT int Ossl_Z_SM3(const unsigned char* point, unsigned int pointLength,
                            const unsigned char* id, unsigned int idLength, unsigned char* z,
                            unsigned int* zLength);
// x, y: 32 bytes each; signature: raw r || s; id: at least 16 bytes when mode != 0.
// Returns 1 valid, 0 otherwise.
KAVRA_EXPORT int Ossl_SM2_Verify(const unsigned char* x, const unsigned char* y,
                                 const unsigned char* message, unsigned int messageLength,
                                 const unsigned char* signature, unsigned int signatureLength,
                                 const unsigned char* id, int mode);
// Encrypts to 04 || x1 || y1 || C2 || C3 (messageLength + 97 bytes); *outLength is
// in/out. Returns that length (also stored in *outLength), or -1 (*outLength = 0).
KAVRA_EXPORT int Ossl_SM2Public_crypt(const unsigned char* x, const unsigned char* y,
                                      const unsigned char* message, unsigned int messageLength,
                                      unsigned char* out, unsigned int* outLength);

#ifdef __cplusplus
}
#endif
