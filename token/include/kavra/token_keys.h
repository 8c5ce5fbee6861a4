/* Key pairs on the key: generation, import and export, RSA and SM2 encryption,
 * decryption, signing (also confirmed on the key's button) and verification, and the
 * key's symmetric calculation. */
#ifndef KAVRA_TOKEN_KEYS_H
#define KAVRA_TOKEN_KEYS_H

#include "kavra/token_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key flags of import and export. */
#define KAVRA_KEY_PRIVATE      0x10000u
/* Each key flag is a single bit from 0x10000 upward, leaving the low 16 bits of the flags word
   clear. */
#define KAVRA_KEY_PUBLIC_PART  0x20000u
#define KAVRA_KEY_WRAPPED      0x40000u
#define KAVRA_KEY_SM2_POINT    0x80000u

/* Signing flags. */
#define KAVRA_SIGN_MD5         0x10000u
/* SHA1 through SHA384 reuse the values of the key flags above, and MD5 matches KAVRA_KEY_PRIVATE,
   so a flags word means something only against the set its function takes. */
#define KAVRA_SIGN_SHA1        0x20000u
#define KAVRA_SIGN_SHA256      0x40000u
#define KAVRA_SIGN_SHA384      0x80000u
#define KAVRA_SIGN_SHA512      0x100000u
#define KAVRA_SIGN_RSA_SM3     0x200000u
#define KAVRA_SIGN_PKCS1       0x400000u
#define KAVRA_SIGN_SM2         0x800000u
/* This flag stands apart from the run 0x10000 to 0x800000; the bits from 0x1000000 to 0x10000000
   are unused. */
#define KAVRA_SIGN_PREPARED    0x20000000u

/* Output lengths (sig, out, record lengths) are in/out: a non-zero value on entry is
 * the capacity of the buffer, which a longer result does not overrun. */
KAVRA_EXPORT KAVRA_RV KavraT_GeneratePairKey(uint32_t slot, uint32_t* keyNumber, uint32_t bits,
                                             const uint8_t* exponent, uint32_t exponentLen);
/* keyNumber is a pointer here and in KavraT_GeneratePairKey, but a value in KavraT_ExportPairKey
   and in the operations, so only these two calls can write back the key pair's number. */
KAVRA_EXPORT KAVRA_RV KavraT_ImportPairKey(uint32_t slot, uint32_t* keyNumber, uint32_t flags,
                                           const uint8_t* record, uint32_t length);
/* The record length follows the in/out rule above, so a capacity given on entry bounds what is
   written into record. */
KAVRA_EXPORT KAVRA_RV KavraT_ExportPairKey(uint32_t slot, uint32_t keyNumber, uint32_t flags, uint8_t* record,
                                           uint32_t* length);
KAVRA_EXPORT KAVRA_RV KavraT_RsaEncrypt(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen,
                                        uint8_t* out, uint32_t* outLen);
KAVRA_EXPORT KAVRA_RV KavraT_RsaDecrypt(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen,
                                        uint8_t* out, uint32_t* outLen);
KAVRA_EXPORT KAVRA_RV KavraT_RsaSign(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* in,
                                     uint32_t inLen, uint8_t* sig, uint32_t* sigLen);
/* Takes exactly the parameters of KavraT_RsaSign, so a caller can switch between the two without
   changing its arguments. */
KAVRA_EXPORT KAVRA_RV KavraT_RsaSign_Crucial(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* in,
                                             uint32_t inLen, uint8_t* sig, uint32_t* sigLen);
/* sig is const while hash is a writable buffer with an in/out length, so the hash comes out of the
   call instead of being supplied for comparison. */
KAVRA_EXPORT KAVRA_RV KavraT_RsaVerify(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* sig,
                                       uint32_t sigLen, uint8_t* hash, uint32_t* hashLen);
/* algorithm is one byte here but 32 bits in KavraT_DevAlgCalcInit, and key comes without a length
   argument in both calls. */
KAVRA_EXPORT KAVRA_RV KavraT_DevAlgCalc(uint32_t slot, uint8_t algorithm, uint32_t mode, const uint8_t* key,
                                        const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
KAVRA_EXPORT KAVRA_RV KavraT_EccSign(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* hash,
                                     uint32_t hashLen, uint8_t* sig, uint32_t* sigLen);
/* Same shape as KavraT_RsaVerify: the signature goes in and hash receives the output. */
KAVRA_EXPORT KAVRA_RV KavraT_EccVerify(uint32_t slot, uint32_t keyNumber, uint32_t flags, const uint8_t* sig,
                                       uint32_t sigLen, uint8_t* hash, uint32_t* hashLen);
/* Unlike the signing and verification calls, there is no flags word, so the key number alone
   selects the key pair. */
KAVRA_EXPORT KAVRA_RV KavraT_EccEncrypt(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen,
                                        uint8_t* out, uint32_t* outLen);
KAVRA_EXPORT KAVRA_RV KavraT_EccDecrypt(uint32_t slot, uint32_t keyNumber, const uint8_t* in, uint32_t inLen,
                                        uint8_t* out, uint32_t* outLen);
/* throws */
KAVRA_EXPORT KAVRA_RV KavraT_ImportRSAPairKey(uint32_t slot, uint32_t wrapKey, uint32_t* keyNumber, uint32_t p2,
                                              const uint8_t* blockA, uint32_t lenA, const uint8_t* blockB,
                                              uint32_t lenB);
/* throws */
KAVRA_EXPORT KAVRA_RV KavraT_ImportECCPairKey(uint32_t slot, uint32_t wrapKey, uint32_t* keyNumber, uint32_t p2,
                                              const uint8_t* blockA, uint32_t lenA, const uint8_t* blockB,
                                              uint32_t lenB, const uint8_t* blockC, uint32_t lenC);
/* throws */
KAVRA_EXPORT KAVRA_RV KavraT_DevAlgCalcInit(uint32_t slot, uint32_t algorithm, uint32_t mode, const uint8_t* key,
                                            const uint8_t* data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* KAVRA_TOKEN_KEYS_H */
