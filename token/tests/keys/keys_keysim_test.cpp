// Key pairs and signing against the virtual key service; signatures are checked
// independently with OpenSSL from the exported public key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../token_test_util.h"
#include "kavra/ossl.h"
#include "kavra/token_keys.h"
#include "kavra/test/rsa_public.h"
#include "kavra/test/sm2_check.h"
#include "keys/key_records.h"

using namespace kavra::test;
using Kavra::keyrec::GetWord;

namespace {

// OpenSSL 3.0 does not sign RSA with SM3: recover the block and compare it with the
// DigestInfo of the SM3 digest (OID 1.2.156.10197.1.401).
bool RsaSm3Verifies(EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
    // The recovered block must equal exactly this 18-byte prefix followed by the 32-byte SM3
    // digest, 50 bytes in all.
    Bytes expect = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF,
                    0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    uint8_t digest[32];
    unsigned int dlen = 0;
    EVP_Digest(data.data(), data.size(), digest, &dlen, EVP_sm3(), nullptr);
    expect.insert(expect.end(), digest, digest + 32);
    // Recovers the padded block with the public key instead of verifying it against a digest.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(512);
    size_t outLen = out.size();
    const bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_verify_recover(ctx, out.data(), &outLen, sig.data(), sig.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // On failure out is emptied so the comparison cannot match; on success it is cut to the
    // recovered length.
    out.resize(ok ? outLen : 0);
    return ok && out == expect;
}

// Hash-and-verify with OpenSSL; md null: PKCS #1 v1.5 of the data as given.
bool RsaVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& sig) {
    // SM3 goes to the recovery check. Every other digest hashes the data and verifies with that
    // digest set on the context.
    if (md && EVP_MD_is_a(md, "SM3")) return RsaSm3Verifies(key, data, sig);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = false;
    if (EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) {
        if (md) {
            uint8_t digest[EVP_MAX_MD_SIZE];
            unsigned int dlen = 0;
            EVP_Digest(data.data(), data.size(), digest, &dlen, md, nullptr);
            ok = EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                 EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest, dlen) == 1;
        } else {
            // With no digest, the signature must cover the given bytes directly, with no
            // DigestInfo added.
            ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

class KeysTest : public KeyTest {
protected:
    // Each test starts with a key inserted and the default PIN logged in; a failed login stops the
    // test.
    void SetUp() override {
        KeyTest::SetUp();
        Insert();
        ASSERT_EQ(Login(DefaultPin()), 0u);
    }

    // With an exponent given, generation moves on from numbers the key already uses.
    uint32_t Generate(uint32_t bits) {
        static const uint8_t kExponent[3] = {1, 0, 1};
        uint32_t number = 0;
        // The SM2 tests pass 256 bits and get a pair that they export as an SM2 point.
        EXPECT_EQ(KavraT_GeneratePairKey(slot, &number, bits, kExponent, 3), 0u) << bits;
        EXPECT_NE(number, 0u);
        return number;
    }

    // Exports the 768-byte public record and turns its modulus and exponent into an OpenSSL key,
    // taking their lengths from the words at offsets 4 and 8.
    Pkey ExportRsa(uint32_t number) {
        Bytes rec(Kavra::keyrec::kPublicRecordSize);
        uint32_t len = uint32_t(rec.size());
        EXPECT_EQ(KavraT_ExportPairKey(slot, number, KAVRA_KEY_PUBLIC_PART, rec.data(), &len), 0u);
        EXPECT_EQ(len, 768u);
        EXPECT_EQ(GetWord(rec.data()), Kavra::keyrec::kMagicPublic);
        const Bytes n(rec.begin() + 256, rec.begin() + 256 + GetWord(rec.data() + 4));
        const Bytes e(rec.begin() + 512, rec.begin() + 512 + GetWord(rec.data() + 8));
        return RsaPublic(n, e);
    }

    // Signs and checks the return value against expect. The result is the signature cut to its
    // length on success, and empty when a failure was expected.
    Bytes Sign(uint32_t number, uint32_t flags, const Bytes& data, unsigned long expect = 0) {
        Bytes sig(256);
        uint32_t len = uint32_t(sig.size());
        EXPECT_EQ(KavraT_RsaSign(slot, number, flags, data.data(), uint32_t(data.size()), sig.data(), &len), expect)
            << std::hex << flags;
        sig.resize(expect == 0 ? len : 0);
        return sig;
    }
};

struct HashCase {
    uint32_t flag;
    const char* md;   // null: plain PKCS #1 v1.5
};

// Every hash is signed with both 1024- and 2048-bit pairs. Each signature must be bits/8 bytes,
// 128 or 256, and must verify under the exported key.
TEST_F(KeysTest, RsaSignaturesForEveryHashVerifyWithOpenSsl) {
    const HashCase cases[] = {{KAVRA_SIGN_SHA1, "SHA1"},     {KAVRA_SIGN_SHA256, "SHA256"},
                              {KAVRA_SIGN_SHA384, "SHA384"}, {KAVRA_SIGN_SHA512, "SHA512"},
                              {KAVRA_SIGN_RSA_SM3, "SM3"},   {KAVRA_SIGN_PKCS1, nullptr}};
    const Bytes message = {'p', 'a', 'y', ' ', '1', '0', '0', ' ', 'C', 'N', 'Y'};
    for (uint32_t bits : {1024u, 2048u}) {
        const uint32_t number = Generate(bits);
        Pkey pub = ExportRsa(number);
        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), int(bits));
        for (const HashCase& c : cases) {
            const Bytes sig = Sign(number, c.flag, message);
            EXPECT_EQ(sig.size(), bits / 8);
            // A null md means plain PKCS #1 over the message as given. A fetched digest is freed
            // after each case.
            EVP_MD* md = c.md ? EVP_MD_fetch(nullptr, c.md, nullptr) : nullptr;
            EXPECT_TRUE(RsaVerifies(pub.get(), md, message, sig)) << bits << " " << (c.md ? c.md : "plain");
            EVP_MD_free(md);
        }
    }
}

// The host hashes first and passes the digest with KAVRA_SIGN_PREPARED. The signature must verify
// as if the key had hashed the message itself.
TEST_F(KeysTest, PreparedDigestIsSignedUnchanged) {
    const uint32_t number = Generate(2048);
    Pkey pub = ExportRsa(number);
    const Bytes message = {'p', 'r', 'e', 'p'};
    for (const HashCase& c : {HashCase{KAVRA_SIGN_SHA1, "SHA1"}, HashCase{KAVRA_SIGN_SHA256, "SHA256"},
                              HashCase{KAVRA_SIGN_SHA512, "SHA512"}}) {
        EVP_MD* md = EVP_MD_fetch(nullptr, c.md, nullptr);
        Bytes digest(EVP_MAX_MD_SIZE);
        unsigned int dlen = 0;
        EVP_Digest(message.data(), message.size(), digest.data(), &dlen, md, nullptr);
        digest.resize(dlen);
        const Bytes sig = Sign(number, c.flag | KAVRA_SIGN_PREPARED, digest);
        EXPECT_TRUE(RsaVerifies(pub.get(), md, message, sig)) << c.md;
        EVP_MD_free(md);
    }
}

TEST_F(KeysTest, Md5SigningNeedsTheCapability) {
    const uint32_t number = Generate(1024);
    const _S_DEV_CONFIG config = Config();
    const Bytes message = {1, 2, 3};
    // Capability bit 0x04 decides the outcome: with it, MD5 signatures verify; without it, the
    // call fails with 0xE0110003.
    if (config.a310.caps & 0x04) {
        Pkey pub = ExportRsa(number);
        EXPECT_TRUE(RsaVerifies(pub.get(), EVP_md5(), message, Sign(number, KAVRA_SIGN_MD5, message)));
    } else {
        Sign(number, KAVRA_SIGN_MD5, message, 0xE0110003u);
    }
}

TEST_F(KeysTest, SignatureLengthWithoutOutput) {
    for (uint32_t bits : {1024u, 2048u}) {
        const uint32_t number = Generate(bits);
        uint32_t len = 0;
        const Bytes data = {1};
        // A null output buffer only reports the signature length, bits/8.
        EXPECT_EQ(KavraT_RsaSign(slot, number, KAVRA_SIGN_SHA256, data.data(), 1, nullptr, &len), 0u);
        EXPECT_EQ(len, bits / 8);
    }
    // Null data together with a null length pointer is refused with 0xE0110001.
    EXPECT_EQ(KavraT_RsaSign(slot, 1, KAVRA_SIGN_SHA256, nullptr, 0, nullptr, nullptr), 0xE0110001u);
}

TEST_F(KeysTest, Sm2PairSignsAndVerifiesWithOpenSsl) {
    const uint32_t number = Generate(256);
    Bytes rec(2304);
    uint32_t len = uint32_t(rec.size());
    // With KAVRA_KEY_SM2_POINT, the length word at offset 4 is 64, and the point's two 32-byte
    // coordinates are read from byte 257.
    ASSERT_EQ(KavraT_ExportPairKey(slot, number, KAVRA_KEY_PUBLIC_PART | KAVRA_KEY_SM2_POINT, rec.data(), &len), 0u);
    EXPECT_EQ(GetWord(rec.data() + 4), 64u);
    const uint8_t* xy = rec.data() + 257;
    Pkey pub = Sm2Public(Bytes(xy, xy + 64));
    ASSERT_TRUE(pub);

    const Bytes message = {'t', 'r', 'a', 'n', 's', 'f', 'e', 'r'};
    Bytes sig(256);
    uint32_t sigLen = uint32_t(sig.size());
    ASSERT_EQ(KavraT_EccSign(slot, number, KAVRA_SIGN_SM2, message.data(), uint32_t(message.size()), sig.data(),
                             &sigLen),
              0u);
    // The SM2 signature is 64 bytes. It is checked by OpenSSL and by Ossl_SM2_Verify, which
    // returns 1 for the message and 0 once its first byte is flipped.
    ASSERT_EQ(sigLen, 64u);
    EXPECT_TRUE(VerifySm2(pub.get(), message, Bytes(sig.begin(), sig.begin() + 64)));
    static const uint8_t kId[] = "1234567812345678";
    EXPECT_EQ(Ossl_SM2_Verify(xy, xy + 32, message.data(), uint32_t(message.size()), sig.data(), 64, kId, 1), 1);
    Bytes tampered = message;
    tampered[0] ^= 1;
    EXPECT_EQ(Ossl_SM2_Verify(xy, xy + 32, tampered.data(), uint32_t(tampered.size()), sig.data(), 64, kId, 1), 0);

    // The same pair through the signing entry the PKCS#11 layer uses.
    sigLen = uint32_t(sig.size());
    // KavraT_RsaSign with KAVRA_SIGN_SM2 must give a 64-byte signature that verifies under the
    // same point.
    ASSERT_EQ(KavraT_RsaSign(slot, number, KAVRA_SIGN_SM2, message.data(), uint32_t(message.size()), sig.data(),
                             &sigLen),
              0u);
    ASSERT_EQ(sigLen, 64u);
    EXPECT_TRUE(VerifySm2(pub.get(), message, Bytes(sig.begin(), sig.begin() + 64)));
}

TEST_F(KeysTest, RsaEncryptDecryptOnTheKey) {
    const uint32_t number = Generate(2048);
    const Bytes secret = {'s', 'e', 's', 's', 'i', 'o', 'n', '-', 'k', 'e', 'y'};
    Bytes ct(256);
    uint32_t ctLen = uint32_t(ct.size());
    ASSERT_EQ(KavraT_RsaEncrypt(slot, number, secret.data(), uint32_t(secret.size()), ct.data(), &ctLen), 0u);
    // A 2048-bit pair gives 256 bytes of ciphertext, and decryption on the key must restore the 11
    // bytes exactly.
    ASSERT_EQ(ctLen, 256u);
    Bytes pt(256);
    uint32_t ptLen = uint32_t(pt.size());
    ASSERT_EQ(KavraT_RsaDecrypt(slot, number, ct.data(), ctLen, pt.data(), &ptLen), 0u);
    pt.resize(ptLen);
    EXPECT_EQ(pt, secret);
    // Inputs beyond the limits.
    Bytes big(246, 1);
    // A 246-byte input is refused with 0xE0110001.
    EXPECT_EQ(KavraT_RsaEncrypt(slot, number, big.data(), 246, ct.data(), &ctLen), 0xE0110001u);
}

TEST_F(KeysTest, Sm2EncryptDecryptOnTheKey) {
    const uint32_t number = Generate(256);
    const Bytes secret(16, 0x42);
    Bytes ct(256);
    uint32_t ctLen = uint32_t(ct.size());
    ASSERT_EQ(KavraT_EccEncrypt(slot, number, secret.data(), 16, ct.data(), &ctLen), 0u);
    // The ciphertext is the 16 plaintext bytes plus 97, 113 in all.
    EXPECT_EQ(ctLen, 16u + 97u);
    Bytes pt(256);
    uint32_t ptLen = uint32_t(pt.size());
    ASSERT_EQ(KavraT_EccDecrypt(slot, number, ct.data(), ctLen, pt.data(), &ptLen), 0u);
    pt.resize(ptLen);
    EXPECT_EQ(pt, secret);
    // Empty input with a null pointer is refused.
    EXPECT_EQ(KavraT_EccEncrypt(slot, number, nullptr, 0, ct.data(), &ctLen), 0xE0110001u);
}

TEST_F(KeysTest, VerifyOnTheKeyWithRecovery) {
    const uint32_t number = Generate(1024);
    const Bytes message = {'a', 'b', 'c'};
    const Bytes sig = Sign(number, KAVRA_SIGN_SHA256, message);
    Bytes recovered(256);
    uint32_t recLen = uint32_t(recovered.size());
    // Verification on the key also returns the recovered block, which must end with the 32-byte
    // SHA-256 digest of abc.
    ASSERT_EQ(KavraT_RsaVerify(slot, number, KAVRA_SIGN_SHA256, sig.data(), uint32_t(sig.size()), recovered.data(),
                               &recLen),
              0u);
    recovered.resize(recLen);
    // The recovered block is the DigestInfo of SHA-256("abc").
    uint8_t digest[32];
    unsigned int dlen = 0;
    EVP_Digest(message.data(), message.size(), digest, &dlen, EVP_sha256(), nullptr);
    ASSERT_GE(recovered.size(), 32u);
    EXPECT_EQ(0, std::memcmp(recovered.data() + recovered.size() - 32, digest, 32));
    // A signature that does not match fails.
    Bytes bad = sig;
    bad[10] ^= 1;
    recLen = 256;
    // With flags 0 and one bit flipped in the signature, any non-zero result counts as a failure.
    EXPECT_NE(KavraT_RsaVerify(slot, number, 0, bad.data(), uint32_t(bad.size()), recovered.data(), &recLen), 0u);
    // An oversized signature is refused at once.
    Bytes huge(257);
    // A 257-byte signature, one byte over 256, is refused with 0xE0110001.
    EXPECT_EQ(KavraT_RsaVerify(slot, number, 0, huge.data(), 257, recovered.data(), &recLen), 0xE0110001u);
}

TEST_F(KeysTest, ImportedPairSignsAndItsPublicHalfFindsIt) {
    // A pair made on the host.
    EVP_PKEY* host = EVP_RSA_gen(1024);
    ASSERT_NE(host, nullptr);
    unsigned char* der = nullptr;
    const int derLen = i2d_PrivateKey(host, &der);
    ASSERT_GT(derLen, 0);
    Bytes record(2304);
    unsigned int recLen = uint32_t(record.size());
    // Ossl_RsaPrivate_d2me turns the DER private key into a key record and reports its size in
    // recLen.
    ASSERT_EQ(Ossl_RsaPrivate_d2me(der, unsigned(derLen), record.data(), &recLen), 1);
    OPENSSL_clear_free(der, size_t(derLen));
    record.resize(recLen);

    uint32_t number = 0;
    ASSERT_EQ(KavraT_ImportPairKey(slot, &number, KAVRA_KEY_PRIVATE, record.data(), uint32_t(record.size())), 0u);
    ASSERT_NE(number, 0u);

    const Bytes message = {'i', 'm', 'p', 'o', 'r', 't'};
    const Bytes sig = Sign(number, KAVRA_SIGN_SHA256, message);
    // The key's signature must verify under the host's own key, which shows the import kept the
    // pair intact.
    EXPECT_TRUE(RsaVerifies(host, EVP_sha256(), message, sig));

    // The public half of the same pair: its modulus matches the last import.
    Bytes pub(768, 0);
    // The record holds nine equal slots, the magic slot and eight components, so one slot is its
    // size divided by 9. The modulus sits in slot 1 and the exponent in slot 2.
    const uint32_t slotSize = uint32_t(record.size() / 9);
    Kavra::keyrec::PutWord(pub.data(), Kavra::keyrec::kMagicPublic);
    const uint32_t nLen = GetWord(record.data() + 4), eLen = GetWord(record.data() + 8);
    Kavra::keyrec::PutWord(pub.data() + 4, nLen);
    Kavra::keyrec::PutWord(pub.data() + 8, eLen);
    std::memcpy(pub.data() + 256, record.data() + slotSize, nLen);
    std::memcpy(pub.data() + 512, record.data() + 2 * slotSize, eLen);
    uint32_t again = 0;
    // Importing only the public half finds the pair already on the key and reports its number.
    EXPECT_EQ(KavraT_ImportPairKey(slot, &again, KAVRA_KEY_PUBLIC_PART, pub.data(), uint32_t(pub.size())), 0u);
    EXPECT_EQ(again, number);
    EVP_PKEY_free(host);

    // A record with the wrong magic is malformed.
    Bytes broken = record;
    broken[0] = 0;
    uint32_t none = 0;
    // Zeroing the first magic byte makes the record malformed, which gives 0xE0110002.
    EXPECT_EQ(KavraT_ImportPairKey(slot, &none, KAVRA_KEY_PRIVATE, broken.data(), uint32_t(broken.size())),
              0xE0110002u);
}

// The record the object layer builds: every component in a 256-byte slot.
Bytes ObjectLayerRecord(EVP_PKEY* key) {
    // Component names in record order. Each goes into slot i+1, with its byte length in the word
    // at offset 4·(i+1).
    static const char* const kNames[8] = {"n", "e", "d", "rsa-factor1", "rsa-factor2",
                                          "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
    Bytes rec(2304, 0);
    Kavra::keyrec::PutWord(rec.data(), Kavra::keyrec::kMagicPrivate);
    for (int i = 0; i < 8; ++i) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, kNames[i], &bn);
        const int n = BN_num_bytes(bn);
        BN_bn2bin(bn, rec.data() + 256 * (i + 1));
        Kavra::keyrec::PutWord(rec.data() + 4 * (i + 1), uint32_t(n));
        BN_clear_free(bn);
    }
    return rec;
}

