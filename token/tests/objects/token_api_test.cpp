// The P11_TOKEN exports against a virtual key: signing on every mechanism, digests, key
// pair generation, PKCS#7 packaging, mechanisms, slot and token information, Base64.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kavra/test/sign_cases.h"
#include "objects/P11ObjectList.h"
#include "objects_fixture.h"

using namespace kavra::test;

namespace {

// A non-const global because templates store its address as the CKA_CLASS value.
CK_ULONG g_private = CKO_PRIVATE_KEY;

// The 256-byte buffer fits a 2048-bit RSA signature and a 64-byte SM2 one. When rv is given, the
// caller checks the code; otherwise a nonzero code is a non-fatal failure. Any failure returns an
// empty signature.
Bytes Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, const Bytes& data, unsigned long* rv = nullptr) {
    CK_MECHANISM mech{type, nullptr, 0};
    Bytes sig(256);
    CK_ULONG len = sig.size();
    const unsigned long r = P11_TOKEN_Sign(key, &mech, data.data(), data.size(), sig.data(), &len);
    if (rv) *rv = r;
    else EXPECT_EQ(r, 0u) << std::hex << type;
    sig.resize(r == 0 ? len : 0);
    return sig;
}

// Concatenates prefix and digest. The 15-byte SHA-1 prefix with a 20-byte digest gives 35 bytes.
Bytes DigestInfo(const unsigned char* prefix, std::size_t prefixLen, const Bytes& digest) {
    Bytes out(prefix, prefix + prefixLen);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

const unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
// Used to build the block expected inside SM3 signatures, which RecoverRsa returns.
const unsigned char kSm3Prefix[] = {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c,
                                    0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

class RsaSigning : public KeyFixture {
protected:
    // Logs in first because the key is created with CKA_PRIVATE true. It is a session object
    // (token false) from a fresh 2048-bit host key, so signatures are 256 bytes.
    void SetUp() override {
        KeyFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(Login());
        host_ = NewRsaKey();
        key_ = CreateRsaPrivateKey(host_.get(), false, true);
        ASSERT_NE(key_, 0u);
    }
    Pkey host_;
    CK_OBJECT_HANDLE key_ = 0;
    const Bytes message_ = Bytes{'p', 'a', 'y', ' ', '1', '0', '0', ' ', 'C', 'N', 'Y'};
};

struct HashMechanism {
    CK_MECHANISM_TYPE type;
    const EVP_MD* (*md)();
};

TEST_F(RsaSigning, HashMechanismsGiveStandardSignatures) {
    const HashMechanism cases[] = {{CKM_SHA1_RSA_PKCS, EVP_sha1},     {CKM_SHA256_RSA_PKCS, EVP_sha256},
                                   {CKM_SHA384_RSA_PKCS, EVP_sha384}, {CKM_SHA512_RSA_PKCS, EVP_sha512},
                                   {CKM_MD5_RSA_PKCS, EVP_md5},       {CKM_SM3_RSA_PKCS, EVP_sm3}};
    // Each hash mechanism signs the same message, and the result is checked against the host key
    // with the matching digest.
    for (const HashMechanism& c : cases) {
        const Bytes sig = Sign(key_, c.type, message_);
        EXPECT_EQ(sig.size(), 256u) << std::hex << c.type;
        if (c.type == CKM_SM3_RSA_PKCS) {
            // OpenSSL 3.0 does not verify RSA with SM3: compare the signed DigestInfo.
            EXPECT_EQ(RecoverRsa(host_.get(), sig),
                      DigestInfo(kSm3Prefix, sizeof(kSm3Prefix), HostDigest(EVP_sm3(), message_)));
        } else {
            EXPECT_TRUE(VerifyRsa(host_.get(), c.md(), message_, sig)) << std::hex << c.type;
        }
    }
}

// The table the PKCS#11 module runs too: every case signs and decrypts, none is skipped.
TEST_F(RsaSigning, TheSharedTableOfSigningAndDecryptionCases) {
    // An ASSERT stops at the first case whose sign call fails. CheckRsaSignature returns an empty
    // string when the signature matches the case.
    for (const kavra::test::SignCase& c : kavra::test::RsaSignCases()) {
        SCOPED_TRACE(c.name);
        const Bytes input = c.input(message_);
        unsigned long rv = 0;
        const Bytes sig = Sign(key_, c.mechanism, input, &rv);
        ASSERT_EQ(rv, 0u);
        EXPECT_EQ(kavra::test::CheckRsaSignature(host_.get(), c, message_, sig), "");
    }
    // Decryption goes straight to the key's container, so its index is read from the object and
    // must be nonzero.
    unsigned char container = 0;
    CK_ATTRIBUTE index{CKA_CONTAINER_INDEX, &container, 1};
    ASSERT_EQ(P11_TOKEN_GetAttribute(key_, &index, 1), 0u);
    ASSERT_NE(container, 0);
    for (const Bytes& plain : kavra::test::RsaDecryptCases()) {
        SCOPED_TRACE(plain.size());
        const Bytes cipher = kavra::test::RsaEncrypt(host_.get(), plain);
        ASSERT_FALSE(cipher.empty());
        Bytes out(256);
        // length carries the buffer size in and the plaintext size out.
        uint32_t length = static_cast<uint32_t>(out.size());
        ASSERT_EQ(KavraT_RsaDecrypt(slot_, container, cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(),
                                    &length),
                  0u);
        out.resize(length);
        EXPECT_EQ(out, plain);
    }
}

TEST_F(RsaSigning, RsaPkcsOverADigestInfoIsItsStandardSignature) {
    // For each digest, OpenSSL signs with the md set so that it builds the DigestInfo itself.
    // Recovering that signature yields the exact block, which the token then signs raw with
    // CKM_RSA_PKCS.
    for (const EVP_MD* md : {EVP_md5(), EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
        // A DigestInfo built by OpenSSL's own encoder: sign it with RSA_PKCS.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(host_.get(), nullptr);
        const Bytes digest = HostDigest(md, message_);
        Bytes expected(256);
        size_t len = expected.size();
        Pkey priv(EVP_PKEY_dup(host_.get()));
        EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(priv.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_sign_init(sctx), 1);
        EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(sctx, md);
        ASSERT_EQ(EVP_PKEY_sign(sctx, expected.data(), &len, digest.data(), digest.size()), 1);
        EVP_PKEY_CTX_free(sctx);
        EVP_PKEY_CTX_free(ctx);
        expected.resize(len);
        const Bytes info = RecoverRsa(host_.get(), expected);  // the DigestInfo OpenSSL signed

        const Bytes sig = Sign(key_, CKM_RSA_PKCS, info);
        // Identical bytes show that the token signed the block unchanged, and the signature also
        // verifies as a normal hash signature.
        EXPECT_EQ(sig, expected) << EVP_MD_get0_name(md);  // PKCS#1 v1.5 is deterministic
        EXPECT_TRUE(VerifyRsa(host_.get(), md, message_, sig)) << EVP_MD_get0_name(md);
    }
}

TEST_F(RsaSigning, RsaPkcsOverOtherDataSignsItUnchanged) {
    // 35 bytes shaped like a SHA-1 DigestInfo. Flipping bit 0 of byte 3 changes the prefix, and
    // the test expects that block, like plain bytes, to be signed exactly as given.
    Bytes lookalike = DigestInfo(kSha1Prefix, sizeof(kSha1Prefix), Bytes(20, 0x42));
    lookalike[3] ^= 0x01;  // 35 bytes with another prefix
    const Bytes plain = {1, 2, 3, 4, 5, 6, 7};
    for (const Bytes& data : {lookalike, plain}) {
        const Bytes sig = Sign(key_, CKM_RSA_PKCS, data);
        EXPECT_EQ(RecoverRsa(host_.get(), sig), data);
    }
}

TEST_F(RsaSigning, SignatureLengthNeedsNoDevice) {
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    // With an empty prefix every request is counted, so a count of 0 shows that the length query
    // reached no device.
    StartCounting();
    // A null output buffer asks only for the length, which comes from the 256-byte modulus.
    ASSERT_EQ(P11_TOKEN_Sign(key_, &mech, message_.data(), message_.size(), nullptr, &len), 0u);
    EXPECT_EQ(StopCounting(), 0);
    EXPECT_EQ(len, 256u);
}

TEST_F(RsaSigning, TooSmallSignatureBufferIsRefused) {
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(300, 0xEE);
    // 100 is below the 256 bytes needed. The call must return the code, report 256 in len, and
    // leave the byte at offset 100 still 0xEE.
    CK_ULONG len = 100;
    EXPECT_EQ(P11_TOKEN_Sign(key_, &mech, message_.data(), message_.size(), sig.data(), &len), 0xE0110055UL);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(sig[100], 0xEE);
}

TEST_F(KeyFixture, KeyWithoutDeviceKeyPairCannotSign) {
    // The node is built directly and added to the object list, bypassing P11_TOKEN_CreateObjcet.
    // It has only a class and a modulus.
    Kavra::CP11ObjectNodePtr node = Kavra::CP11ObjectNode::New();
    const Bytes modulus(256, 0xC1);
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &g_private, sizeof(g_private)), Attr(CKA_MODULUS, modulus.data(), 256)};
    node->CreateFromAttr(slot_, 0, tmpl, 2);
    const CK_OBJECT_HANDLE h = Kavra::CP11ObjectList::Instance().Add(node);
    unsigned long rv = 0;
    Sign(h, CKM_SHA1_RSA_PKCS, Bytes{1}, &rv);
    EXPECT_EQ(rv, 0x54u);  // no CKA_CONTAINER_INDEX
    const unsigned char zero = 0;
    // A container index of 0 is still refused with the same code as no index at all.
    node->SetValue(CKA_CONTAINER_INDEX, &zero, 1, true);
    Sign(h, CKM_SHA1_RSA_PKCS, Bytes{1}, &rv);
    EXPECT_EQ(rv, 0x54u);
}

TEST_F(KeyFixture, Sm2KeyPairGeneratesAndSigns) {
    ASSERT_NO_FATAL_FAILURE(Login());
    CK_BYTE container = 0;
    Bytes point(64);
    CK_ULONG pointLen = point.size();
    // With 0 bits and no exponent, the call returns a container index and a 64-byte point, which
    // is used below as an SM2 public key.
    ASSERT_EQ(P11_TOKEN_GeneratePairKey(slot_, 0, nullptr, 0, &container, point.data(), &pointLen), 0u);
    ASSERT_EQ(pointLen, 64u);
    EXPECT_NE(container, 0);

    CK_ULONG sm2 = CKK_SM2;
    CK_BYTE spec = 2;
    const char name[] = "sm2";
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &g_private, sizeof(g_private)), Attr(CKA_KEY_TYPE, &sm2, sizeof(sm2)),
                           Attr(CKA_CONTAINER_INDEX, &container, 1),       Attr(CKA_KEY_SPEC, &spec, 1),
                           Attr(CKA_CONTAINER_NAME, name, 3),              Attr(CKA_EC_POINT, point.data(), 64)};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(P11_TOKEN_CreateObjcet(slot_, 0, tmpl, 6, &key), 0u);

    CK_MECHANISM mech{CKM_SM2_SM3, nullptr, 0};
    CK_ULONG len = 0;
    StartCounting();
    // A length query with no data and no output is expected to make no device request and report
    // 64 bytes.
    ASSERT_EQ(P11_TOKEN_Sign(key, &mech, nullptr, 0, nullptr, &len), 0u);
    EXPECT_EQ(StopCounting(), 0);
    EXPECT_EQ(len, 64u);

    Pkey pub = Sm2Public(point);
    ASSERT_TRUE(pub);
    const Bytes message = {'s', 'm', '2', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e'};
    // Both mechanisms, given the same message, must yield signatures that VerifySm2 accepts
    // against the generated point.
    for (CK_MECHANISM_TYPE type : {CKM_SM2_SM3, CKM_SM2}) {
        const Bytes sig = Sign(key, type, message);
        EXPECT_TRUE(VerifySm2(pub.get(), message, sig)) << std::hex << type;
    }
}

