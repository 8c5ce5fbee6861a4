/*
 * Builds SM2 public keys from raw 64-byte coordinates and verifies SM2 signatures given as raw
 * 64-byte r and s, turning them into the DER form OpenSSL's verifier reads.
 */
#include "kavra/test/sm2_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

namespace kavra::test {

Pkey Sm2Public(const std::vector<uint8_t>& xy) {
    // Only two 32-byte coordinates are accepted; the 0x04 prefix makes them an uncompressed point.
    if (xy.size() != 64) return nullptr;
    std::vector<uint8_t> point(1, 0x04);
    point.insert(point.end(), xy.begin(), xy.end());
    // The parameters point into point's buffer, which stays alive until fromdata has run.
    OSSL_PARAM params[3] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

bool VerifySm2(EVP_PKEY* key, const std::vector<uint8_t>& message, const std::vector<uint8_t>& rs) {
    if (!key || rs.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return false;
    // r is the first 32 bytes and s the last 32, both big-endian; set0 hands both numbers to sig,
    // so they are freed with it.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    // The standard's default identity; OpenSSL 3.0 itself defaults to an empty one.
    EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    // Attached before DigestVerifyInit so that the identity applies; the digest context does not
    // take it over, hence the separate free.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    const bool ok = derLen > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<size_t>(derLen), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    return ok;
}

}  // namespace kavra::test
