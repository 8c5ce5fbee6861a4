/*
 * Builds OpenSSL public keys from a token object's attributes and uses them in this process to
 * verify signatures and encrypt. PublicKeyOf reads the attributes through ReadAttribute and lets
 * IsSm2Key pick between an SM2 point and an RSA modulus and exponent, then builds an EVP_PKEY
 * through an OSSL_PARAM builder and FromData. VerifySignature and EncryptWithPublicKey take such a
 * key, and for SM2 they convert between the key's raw layouts (r||s, and 04||x||y||C2||C3) and the
 * DER that OpenSSL reads and writes. The Deleter aliases free every OpenSSL object on each return
 * path.
 */
#include "pubkey.h"

#include <kavra/p11_token.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

namespace kavra::p11 {

namespace {

// SM2 identity given to EVP_PKEY_CTX_set1_id; its length is taken as sizeof minus one, so the
// terminating NUL is not part of it (16 bytes).
constexpr char kSm2Id[] = "1234567812345678";

// Turns an OpenSSL free function into a unique_ptr deleter, so each alias below releases its
// object with the matching call.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// A bare stack free would leave the elements allocated; pop_free also frees each ASN1_TYPE.
void FreeAsn1Seq(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using Asn1SeqPtr = std::unique_ptr<ASN1_SEQUENCE_ANY, Deleter<ASN1_SEQUENCE_ANY, FreeAsn1Seq>>;

// Imports the parameters as a public-only key. Returns null on any failure; on success the
// returned pointer owns the key, and the context is freed here on every path.
EvpPkeyPtr FromData(const char* type, OSSL_PARAM* params) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
        return nullptr;
    }
    return EvpPkeyPtr(key);
}

// The modulus and exponent are big-endian bytes. n and e stay alive until OSSL_PARAM_BLD_to_param,
// because the builder refers to them until the parameters are built.
EvpPkeyPtr RsaKey(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent) {
    BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    BnPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
        return nullptr;
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    return params ? FromData("RSA", params.get()) : nullptr;
}

EvpPkeyPtr Sm2Key(const std::vector<uint8_t>& point) {
    // The key's point is x||y; also accept 04||x||y and a DER OCTET STRING around it.
    std::vector<uint8_t> pub;
    // A 64-byte x||y gets a 0x04 prefix, giving the 65-byte uncompressed point that OpenSSL
    // expects.
    if (point.size() == 64) {
        pub.push_back(0x04);
        pub.insert(pub.end(), point.begin(), point.end());
    } else if (point.size() == 65 && point[0] == 0x04) {
        pub = point;
    } else if (point.size() == 67 && point[0] == 0x04 && point[1] == 0x41 && point[2] == 0x04) {
        pub.assign(point.begin() + 2, point.end());
    } else {
        return nullptr;
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size())) {
        return nullptr;
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    return params ? FromData("SM2", params.get()) : nullptr;
}

// Any EC key, not only one named SM2, takes the SM2 paths below.
bool IsSm2(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC"); }

}  // namespace

// Combined hash-and-sign mechanisms map to their digest. CKM_RSA_PKCS and CKM_SM2 are handled in
// VerifySignature before this is called, and any other mechanism gives null, which becomes
// CKR_MECHANISM_INVALID.
const EVP_MD* DigestOf(CK_MECHANISM_TYPE mechanism) {
    switch (mechanism) {
        case CKM_MD5_RSA_PKCS: return EVP_md5();
        case CKM_SHA1_RSA_PKCS: return EVP_sha1();
        case CKM_SHA256_RSA_PKCS: return EVP_sha256();
        case CKM_SHA384_RSA_PKCS: return EVP_sha384();
        case CKM_SHA512_RSA_PKCS: return EVP_sha512();
        case CKM_SM3_RSA_PKCS:
        case CKM_SM2_SM3: return EVP_sm3();
        default: return nullptr;
    }
}

// Reads in two calls: the first, with no buffer, learns the length, and the second fills a buffer
// of that size. Values over 65536 bytes or unavailable are refused. A zero-length value returns
// true with an empty vector, so callers check for empty.
bool ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& value) {
    CK_ATTRIBUTE attr{type, nullptr, 0};
    if (P11_TOKEN_GetAttribute(object, &attr, 1) != 0 || attr.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        attr.ulValueLen > 65536) {
        return false;
    }
    value.resize(attr.ulValueLen);
    attr.pValue = value.data();
    if (P11_TOKEN_GetAttribute(object, &attr, 1) != 0) return false;
    // Shrinks to the length the second call actually wrote.
    value.resize(attr.ulValueLen);
    return true;
}

