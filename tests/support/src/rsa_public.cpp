/*
 * Builds RSA public keys for tests from big-endian modulus and exponent bytes and checks PKCS#1
 * v1.5 signatures against them, either hashing the data with a given digest or comparing it as the
 * already-formed signed block.
 */
#include "kavra/test/rsa_public.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace kavra::test {

// Each step runs only if the ones before it succeeded, so any failure leaves the key null; the
// caller owns a non-null result, and every intermediate object is freed on every path.
EVP_PKEY* NewRsaPublicKey(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent) {
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1)
        params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

bool RsaSignatureVerifies(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent, const EVP_MD* md,
                          const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) {
    const Pkey key = RsaPublic(modulus, exponent);
    if (!key) return false;
    bool ok = false;
    // With no digest the data is the block itself: the signature's PKCS#1 v1.5 payload must equal
    // it byte for byte.
    if (md) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.get()) == 1 &&
             EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
        EVP_MD_CTX_free(ctx);
    } else {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
        ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_verify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    return ok;
}

}  // namespace kavra::test