TEST_F(KeyFixture, RsaKeyPairGenerates) {
    ASSERT_NO_FATAL_FAILURE(Login());
    const Bytes exponent = {1, 0, 1};
    CK_BYTE container = 0;
    Bytes modulus(256);
    CK_ULONG len = modulus.size();
    ASSERT_EQ(P11_TOKEN_GeneratePairKey(slot_, 2048, exponent.data(), exponent.size(), &container, modulus.data(), &len), 0u);
    ASSERT_EQ(len, 256u);
    // The top bit is set, so the modulus uses all 2048 bits.
    EXPECT_TRUE(modulus[0] & 0x80);
    // The key pair signs with the generated modulus.
    CK_BYTE spec = 1;
    const char name[] = "rsa";
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_CLASS, &g_private, sizeof(g_private)), Attr(CKA_CONTAINER_INDEX, &container, 1),
                           Attr(CKA_KEY_SPEC, &spec, 1), Attr(CKA_CONTAINER_NAME, name, 3),
                           Attr(CKA_MODULUS, modulus.data(), 256)};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(P11_TOKEN_CreateObjcet(slot_, 0, tmpl, 5, &key), 0u);
    const Bytes message = {'x'};
    // The object built from the generated container signs, and the host verifies the result with
    // the returned modulus and exponent.
    EXPECT_TRUE(VerifyRsa(RsaPublic(modulus, exponent).get(), EVP_sha256(), message, Sign(key, CKM_SHA256_RSA_PKCS, message)));

    Bytes small(10);
    len = small.size();
    // For 1024 bits, a 10-byte buffer is refused, and len reports the 128 bytes needed.
    EXPECT_EQ(P11_TOKEN_GeneratePairKey(slot_, 1024, exponent.data(), exponent.size(), &container, small.data(), &len),
              0xE0110055UL);
    EXPECT_EQ(len, 128u);
}