TEST_F(KeysTest, ImportedPairsOfBothSizesSignLikeTheHost) {
    uint32_t number = 0;
    for (unsigned bits : {2048u, 1024u}) {
        EVP_PKEY* host = EVP_RSA_gen(bits);
        Bytes rec = ObjectLayerRecord(host);
        // The next free number: the header learns of used numbers only from the objects.
        ++number;
        // 2048 bits come first, then 1024. Each imported pair must sign at the host key's size,
        // 256 bytes and then 128.
        ASSERT_EQ(KavraT_ImportPairKey(slot, &number, KAVRA_KEY_PRIVATE, rec.data(), 2304), 0u) << bits;
        const Bytes message = {'b', 'o', 't', 'h'};
        const Bytes sig = Sign(number, KAVRA_SIGN_SHA256, message);
        EXPECT_EQ(sig.size(), bits / 8);
        EXPECT_TRUE(RsaVerifies(host, EVP_sha256(), message, sig)) << bits;
        EVP_PKEY_free(host);
    }
}

TEST_F(KeysTest, GenerationFillsFreeNumbers) {
    const uint32_t a = Generate(1024);
    const uint32_t b = Generate(256);
    EXPECT_NE(a, b);
    // Without an exponent a number the key already uses is reported, not skipped.
    uint32_t again = a;
    // Passing a number already in use without an exponent fails with 0xE0E06401 instead of
    // choosing another number.
    EXPECT_EQ(KavraT_GeneratePairKey(slot, &again, 1024, nullptr, 0), 0xE0E06401u);
}

