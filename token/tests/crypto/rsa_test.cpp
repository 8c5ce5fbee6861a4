// RSA helpers: DER conversions, public- and private-key operations, "ME 9" records.
#include <kavra/ossl.h>

#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>

#include "crypto_test_util.h"

using namespace kavra::test;

namespace {

struct RsaParts {
    // Modulus, public exponent and private exponent, each as big-endian bytes without leading
    // zeros.
    Bytes n, e, d;
};

RsaParts Parts(EVP_PKEY* key) {
    return {BnParam(key, OSSL_PKEY_PARAM_RSA_N), BnParam(key, OSSL_PKEY_PARAM_RSA_E),
            BnParam(key, OSSL_PKEY_PARAM_RSA_D)};
}

Bytes EvpCrypt(EVP_PKEY* key, const Bytes& in, int pad, bool sign) {
    // With sign set, this runs the raw RSA private-key operation with the given padding on in.
    // Otherwise it runs private decryption. The output starts at modulus size, and any failure
    // returns empty bytes.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t len = out.size();
    if (sign) {
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, pad);
        if (EVP_PKEY_sign(ctx, out.data(), &len, in.data(), in.size()) != 1) len = 0;
    } else {
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, pad);
        if (EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()) != 1) len = 0;
    }
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
}

// Reads a little-endian 32-bit value, independent of the host byte order.
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

Bytes Component(const Bytes& rec, unsigned i) {
    // The record is nine equal slots of rec.size()/9 bytes. Slot 0 holds a 4-byte magic followed
    // by eight 4-byte lengths. Component i starts at slot i+1. For a 1024-bit key the slot is 128
    // bytes, so component 3 starts at byte 512 and its length sits at bytes 16 to 19.
    size_t slot = rec.size() / 9;
    uint32_t len = Le32(rec.data() + 4 * (i + 1));
    return Bytes(rec.begin() + static_cast<long>(slot * (i + 1)),
                 rec.begin() + static_cast<long>(slot * (i + 1) + len));
}

void SetComponent(Bytes& rec, unsigned i, const Bytes& v) {
    size_t slot = rec.size() / 9;
    // The whole slot is zeroed first, so a shorter value leaves none of the old bytes behind.
    std::memset(rec.data() + slot * (i + 1), 0, slot);
    std::memcpy(rec.data() + slot * (i + 1), v.data(), v.size());
    uint32_t len = static_cast<uint32_t>(v.size());
    std::memcpy(rec.data() + 4 * (i + 1), &len, 4);
}