bool IsSm2Key(CK_OBJECT_HANDLE object) {
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE attr{CKA_KEY_TYPE, &type, sizeof type};
    // The key type decides first; failing that, a CKA_SM2_KEY byte of 1 marks the object as SM2.
    if (P11_TOKEN_GetAttribute(object, &attr, 1) == 0 && (type == CKK_SM2 || type == CKK_EC)) return true;
    CK_BYTE sm2 = 0;
    CK_ATTRIBUTE mark{CKA_SM2_KEY, &sm2, 1};
    return P11_TOKEN_GetAttribute(object, &mark, 1) == 0 && sm2 == 1;
}

EvpPkeyPtr PublicKeyOf(CK_OBJECT_HANDLE object) {
    std::vector<uint8_t> value;
    if (IsSm2Key(object)) {
        return ReadAttribute(object, CKA_EC_POINT, value) ? Sm2Key(value) : nullptr;
    }
    if (!ReadAttribute(object, CKA_MODULUS, value) || value.empty()) return nullptr;
    std::vector<uint8_t> exponent;
    // A missing or empty exponent defaults to 01 00 01, which is 65537.
    if (!ReadAttribute(object, CKA_PUBLIC_EXPONENT, exponent) || exponent.empty()) exponent = {0x01, 0x00, 0x01};
    return RsaKey(value, exponent);
}

// Raw signatures are r||s with 32 bytes each. r and s belong to sig only once ECDSA_SIG_set0
// succeeds, so on failure they are freed here.
bool Sm2RawToDer(const uint8_t* raw, size_t rawLen, std::vector<uint8_t>& der) {
    if (rawLen != 64) return false;
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // The first i2d call, with no output, only sizes the DER.
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return false;
    der.resize(static_cast<size_t>(len));
    unsigned char* p = der.data();
    return i2d_ECDSA_SIG(sig.get(), &p) == len;
}

CK_RV VerifySignature(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, const uint8_t* data, size_t dataLen,
                      const uint8_t* signature, size_t signatureLen) {
    std::vector<uint8_t> sm2Der;
    // SM2 signatures must be exactly 64 raw bytes and are converted to DER for OpenSSL. An RSA
    // signature must match the modulus size, for example 256 bytes for a 2048-bit key.
    if (IsSm2(key)) {
        if (signatureLen != 64) return CKR_SIGNATURE_LEN_RANGE;
        if (!Sm2RawToDer(signature, signatureLen, sm2Der)) return CKR_SIGNATURE_INVALID;
        signature = sm2Der.data();
        signatureLen = sm2Der.size();
    } else if (signatureLen != static_cast<size_t>(EVP_PKEY_get_size(key))) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (mechanism == CKM_RSA_PKCS || mechanism == CKM_SM2) {
        // The caller supplies the prepared block (RSA) or the digest e (SM2).
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
        if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return CKR_FUNCTION_FAILED;
        if (mechanism == CKM_RSA_PKCS && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
            return CKR_FUNCTION_FAILED;
        }
        return EVP_PKEY_verify(ctx.get(), signature, signatureLen, data, dataLen) == 1 ? CKR_OK
                                                                                     : CKR_SIGNATURE_INVALID;
    }
    const EVP_MD* md = DigestOf(mechanism);
    if (!md) return CKR_MECHANISM_INVALID;
    EvpMdCtxPtr mctx(EVP_MD_CTX_new());
    if (!mctx) return CKR_HOST_MEMORY;
    if (IsSm2(key)) {
        PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
        // The identity must be on the key context before DigestVerifyInit, so that OpenSSL's SM2
        // verification hashes it into the digest.
        if (!pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kSm2Id, sizeof kSm2Id - 1) <= 0) return CKR_FUNCTION_FAILED;
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
        if (EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key) <= 0) return CKR_FUNCTION_FAILED;
        const int ok = EVP_DigestVerify(mctx.get(), signature, signatureLen, data, dataLen);
        // Detaches pctx before it is freed at the end of this block, because the digest context
        // does not own it.
        EVP_MD_CTX_set_pkey_ctx(mctx.get(), nullptr);
        return ok == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    if (EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key) <= 0) return CKR_FUNCTION_FAILED;
    return EVP_DigestVerify(mctx.get(), signature, signatureLen, data, dataLen) == 1 ? CKR_OK
                                                                                     : CKR_SIGNATURE_INVALID;
}

