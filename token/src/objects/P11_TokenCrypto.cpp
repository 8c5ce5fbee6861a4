// P11_TOKEN_* exports that compute: signing with a device key pair, host digests, key
// pair generation, PKCS#7 packaging and Base64.
#include <openssl/evp.h>

#include <cstring>

#include "kavra/ossl.h"
#include "kavra/p11_token.h"
#include "kavra/token_api.h"
#include "objects/P11Mechanisms.h"
#include "objects/P11ObjectList.h"
#include "objects/p11_guard.h"
#include "keys/key_ops.h"

using namespace Kavra;

namespace {

// Room for the largest signature the device call may write; a larger reported length is rejected
// before any copy.
constexpr uint32_t kSignatureMax = 256;
constexpr CK_ULONG kDigestMax = 64;

// Narrows a PKCS#11 length to the device API's 32-bit width, throwing rather than truncating;
// where CK_ULONG is 64-bit, 0x100000000 throws instead of becoming 0.
uint32_t Length32(CK_ULONG length) {
    if (length > 0xFFFFFFFFUL) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    return static_cast<uint32_t>(length);
}

// Copies a result into the caller's buffer of *capacity bytes; too small: 0xE0110055
// with the needed length reported.
unsigned long CopyOut(const unsigned char* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* capacity) {
    // Only a real buffer is checked: a null out is a length query that reports length and returns
    // 0. The capacity pointer must be non-null in every case.
    if (out != nullptr && *capacity < length) {
        *capacity = length;
        return KAVRA_ERR_P11_BUFFER_TOO_SMALL;
    }
    if (out != nullptr) std::memcpy(out, data, length);
    *capacity = length;
    return 0;
}

// Maps a sign hash flag to the OpenSSL digest used for host hashing; any other flag gives null,
// which SignHashedOnHost turns into KAVRA_ERR_UNSUPPORTED.
const EVP_MD* HostDigestOf(uint32_t hashFlag) {
    switch (hashFlag) {
    case kSignMd5:
        return EVP_md5();
    case kSignSha1:
        return EVP_sha1();
    case kSignSha256:
        return EVP_sha256();
    case kSignSha384:
        return EVP_sha384();
    case kSignSha512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// The key lacks the device-hashed variant (MD5 signing is often switched off): hash on
// the host and sign the DigestInfo as prepared PKCS#1 v1.5 input, which gives the same
// signature.
KAVRA_RV SignHashedOnHost(uint32_t slot, unsigned container, uint32_t hashFlag, const CK_BYTE* data, uint32_t length,
                          unsigned char* signature, uint32_t* produced) {
    const EVP_MD* md = HostDigestOf(hashFlag);
    std::size_t prefixLength = 0, digestLength = 0;
    const unsigned char* prefix = DigestInfoPrefix(hashFlag, prefixLength, digestLength);
    if (md == nullptr || prefix == nullptr) return KAVRA_ERR_UNSUPPORTED;
    // The DigestInfo prefix is copied first and EVP_Digest writes the digest right after it, so
    // the buffer ends up holding the complete DigestInfo.
    unsigned char info[19 + 64];
    std::memcpy(info, prefix, prefixLength);
    unsigned int size = 0;
    // A digest whose length differs from the one the prefix expects would produce a malformed
    // DigestInfo, so it fails here.
    if (EVP_Digest(data, length, info + prefixLength, &size, md, nullptr) != 1 || size != digestLength)
        return KAVRA_ERR_P11_DIGEST;
    return KavraT_RsaSign(slot, container, kSignPlainPkcs1 | kSignPrepared, info,
                          static_cast<uint32_t>(prefixLength + digestLength), signature, produced);
}

}  // namespace

extern "C" {

unsigned long P11_TOKEN_Sign(CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism, const CK_BYTE* data, CK_ULONG dataLen,
                             CK_BYTE* signature, CK_ULONG* signatureLen) {
    return P11Guarded("P11_TOKEN_Sign", [&]() -> unsigned long {
        // Null data is allowed only with zero length. signature may be null, since that is a
        // length query.
        if (mechanism == nullptr || signatureLen == nullptr || (data == nullptr && dataLen != 0))
            P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        CP11ObjectList& list = CP11ObjectList::Instance();
        list.Refresh();
        list.Revive(key);
        CK_BBOOL canSign = CK_FALSE;
        CK_KEY_TYPE keyType = 0;
        CK_ATTRIBUTE attrs[2] = {{CKA_SIGN, &canSign, sizeof(canSign)}, {CKA_KEY_TYPE, &keyType, sizeof(keyType)}};
        list.GetAttribute(key, attrs, 2, true);
        // Only keys held in a device key pair sign; no container counts as container 0.
        const unsigned container = list.GetObject(key)->GetValue_Byte(CKA_CONTAINER_INDEX, 0);
        // Keys outside a device key pair are refused with a PKCS#11 code, not a device code.
        if (container == 0) return CKR_FUNCTION_NOT_SUPPORTED;

        // EC keys take the same path as SM2 keys: EC point for the size, no host-hashing fallback.
        const bool sm2 = keyType == CKK_SM2 || keyType == CKK_EC;
        unsigned char sizeValue[256];
        // The signature length is taken to be the length of this public value (the EC point, or
        // the modulus); a null signature gets that length back without signing.
        CK_ATTRIBUTE sizeAttr{sm2 ? CKA_EC_POINT : CKA_MODULUS, sizeValue, sizeof(sizeValue)};
        list.GetAttribute(key, &sizeAttr, 1, true);
        if (signature == nullptr) {
            *signatureLen = sizeAttr.ulValueLen;
            return 0;
        }

        const uint32_t slot = static_cast<uint32_t>(list.GetSlotID(key));
        const uint32_t length = Length32(dataLen);
        uint32_t flags = SignFlagsFor(mechanism->mechanism);
        // A mechanism parameter whose first 4 bytes are nonzero marks the input as already hashed
        // (prepared). A shorter parameter is ignored.
        if (mechanism->pParameter != nullptr && mechanism->ulParameterLen >= 4) {
            uint32_t first = 0;
            std::memcpy(&first, mechanism->pParameter, sizeof(first));
            if (first != 0) flags |= kSignPrepared;
        }

        // The slot's configuration is kept by the list, and the key size follows from the
        // public value: the key is asked only for the signature itself.
        const _S_DEV_CONFIG& config = list.SlotConfig(list.GetSlotID(key));
        // A key size is derived from the public value's length: SM2 gives 8, a 128-byte modulus
        // 16, a 256-byte modulus 32, and any other length 0.
        const uint8_t keySize = sm2 ? 8 : sizeAttr.ulValueLen == 128 ? 16 : sizeAttr.ulValueLen == 256 ? 32 : 0;
        auto sign = [&](uint32_t signFlags, const CK_BYTE* in, uint32_t inLength, unsigned char* sig,
                        uint32_t* sigLength) {
            return RsaSignKnown(slot, config, keySize, container, signFlags, in, inLength, sig, sigLength);
        };
        unsigned char out[kSignatureMax];
        uint32_t produced = sizeof(out);
        KAVRA_RV rv;
        // Raw PKCS#1 input is split: a recognised DigestInfo is signed from its digest with the
        // matching hash flag. Any other input is signed as-is as prepared data.
        if (mechanism->mechanism == CKM_RSA_PKCS) {
            uint32_t hashFlag = 0;
            std::size_t offset = 0;
            if (MatchDigestInfo(data, length, hashFlag, offset)) {
                // A DigestInfo: the digest is signed as a prepared digest of its hash, so
                // the key builds the same DigestInfo and the result is its PKCS#1 v1.5
                // signature.
                rv = sign(hashFlag | kSignPrepared, data + offset, static_cast<uint32_t>(length - offset), out,
                          &produced);
            } else {
                // The flags come from SignFlagsFor for CKM_RSA_PKCS, plus any prepared bit set
                // from the parameter.
                rv = sign(flags | kSignPrepared, data, length, out, &produced);
            }
        } else {
            rv = sign(flags, data, length, out, &produced);
            // Only RSA keys hashing unprepared data fall back to host hashing when the device
            // reports the variant unsupported. produced is reset because the failed attempt may
            // have changed it.
            if (rv == KAVRA_ERR_UNSUPPORTED && !sm2 && (flags & kSignPrepared) == 0) {
                produced = sizeof(out);
                rv = SignHashedOnHost(slot, container, flags, data, length, out, &produced);
            }
        }
        if (rv != 0) {
            // A refusal may come from another key in the slot: read the configuration
            // again next time.
            list.ForgetSlotConfig(list.GetSlotID(key));
            return rv;
        }
        // A length beyond the local buffer would make CopyOut read past it, so it is rejected.
        if (produced > sizeof(out)) P11_THROW(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
        return CopyOut(out, produced, signature, signatureLen);
    });
}

unsigned long P11_TOKEN_DigestInit(CK_SLOT_ID, void** context, CK_MECHANISM_TYPE type) {
    return P11Guarded("P11_TOKEN_DigestInit", [&]() -> unsigned long {
        if (context == nullptr) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        // HostHashFor returns 0 for a mechanism with no host digest, which is reported as
        // CKR_MECHANISM_INVALID. On success Ossl_DigestInit stores the new context in *context.
        const int hash = HostHashFor(type);
        if (hash == 0) return CKR_MECHANISM_INVALID;
        if (Ossl_DigestInit(context, hash) != 1) return KAVRA_ERR_P11_DIGEST;
        return 0;
    });
}

namespace {

// Feeds data in pieces of at most 0x40000000 bytes so each fits the unsigned int length; a
// 0xC0000000-byte input goes in as three pieces. Zero length with null data succeeds without
// calling update.
bool DigestUpdateAll(void* context, const CK_BYTE* data, CK_ULONG length) {
    if (data == nullptr && length != 0) return false;
    while (length > 0) {
        const unsigned int piece = length > 0x40000000UL ? 0x40000000U : static_cast<unsigned int>(length);
        if (Ossl_DigestUpdate(context, data, piece) != 1) return false;
        data += piece;
        length -= piece;
    }
    return true;
}

unsigned long FinishDigest(void* context, CK_BYTE* digest, CK_ULONG* digestLen) {
    unsigned char value[kDigestMax];
    unsigned int size = sizeof(value);
    // The final step runs before any buffer check, so a length query or a too-small buffer still
    // ends the digest. A size of 0 or above 64 counts as failure.
    if (Ossl_DigestFinal(context, value, &size) != 1 || size == 0 || size > sizeof(value)) return KAVRA_ERR_P11_DIGEST;
    if (digestLen == nullptr) return KAVRA_ERR_INVAILDPARAM;
    return CopyOut(value, size, digest, digestLen);
}

}  // namespace

unsigned long P11_TOKEN_Digest(CK_SLOT_ID, void* context, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest,
                               CK_ULONG* digestLen) {
    return P11Guarded("P11_TOKEN_Digest", [&]() -> unsigned long {
        if (context == nullptr) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        if (!DigestUpdateAll(context, data, dataLen)) {
            // A failed update still ends the context, so the caller never holds an open one after
            // this error.
            Ossl_DigestFinal(context, nullptr, nullptr);  // releases the context
            return KAVRA_ERR_P11_DIGEST;
        }
        return FinishDigest(context, digest, digestLen);
    });
}

unsigned long P11_TOKEN_DigestUpdate(CK_SLOT_ID, void* context, const CK_BYTE* data, CK_ULONG dataLen) {
    return P11Guarded("P11_TOKEN_DigestUpdate", [&]() -> unsigned long {
        if (context == nullptr) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        return DigestUpdateAll(context, data, dataLen) ? 0 : KAVRA_ERR_P11_DIGEST;
    });
}

unsigned long P11_TOKEN_DigestFinal(CK_SLOT_ID, void* context, CK_BYTE* digest, CK_ULONG* digestLen) {
    return P11Guarded("P11_TOKEN_DigestFinal", [&]() -> unsigned long {
        if (context == nullptr) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        return FinishDigest(context, digest, digestLen);
    });
}

unsigned long P11_TOKEN_GeneratePairKey(CK_SLOT_ID slotID, CK_ULONG modulusBits, const CK_BYTE* exponent,
                                        CK_ULONG exponentLen, CK_BYTE* container, CK_BYTE* publicValue,
                                        CK_ULONG* publicLen) {
    return P11Guarded("P11_TOKEN_GeneratePairKey", [&]() -> unsigned long {
        if (container == nullptr || publicLen == nullptr || slotID > 0xFFFFFFFFUL)
            P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        const uint32_t slot = static_cast<uint32_t>(slotID);
        // SM2 is chosen only when both exponent and its length are absent; an exponent pointer
        // with zero length still means RSA.
        const bool sm2 = exponent == nullptr && exponentLen == 0;
        // SM2 keys are 256-bit whatever size the caller names.
        const uint32_t bits = sm2 ? 256u : Length32(modulusBits);
        uint32_t number = 0;
        KAVRA_RV rv = KavraT_GeneratePairKey(slot, &number, bits, exponent, Length32(exponentLen));
        if (rv != 0) return rv;
        // The device's container number must fit the single output byte and cannot be 0, since 0
        // means no container elsewhere.
        if (number == 0 || number > 0xFF) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        *container = static_cast<CK_BYTE>(number);

        unsigned char record[kKeyRecordSize];
        uint32_t length = sizeof(record);
        rv = KavraT_ExportPairKey(slot, number, sm2 ? (kKeyFlagSm2Point | kKeyFlagPublic) : kKeyFlagPublic, record,
                                  &length);
        if (rv != 0) return rv;
        if (length < 12 || length > sizeof(record)) P11_THROW(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
        // The public value's length is read as a little-endian 32-bit word at byte 4 of the
        // exported record.
        const uint32_t n = ARX::Helper::LittleEndian::UInt32FromBytes(record + 4);
        // The public value starts a third of the way into the record, one byte later for SM2; a
        // 300-byte record gives offset 100, or 101 for SM2.
        const uint32_t offset = length / 3 + (sm2 ? 1u : 0u);
        // Checked so offset plus n stays inside the record without overflowing the addition.
        if (offset > length || n > length - offset) P11_THROW(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
        return CopyOut(record + offset, n, publicValue, publicLen);
    });
}

unsigned long P11_TOKEN_SignPKCS7(const CK_BYTE* certificate, CK_ULONG certificateLen, const CK_BYTE* signature,
                                  CK_ULONG signatureLen, const CK_BYTE* content, CK_ULONG contentLen, CK_BYTE* output,
                                  CK_ULONG* outputLen) {
    return P11Guarded("P11_TOKEN_SignPKCS7", [&]() -> unsigned long {
        // Missing pointers give KAVRA_ERR_GENERAL here, not KAVRA_ERR_INVAILDPARAM as in the other
        // exports. Content is optional, and a null content is packed with length 0.
        if (outputLen == nullptr || certificate == nullptr || signature == nullptr) return KAVRA_ERR_GENERAL;
        const uint32_t certLength = Length32(certificateLen);
        const uint32_t sigLength = Length32(signatureLen);
        const uint32_t contLength = content ? Length32(contentLen) : 0u;
        unsigned int needed = 0;
        // First pass with a null output only measures the PKCS#7 length; the second pass writes
        // it.
        if (Ossl_PackP7(certificate, certLength, signature, sigLength, nullptr, &needed, content, contLength) != 1)
            return KAVRA_ERR_GENERAL;
        if (output == nullptr) {
            *outputLen = needed;
            return 0;
        }
        // A short buffer gets the needed length back but is reported as KAVRA_ERR_GENERAL, not the
        // buffer-too-small code.
        if (*outputLen < needed) {
            *outputLen = needed;
            return KAVRA_ERR_GENERAL;
        }
        // The capacity is clamped to the unsigned int the packer takes; the clamp only applies
        // where CK_ULONG is wider than 32 bits.
        unsigned int working = *outputLen > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<unsigned int>(*outputLen);
        if (Ossl_PackP7(certificate, certLength, signature, sigLength, output, &working, content, contLength) != 1)
            return KAVRA_ERR_GENERAL;
        *outputLen = working;
        return 0;
    });
}

unsigned long P11_TOKEN_Base64Encode(const CK_BYTE* input, CK_ULONG inputLen, CK_BYTE* output, CK_ULONG* outputLen) {
    return P11Guarded("P11_TOKEN_Base64Encode", [&]() -> unsigned long {
        if (outputLen == nullptr || (input == nullptr && inputLen != 0))
            P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        const uint32_t length = Length32(inputLen);
        unsigned int needed = 0;
        // Ossl_Base64Encode signals success with 0, unlike Ossl_Base64Decode and Ossl_PackP7,
        // which return 1.
        if (Ossl_Base64Encode(input, length, nullptr, &needed) != 0) return KAVRA_ERR_GENERAL;
        if (output == nullptr) {
            *outputLen = needed;
            return 0;
        }
        if (*outputLen < needed) {
            *outputLen = needed;
            return KAVRA_ERR_P11_BUFFER_TOO_SMALL;
        }
        unsigned int working = *outputLen > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<unsigned int>(*outputLen);
        if (Ossl_Base64Encode(input, length, reinterpret_cast<char*>(output), &working) != 0) return KAVRA_ERR_GENERAL;
        *outputLen = working;
        return 0;
    });
}

unsigned long P11_TOKEN_Base64Decode(const CK_BYTE* input, CK_ULONG inputLen, CK_BYTE* output, CK_ULONG* outputLen) {
    return P11Guarded("P11_TOKEN_Base64Decode", [&]() -> unsigned long {
        if (outputLen == nullptr || (input == nullptr && inputLen != 0))
            P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        const uint32_t length = Length32(inputLen);
        const char* text = reinterpret_cast<const char*>(input);
        unsigned int needed = 0;
        // Any decoding failure, including malformed text, is reported as KAVRA_ERR_INVAILDDATA.
        if (Ossl_Base64Decode(text, length, nullptr, &needed) != 1) return KAVRA_ERR_INVAILDDATA;
        if (output == nullptr) {
            *outputLen = needed;
            return 0;
        }
        if (*outputLen < needed) {
            *outputLen = needed;
            return KAVRA_ERR_P11_BUFFER_TOO_SMALL;
        }
        unsigned int working = *outputLen > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<unsigned int>(*outputLen);
        if (Ossl_Base64Decode(text, length, output, &working) != 1) return KAVRA_ERR_INVAILDDATA;
        *outputLen = working;
        return 0;
    });
}

}  // extern "C"