// A key built from the record's components; signing with it uses the CRT values.
bool RecordSignsCorrectly(const Bytes& rec, EVP_PKEY* reference) {
    // Same order as the record's components: n, e, d, the two primes, the two CRT exponents and
    // the coefficient.
    static const char* const names[8] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    for (unsigned i = 0; i < 8; ++i) {
        Bytes c = Component(rec, i);
        // The BIGNUMs are kept alive in bns until OSSL_PARAM_BLD_to_param has read them, and are
        // freed at the end.
        bns.push_back(BN_bin2bn(c.data(), static_cast<int>(c.size()), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, names[i], bns.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    const Bytes msg(20, 0x5C);
    // PKCS#1 v1.5 signing is deterministic, so equal output from the reference key shows the
    // record's values are consistent. If the import fails, key stays null, sig is empty and the
    // result is false.
    Bytes sig = key ? EvpCrypt(key, msg, RSA_PKCS1_PADDING, true) : Bytes{};
    Bytes expect = EvpCrypt(reference, msg, RSA_PKCS1_PADDING, true);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (auto* b : bns) BN_free(b);
    return !sig.empty() && sig == expect;
}

}  // namespace

TEST(OsslRsa, PublicDerBothWays) {
    EVP_PKEY* key = RsaKey();
    const RsaParts p = Parts(key);
    const Bytes der = Der(key, false);
    Bytes n(256), e(8);
    unsigned int nl = 256, el = 8;
    // Splits the public DER into n and e, with the lengths written back. Encoding the other way
    // first reports the size of the original DER, then reproduces its exact bytes.
    ASSERT_EQ(1, Ossl_RsaPublic_d2i(der.data(), static_cast<unsigned>(der.size()), n.data(), &nl, e.data(), &el));
    n.resize(nl);
    e.resize(el);
    EXPECT_EQ(p.n, n);
    EXPECT_EQ(p.e, e);

    unsigned int dl = 0;
    ASSERT_EQ(1, Ossl_RsaPublic_i2d(p.n.data(), static_cast<unsigned>(p.n.size()), p.e.data(),
                                    static_cast<unsigned>(p.e.size()), nullptr, &dl));
    EXPECT_EQ(der.size(), dl);
    Bytes out(dl);
    ASSERT_EQ(1, Ossl_RsaPublic_i2d(p.n.data(), static_cast<unsigned>(p.n.size()), p.e.data(),
                                    static_cast<unsigned>(p.e.size()), out.data(), &dl));
    EXPECT_EQ(der, out);
}

TEST(OsslRsa, PublicDerRejectsBadInputAndSmallBuffers) {
    const Bytes der = Der(RsaKey(), false);
    Bytes n(256), e(8);
    // A 100-byte buffer cannot hold the 128-byte modulus.
    unsigned int nl = 100, el = 8;
    EXPECT_EQ(0, Ossl_RsaPublic_d2i(der.data(), static_cast<unsigned>(der.size()), n.data(), &nl, e.data(), &el));
    nl = 256;
    // A 40-byte prefix of the DER, junk bytes and a null input are all refused.
    Bytes cut(der.begin(), der.begin() + 40);
    EXPECT_EQ(0, Ossl_RsaPublic_d2i(cut.data(), static_cast<unsigned>(cut.size()), n.data(), &nl, e.data(), &el));
    const Bytes junk(64, 0x30);
    EXPECT_EQ(0, Ossl_RsaPublic_d2i(junk.data(), 64, n.data(), &nl, e.data(), &el));
    EXPECT_EQ(0, Ossl_RsaPublic_d2i(nullptr, 10, n.data(), &nl, e.data(), &el));
    // The 4-byte output cannot hold the DER, and a null modulus is refused.
    unsigned int dl = 4;
    Bytes out(4);
    const RsaParts p = Parts(RsaKey());
    EXPECT_EQ(0, Ossl_RsaPublic_i2d(p.n.data(), static_cast<unsigned>(p.n.size()), p.e.data(),
                                    static_cast<unsigned>(p.e.size()), out.data(), &dl));
    EXPECT_EQ(0, Ossl_RsaPublic_i2d(nullptr, 0, p.e.data(), 3, nullptr, &dl));
}

TEST(OsslRsa, PublicEncryptDecryptsWithThePrivateKey) {
    EVP_PKEY* key = RsaKey();
    const RsaParts p = Parts(key);
    const Bytes msg = Str("session key material");
    Bytes ct(128);
    // Mode 1 with the public key gives a 128-byte block, one modulus length, that OpenSSL decrypts
    // with PKCS#1 padding.
    ASSERT_EQ(128, Ossl_RsaPublic_crypt(p.n.data(), 128, p.e.data(), static_cast<unsigned>(p.e.size()),
                                        msg.data(), static_cast<unsigned>(msg.size()), ct.data(), 1));
    EXPECT_EQ(msg, EvpCrypt(key, ct, RSA_PKCS1_PADDING, false));
    // The private helper decrypts it too.
    Bytes back(128);
    // Mode -1 on the private side strips the padding and returns the message length, 20 for this
    // message.
    int n = Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), static_cast<unsigned>(p.d.size()),
                                  ct.data(), 128, back.data(), -1);
    ASSERT_EQ(static_cast<int>(msg.size()), n);
    back.resize(static_cast<size_t>(n));
    EXPECT_EQ(msg, back);
}