size_t CiphertextLength(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, size_t dataLen) {
    // SM2 ciphertext is 04||x||y (65 bytes) plus C2 (dataLen) plus C3 (32), so 16 bytes of data
    // give 113. For RSA it is the modulus size.
    if (IsSm2(key)) return 1 + 64 + dataLen + 32;
    return static_cast<size_t>(EVP_PKEY_get_size(key));
}

CK_RV EncryptWithPublicKey(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, const uint8_t* data, size_t dataLen,
                           std::vector<uint8_t>& out) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return CKR_FUNCTION_FAILED;
    const bool sm2 = IsSm2(key);
    if (!sm2) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return CKR_FUNCTION_FAILED;
        // PKCS#1 v1.5 padding takes 11 bytes, so a 256-byte modulus takes at most 245 bytes of
        // data.
        if (dataLen + 11 > static_cast<size_t>(EVP_PKEY_get_size(key))) return CKR_DATA_LEN_RANGE;
    }
    size_t length = 0;
    // The first call only sizes the output; the second may write less, hence the resize.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data, dataLen) <= 0) return CKR_FUNCTION_FAILED;
    std::vector<uint8_t> raw(length);
    if (EVP_PKEY_encrypt(ctx.get(), raw.data(), &length, data, dataLen) <= 0) return CKR_FUNCTION_FAILED;
    raw.resize(length);
    if (!sm2) {
        out = std::move(raw);
        return CKR_OK;
    }
    // OpenSSL writes SEQUENCE { x, y, C3, C2 }; the key reads 04||x||y||C2||C3.
    const unsigned char* p = raw.data();
    Asn1SeqPtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(raw.size())));
    // Exactly four elements of the expected types are checked before any is read.
    if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) return CKR_FUNCTION_FAILED;
    const ASN1_TYPE* x = sk_ASN1_TYPE_value(seq.get(), 0);
    const ASN1_TYPE* y = sk_ASN1_TYPE_value(seq.get(), 1);
    const ASN1_TYPE* c3 = sk_ASN1_TYPE_value(seq.get(), 2);
    const ASN1_TYPE* c2 = sk_ASN1_TYPE_value(seq.get(), 3);
    if (x->type != V_ASN1_INTEGER || y->type != V_ASN1_INTEGER || c3->type != V_ASN1_OCTET_STRING ||
        c2->type != V_ASN1_OCTET_STRING) {
        return CKR_FUNCTION_FAILED;
    }
    out.assign(1, 0x04);
    for (const ASN1_TYPE* coordinate : {x, y}) {
        BnPtr bn(ASN1_INTEGER_to_BN(coordinate->value.integer, nullptr));
        uint8_t buf[32];
        // Pads each coordinate to 32 bytes, so a coordinate with leading zero bytes keeps its
        // width; a larger coordinate fails.
        if (!bn || BN_bn2binpad(bn.get(), buf, sizeof buf) != 32) return CKR_FUNCTION_FAILED;
        out.insert(out.end(), buf, buf + 32);
    }
    out.insert(out.end(), ASN1_STRING_get0_data(c2->value.octet_string),
               ASN1_STRING_get0_data(c2->value.octet_string) + ASN1_STRING_length(c2->value.octet_string));
    out.insert(out.end(), ASN1_STRING_get0_data(c3->value.octet_string),
               ASN1_STRING_get0_data(c3->value.octet_string) + ASN1_STRING_length(c3->value.octet_string));
    return CKR_OK;
}

}  // namespace kavra::p11