TEST(KeysNoDevice, EdgeCasesThatNeverReachTheKey) {
    uint32_t len = 0;
    // With a null output no key is needed, and only the record size is given: 2304 for the private
    // part, 768 for the public part.
    EXPECT_EQ(KavraT_ExportPairKey(kNoKeySlot, 1, KAVRA_KEY_PRIVATE, nullptr, &len), 0u);
    EXPECT_EQ(len, 2304u);
    EXPECT_EQ(KavraT_ExportPairKey(kNoKeySlot, 1, KAVRA_KEY_PUBLIC_PART, nullptr, &len), 0u);
    EXPECT_EQ(len, 768u);
    uint32_t number = 0;
    // A 512-bit request on a slot with no key returns 0 and leaves the number at 0.
    EXPECT_EQ(KavraT_GeneratePairKey(kNoKeySlot, &number, 512, nullptr, 0), 0u);
    EXPECT_EQ(number, 0u);
}

TEST_F(KeysTest, PrivatePartsNeverLeave) {
    const uint32_t number = Generate(1024);
    Bytes rec(2304);
    uint32_t len = uint32_t(rec.size());
    // Asking for the private part is refused with 0xE0110001.
    EXPECT_EQ(KavraT_ExportPairKey(slot, number, KAVRA_KEY_PRIVATE, rec.data(), &len), 0xE0110001u);
}