TEST_F(KeyFixture, SignPkcs7IsAcceptedByOpenssl) {
    ASSERT_NO_FATAL_FAILURE(Login());
    Pkey host = NewRsaKey();
    Pkey ca = NewRsaKey();
    const Bytes cert = MakeCertificate(host.get(), ca.get(), "signer");
    const CK_OBJECT_HANDLE key = CreateRsaPrivateKey(host.get(), false, true);
    const Bytes content = {'t', 'r', 'a', 'n', 's', 'f', 'e', 'r', ' ', '5', '0', '0'};
    // The SHA-1 signature over content is the one packaged into PKCS#7 below.
    const Bytes sig = Sign(key, CKM_SHA1_RSA_PKCS, content);
    ASSERT_EQ(sig.size(), 256u);

    CK_ULONG needed = 0;
    // A null output buffer returns the needed size in needed.
    ASSERT_EQ(P11_TOKEN_SignPKCS7(cert.data(), cert.size(), sig.data(), sig.size(), content.data(), content.size(),
                                  nullptr, &needed),
              0u);
    Bytes p7(needed);
    CK_ULONG small = needed - 1;
    // One byte short of needed returns this code, which differs from the one Sign uses for a short
    // buffer.
    EXPECT_EQ(P11_TOKEN_SignPKCS7(cert.data(), cert.size(), sig.data(), sig.size(), content.data(), content.size(),
                                  p7.data(), &small),
              0xE011FFFFUL);
    CK_ULONG len = p7.size();
    ASSERT_EQ(P11_TOKEN_SignPKCS7(cert.data(), cert.size(), sig.data(), sig.size(), content.data(), content.size(),
                                  p7.data(), &len),
              0u);
    p7.resize(len);

    kavra::test::TempDir dir;
    const std::string p7Path = dir.path() + "/sig.p7", outPath = dir.path() + "/content.out";
    std::ofstream(p7Path, std::ios::binary).write(reinterpret_cast<const char*>(p7.data()), static_cast<long>(p7.size()));
    // -noverify skips checking the certificate chain, since the CA is not trusted by the host.
    // -binary keeps the content bytes unchanged, and stderr goes to a file in the temporary
    // directory.
    const std::string cmd = "openssl cms -verify -inform DER -in " + p7Path + " -noverify -binary -out " + outPath +
                            " 2>" + dir.path() + "/err.txt";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(outPath, std::ios::binary);
    const Bytes verified((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The content written out by openssl must equal the signed content, which shows the package
    // carries it attached.
    EXPECT_EQ(verified, content);
}

struct DigestCase {
    CK_MECHANISM_TYPE type;
    const EVP_MD* (*md)();
};

TEST(P11TokenDigest, MatchesOpenssl) {
    const DigestCase cases[] = {{CKM_MD5, EVP_md5},       {CKM_SHA_1, EVP_sha1},     {CKM_SHA256, EVP_sha256},
                                {CKM_SHA384, EVP_sha384}, {CKM_SHA512, EVP_sha512}, {CKM_SM3, EVP_sm3}};
    Bytes data(1000);
    // Byte i is i*7 modulo 256, giving 1000 varied bytes.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    for (const DigestCase& c : cases) {
        const Bytes expected = HostDigest(c.md(), data);
        void* ctx = nullptr;
        ASSERT_EQ(P11_TOKEN_DigestInit(1, &ctx, c.type), 0u);
        // 64 bytes fit the longest digest here (SHA-512).
        Bytes out(64);
        CK_ULONG len = out.size();
        ASSERT_EQ(P11_TOKEN_Digest(1, ctx, data.data(), data.size(), out.data(), &len), 0u);
        out.resize(len);
        EXPECT_EQ(out, expected) << std::hex << c.type;

        ASSERT_EQ(P11_TOKEN_DigestInit(1, &ctx, c.type), 0u);
        // The same data is fed in two updates of 300 and 700 bytes and must give the one-shot
        // digest.
        ASSERT_EQ(P11_TOKEN_DigestUpdate(1, ctx, data.data(), 300), 0u);
        ASSERT_EQ(P11_TOKEN_DigestUpdate(1, ctx, data.data() + 300, 700), 0u);
        out.assign(64, 0);
        len = out.size();
        ASSERT_EQ(P11_TOKEN_DigestFinal(1, ctx, out.data(), &len), 0u);
        out.resize(len);
        EXPECT_EQ(out, expected) << std::hex << c.type;
    }
    void* ctx = nullptr;
    // SHA-224 is not accepted by DigestInit and returns 0x70.
    EXPECT_EQ(P11_TOKEN_DigestInit(1, &ctx, CKM_SHA224), 0x70u);
}

TEST(P11TokenMechanisms, ListAndInfo) {
    CK_MECHANISM_TYPE list[40];
    // 34 entries is one short of the 35 mechanisms, so the call returns this code.
    CK_ULONG count = 34;
    EXPECT_EQ(P11_TOKEN_GetMechanismList(1, list, &count), 0xE0110055UL);
    count = 0;
    EXPECT_EQ(P11_TOKEN_GetMechanismList(1, nullptr, &count), 0u);
    EXPECT_EQ(count, 35u);
    count = 40;
    ASSERT_EQ(P11_TOKEN_GetMechanismList(1, list, &count), 0u);
    EXPECT_EQ(count, 35u);
    // Positions 0, 10 and 34 pin the first, a middle and the last entry of the order.
    EXPECT_EQ(list[0], CKM_SM2_KEY_PAIR_GEN);
    EXPECT_EQ(list[10], CKM_SM3_RSA_PKCS);
    EXPECT_EQ(list[34], CKM_SM3);

    CK_MECHANISM_INFO info;
    ASSERT_EQ(P11_TOKEN_GetMechanismInfo(1, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), 0u);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    // The RSA key-pair generation info reports sizes from 1024 to 2048 bits, with these flags.
    EXPECT_EQ(info.flags, CKF_HW | CKF_GENERATE_KEY_PAIR);
    ASSERT_EQ(P11_TOKEN_GetMechanismInfo(1, CKM_VENDOR_BLOCK2_MODE1_PAD, &info), 0u);
    EXPECT_EQ(info.flags, CKF_ENCRYPT | CKF_DECRYPT);
    // A mechanism missing from the list gives this code from GetMechanismInfo.
    EXPECT_EQ(P11_TOKEN_GetMechanismInfo(1, CKM_SHA224, &info), 0xE0110050UL);
}

TEST(P11TokenBase64, RoundTripAndBounds) {
    const Bytes data = {0, 1, 2, 0xFF, 0xFE, 'a', 'b'};
    CK_ULONG len = 0;
    // A null output asks only for the encoded length.
    ASSERT_EQ(P11_TOKEN_Base64Encode(data.data(), data.size(), nullptr, &len), 0u);
    Bytes text(len + 4, 0xEE);
    // One byte less than reported is refused, and text[0] stays 0xEE, so nothing was written.
    CK_ULONG small = len - 1;
    EXPECT_EQ(P11_TOKEN_Base64Encode(data.data(), data.size(), text.data(), &small), 0xE0110055UL);
    EXPECT_EQ(text[0], 0xEE);
    CK_ULONG textLen = text.size();
    // text has 4 spare bytes; textLen goes in as the full size and comes back as the length used.
    ASSERT_EQ(P11_TOKEN_Base64Encode(data.data(), data.size(), text.data(), &textLen), 0u);
    // The first ten characters encode the seven bytes, without the final padding.
    EXPECT_EQ(std::string(text.begin(), text.begin() + 10), "AAEC//5hYg");
    Bytes back(16);
    CK_ULONG backLen = back.size();
    ASSERT_EQ(P11_TOKEN_Base64Decode(text.data(), textLen, back.data(), &backLen), 0u);
    back.resize(backLen);
    EXPECT_EQ(back, data);
    const Bytes bad = {'!', '!', '!', '!'};
    backLen = 16;
    // '!' is outside the Base64 alphabet, so decoding must fail with some nonzero code.
    EXPECT_NE(P11_TOKEN_Base64Decode(bad.data(), bad.size(), back.data(), &backLen), 0u);
}

TEST_F(KeyFixture, SlotAndTokenInformation) {
    CK_SLOT_INFO slot;
    ASSERT_EQ(P11_TOKEN_GetSlotInfo(slot_, &slot), 0u);
    // The description is padded with spaces to 64 bytes: 16 characters plus 48 spaces. The
    // manufacturer ID below is padded the same way to 32.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot.slotDescription), 64),
              "Corvane ORBA P11" + std::string(64 - 16, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot.manufacturerID), 32),
              "Corvane Corporation" + std::string(32 - 19, ' '));
    EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    // slot_+5 holds no key. The call still succeeds, but CKF_TOKEN_PRESENT is absent.
    ASSERT_EQ(P11_TOKEN_GetSlotInfo(slot_ + 5, &slot), 0u);
    EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);

    CK_TOKEN_INFO info;
    _S_DEV_CONFIG config;
    ASSERT_EQ(P11_TOKEN_GetTokenInfo(slot_, &info, &config), 0u);
    const _S_TOKEN_INFO& t = config.a311.tokenInfo;
    EXPECT_EQ(std::memcmp(info.label, t.label, 32), 0);
    EXPECT_EQ(std::memcmp(info.serialNumber, t.serial, 16), 0);
    // The token flags are the config flags with the initialized, PIN and login flags added. The
    // other fields are copied from the config.
    EXPECT_EQ(info.flags, t.flags | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED);
    EXPECT_EQ(info.ulMaxPinLen, t.maxPinLen);
    EXPECT_EQ(info.ulMinPinLen, t.minPinLen);
    EXPECT_EQ(info.ulTotalPublicMemory, t.totalPublicMemory);
    EXPECT_EQ(info.ulFreePrivateMemory, t.freePrivateMemory);
    EXPECT_GT(info.ulTotalPublicMemory, 0u);
    EXPECT_EQ(info.hardwareVersion.major, t.hardwareVersion[0]);
    EXPECT_EQ(std::memcmp(info.utcTime, t.time, 16), 0);
    // A null info is accepted when config is given, but a slot without a key fails.
    EXPECT_EQ(P11_TOKEN_GetTokenInfo(slot_, nullptr, &config), 0u);
    EXPECT_NE(P11_TOKEN_GetTokenInfo(slot_ + 5, &info, &config), 0u);
}