TEST(OsslRsa, PrivateSignMatchesOpenSslAndPublicRecovers) {
    EVP_PKEY* key = RsaKey();
    const RsaParts p = Parts(key);
    const Bytes msg(35, 0x21);
    Bytes sig(128);
    // Mode 1 on the private side gives the same bytes as an OpenSSL PKCS#1 v1.5 signature.
    ASSERT_EQ(128, Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), static_cast<unsigned>(p.d.size()),
                                         msg.data(), 35, sig.data(), 1));
    EXPECT_EQ(EvpCrypt(key, msg, RSA_PKCS1_PADDING, true), sig);
    // Both 0x80000001 and -1 on the public side remove the signature padding and return the
    // original 35 bytes.
    for (int mode : {static_cast<int>(0x80000001u), -1}) {
        Bytes rec(128);
        int n = Ossl_RsaPublic_crypt(p.n.data(), 128, p.e.data(), static_cast<unsigned>(p.e.size()),
                                     sig.data(), 128, rec.data(), mode);
        ASSERT_EQ(35, n) << mode;
        rec.resize(35);
        EXPECT_EQ(msg, rec);
    }
}

TEST(OsslRsa, RawOperationsWithoutPadding) {
    const RsaParts p = Parts(RsaKey());
    Bytes m(128, 0x5A);
    // The zero top byte keeps the value below the 1024-bit modulus, whose top byte is nonzero.
    // Modes 0 and 3 each round-trip the value through the private and public operations with no
    // padding.
    m[0] = 0x00;
    Bytes c(128), back(128);
    for (int mode : {0, 3}) {
        ASSERT_EQ(128, Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), static_cast<unsigned>(p.d.size()),
                                             m.data(), 128, c.data(), mode));
        ASSERT_EQ(128, Ossl_RsaPublic_crypt(p.n.data(), 128, p.e.data(), static_cast<unsigned>(p.e.size()),
                                            c.data(), 128, back.data(), mode));
        EXPECT_EQ(m, back);
    }
    // Unpadded input must fill the modulus and stay below it.
    EXPECT_EQ(-1, Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), static_cast<unsigned>(p.d.size()),
                                        m.data(), 127, c.data(), 0));
    // 128 bytes of 0xFF exceed the modulus, so the raw operation returns -1.
    Bytes big(128, 0xFF);
    EXPECT_EQ(-1, Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), static_cast<unsigned>(p.d.size()),
                                        big.data(), 128, c.data(), 0));
}

TEST(OsslRsa, RefusesBadModesAndLengths) {
    const RsaParts p = Parts(RsaKey());
    Bytes in(200, 1), out(256);
    const unsigned el = static_cast<unsigned>(p.e.size()), dl = static_cast<unsigned>(p.d.size());
    // With 11 bytes of PKCS#1 v1.5 overhead, a 128-byte modulus holds at most 117 bytes, so 118 is
    // refused. Modes 77 and 4 are refused, and so is a null modulus.
    EXPECT_EQ(-1, Ossl_RsaPublic_crypt(p.n.data(), 128, p.e.data(), el, in.data(), 118, out.data(), 1));
    EXPECT_EQ(-1, Ossl_RsaPublic_crypt(p.n.data(), 128, p.e.data(), el, in.data(), 10, out.data(), 77));
    EXPECT_EQ(-1, Ossl_RsaPublic_crypt(nullptr, 0, p.e.data(), el, in.data(), 10, out.data(), 1));
    // 128 bytes of 0x01 are below the modulus but are not a padded block, so removing the padding
    // fails. 129 bytes exceed the modulus length.
    EXPECT_EQ(-1, Ossl_RsaPublic_crypt(p.n.data(), 128, p.e.data(), el, in.data(), 128, out.data(), -1));
    EXPECT_EQ(-1, Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), dl, in.data(), 118, out.data(), 1));
    EXPECT_EQ(-1, Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), dl, in.data(), 10, out.data(), 4));
    EXPECT_EQ(-1, Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), dl, in.data(), 129, out.data(), -1));
    // A block that is not type 2 does not decrypt.
    Bytes sig(128);
    ASSERT_EQ(128, Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), dl, in.data(), 20, sig.data(), 1));
    Bytes enc(128);
    // Raising sig to e gives back the signature's padded block itself. The private operation on it
    // yields bytes that are not a type 2 block.
    ASSERT_EQ(128, Ossl_RsaPublic_crypt(p.n.data(), 128, p.e.data(), el, sig.data(), 128, enc.data(), 3));
    EXPECT_EQ(-1, Ossl_RsaPrivate_crypt(p.n.data(), 128, p.d.data(), dl, enc.data(), 128, out.data(), -1));
}