TEST_F(KeysTest, SigningNeedsTheLogin) {
    const uint32_t number = Generate(1024);
    ASSERT_EQ(KavraT_Logout(slot, 2), 0u);
    const Bytes message = {1, 2, 3};
    // After logout, signing fails with 0xE0E06982. This is the 0xE0E0-prefixed form that the key's
    // own refusals below also take.
    Sign(number, KAVRA_SIGN_SHA256, message, 0xE0E06982u);
}

}  // namespace

namespace {

TEST_F(KeysTest, SymmetricCalculationAndWrappedImportsReachTheKey) {
    const Bytes key(16, 0x11), data(16, 0x22);
    Bytes out(64);
    uint32_t outLen = uint32_t(out.size());
    // A null key or a null output is refused with 0xE0110001 rather than with a code from the key.
    EXPECT_EQ(KavraT_DevAlgCalc(slot, 1, 0, nullptr, data.data(), 16, out.data(), &outLen), 0xE0110001u);
    EXPECT_EQ(KavraT_DevAlgCalc(slot, 1, 0, key.data(), data.data(), 16, nullptr, nullptr), 0xE0110001u);
    // The virtual key has no symmetric engine or wrapping keys: the refusal is the key's own.
    EXPECT_EQ(KavraT_DevAlgCalc(slot, 1, 0, key.data(), data.data(), 16, out.data(), &outLen), 0xE0E06D00u);
    // The same 0xE0E06D00 comes back for both wrapped imports and for an init whose third argument
    // is 2.
    uint32_t number = 2;
    EXPECT_EQ(KavraT_ImportRSAPairKey(slot, 1, &number, 0, data.data(), 16, data.data(), 16), 0xE0E06D00u);
    EXPECT_EQ(KavraT_ImportECCPairKey(slot, 1, &number, 0, data.data(), 16, data.data(), 16, data.data(), 16),
              0xE0E06D00u);
    EXPECT_EQ(KavraT_DevAlgCalcInit(slot, 1, 2, key.data(), nullptr, 0), 0xE0E06D00u);
    EXPECT_EQ(KavraT_DevAlgCalcInit(slot, 1, 0, key.data(), nullptr, 0), 0u);   // nothing to send
}

}  // namespace