TEST(OsslRsa, PrivateDerToMeRecord) {
    for (unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        EVP_PKEY* key = RsaKey(bits);
        const Bytes der = Der(key, true);
        // The slot is the modulus length in bytes: 8 components plus the header slot give 9*128 =
        // 1152 bytes for 1024 bits and 2304 for 2048.
        const size_t slot = bits / 8;
        unsigned int len = 0;
        ASSERT_EQ(1, Ossl_RsaPrivate_d2me(der.data(), static_cast<unsigned>(der.size()), nullptr, &len));
        ASSERT_EQ(9 * slot, len);
        Bytes rec(len);
        unsigned int small = len - 1;
        // A capacity one byte short is refused before the real conversion.
        EXPECT_EQ(0, Ossl_RsaPrivate_d2me(der.data(), static_cast<unsigned>(der.size()), rec.data(), &small));
        ASSERT_EQ(1, Ossl_RsaPrivate_d2me(der.data(), static_cast<unsigned>(der.size()), rec.data(), &len));
        EXPECT_EQ("4d452039", ToHex(rec.data(), 4));
        const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        // Every component must match OpenSSL's parameter byte for byte, with the length taken from
        // the header.
        for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(BnParam(key, names[i]), Component(rec, i)) << i;
        EXPECT_TRUE(RecordSignsCorrectly(rec, key));
    }
    const Bytes junk(100, 0x30);
    unsigned int len = 0;
    // Junk DER is refused even on a length-only query.
    EXPECT_EQ(0, Ossl_RsaPrivate_d2me(junk.data(), 100, nullptr, &len));
}

TEST(OsslRsa, CriterionPutsTheLargerPrimeFirst) {
    EVP_PKEY* key = RsaKey();
    const Bytes der = Der(key, true);
    unsigned int len = 9 * 128;
    Bytes rec(len);
    ASSERT_EQ(1, Ossl_RsaPrivate_d2me(der.data(), static_cast<unsigned>(der.size()), rec.data(), &len));
    // Normalised form: p > q.
    Bytes norm = rec;
    // After normalisation the first prime, component 3, is the larger one.
    ASSERT_EQ(1, Ossl_CriterionPrivateKey(norm.data(), len));
    Bytes p = Component(norm, 3), q = Component(norm, 4);
    BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BIGNUM* bq = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
    EXPECT_GT(BN_cmp(bp, bq), 0);
    // Swapped primes with a coefficient that fits the swapped order.
    Bytes swapped = norm;
    SetComponent(swapped, 3, q);
    SetComponent(swapped, 4, p);
    // Swapping the primes also swaps their CRT exponents. The coefficient must become the inverse
    // of the old first prime modulo the old second, which is BN_mod_inverse(bp, bq).
    SetComponent(swapped, 5, Component(norm, 6));
    SetComponent(swapped, 6, Component(norm, 5));
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* inv = BN_mod_inverse(nullptr, bp, bq, ctx);
    Bytes coef(static_cast<size_t>(BN_num_bytes(inv)));
    BN_bn2bin(inv, coef.data());
    SetComponent(swapped, 7, coef);
    // The swapped record is a valid key before normalisation, and normalising must restore exactly
    // the bytes of norm.
    EXPECT_TRUE(RecordSignsCorrectly(swapped, key));
    ASSERT_EQ(1, Ossl_CriterionPrivateKey(swapped.data(), len));
    EXPECT_EQ(ToHex(norm), ToHex(swapped));
    EXPECT_TRUE(RecordSignsCorrectly(swapped, key));
    BN_free(inv);
    BN_CTX_free(ctx);
    BN_free(bp);
    BN_free(bq);
    // Malformed records.
    EXPECT_EQ(0, Ossl_CriterionPrivateKey(norm.data(), len - 1));
    Bytes badMagic = norm;
    // Changing the fourth magic byte is refused.
    badMagic[3] = '3';
    EXPECT_EQ(0, Ossl_CriterionPrivateKey(badMagic.data(), len));
    Bytes badLen = norm;
    uint32_t huge = 0x10000;
    // Offset 16 is the length field of component 3. 65536 is far larger than the 128-byte slot.
    std::memcpy(badLen.data() + 16, &huge, 4);
    EXPECT_EQ(0, Ossl_CriterionPrivateKey(badLen.data(), len));
}
