// DigestInfo, certificate public values, Base64 and PKCS #7 packing. The PKCS #7
// output is checked by the openssl program as a peer would.
#include <kavra/ossl.h>

#include <openssl/pkcs7.h>

#include "crypto_test_util.h"

using namespace kavra::test;

TEST(OsslDigestInfo, EncodeDecodeEveryHash) {
    // Each case gives a hash code, its digest size and the hex of the DER that must come before
    // the digest.
    struct Case {
        int code;
        size_t size;
        const char* prefix;
    } cases[] = {
        {OSSL_HASH_MD5, 16, "3020300c06082a864886f70d020505000410"},
        {OSSL_HASH_SHA1, 20, "3021300906052b0e03021a05000414"},
        {OSSL_HASH_SHA256, 32, "3031300d060960864801650304020105000420"},
        {OSSL_HASH_SHA384, 48, "3041300d060960864801650304020205000430"},
        {OSSL_HASH_SHA512, 64, "3051300d060960864801650304020305000440"},
        {OSSL_HASH_SM3, 32, "3030300c06082a811ccf5501831105000420"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const Bytes digest(c.size, 0xAB);
        unsigned int len = 0;
        // A null output buffer asks only for the encoded length, which is written to len.
        ASSERT_EQ(1, Ossl_DigestEncode(c.code, nullptr, &len, digest.data(), static_cast<unsigned>(c.size)));
        Bytes der(len);
        ASSERT_EQ(1, Ossl_DigestEncode(c.code, der.data(), &len, digest.data(), static_cast<unsigned>(c.size)));
        EXPECT_EQ(std::string(c.prefix) + ToHex(digest), ToHex(der));
        Bytes back(64);
        unsigned int bl = 64;
        // Decoding takes 0 as the hash code and finds the hash from the DER itself. bl holds the
        // capacity on input and the digest length on output.
        ASSERT_EQ(1, Ossl_DigestDecode(0, back.data(), &bl, der.data(), len));
        back.resize(bl);
        EXPECT_EQ(digest, back);
        // A buffer one byte short of the needed size is refused with 0, both for encoding and for
        // decoding.
        unsigned int small = len - 1;
        EXPECT_EQ(0, Ossl_DigestEncode(c.code, der.data(), &small, digest.data(), static_cast<unsigned>(c.size)));
        small = static_cast<unsigned>(c.size) - 1;
        EXPECT_EQ(0, Ossl_DigestDecode(0, back.data(), &small, der.data(), len));
    }
    unsigned int len = 100;
    Bytes out(100);
    EXPECT_EQ(0, Ossl_DigestEncode(7, out.data(), &len, out.data(), 20));
    // Decoding fails on DER that is not a DigestInfo, and on a null input of length zero.
    const Bytes junk = Hex("3003020101");
    EXPECT_EQ(0, Ossl_DigestDecode(0, out.data(), &len, junk.data(), 5));
    EXPECT_EQ(0, Ossl_DigestDecode(0, out.data(), &len, nullptr, 0));
}

TEST(OsslCertificate, RsaModulusAndSm2Point) {
    // For an RSA certificate the function returns the modulus bytes, the same value as OpenSSL's n
    // parameter.
    EVP_PKEY* rsa = RsaKey();
    Bytes der = CertDer(MakeCert(rsa, rsa).get());
    Bytes out(256);
    unsigned int len = 256;
    ASSERT_EQ(1, Ossl_GetCertPublicKeyN(der.data(), static_cast<unsigned>(der.size()), out.data(), &len));
    out.resize(len);
    EXPECT_EQ(BnParam(rsa, OSSL_PKEY_PARAM_RSA_N), out);

    Pkey sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(sm2);
    der = CertDer(MakeCert(sm2.get(), rsa).get());
    out.assign(256, 0);
    len = 256;
    ASSERT_EQ(1, Ossl_GetCertPublicKeyN(der.data(), static_cast<unsigned>(der.size()), out.data(), &len));
    // For an SM2 certificate the result is 64 bytes. These are the public point's encoding without
    // its leading format byte, which is why the comparison starts at point.data() + 1.
    ASSERT_EQ(64u, len);
    Bytes point(65);
    size_t pl = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(sm2.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), 65, &pl));
    EXPECT_EQ(ToHex(point.data() + 1, 64), ToHex(out.data(), 64));

    // A 63-byte buffer is too small for the 64-byte point. Certificate DER cut to 100 bytes and a
    // null input are both refused.
    len = 63;
    EXPECT_EQ(0, Ossl_GetCertPublicKeyN(der.data(), static_cast<unsigned>(der.size()), out.data(), &len));
    len = 256;
    EXPECT_EQ(0, Ossl_GetCertPublicKeyN(der.data(), 100, out.data(), &len));
    EXPECT_EQ(0, Ossl_GetCertPublicKeyN(nullptr, 0, out.data(), &len));
}

namespace {

// Ossl_Base64Encode returns 0 on success and -1 on failure, unlike the other helpers, which return
// 1 on success. The buffer is filled with '#' and is one byte larger than the reported length.
// This checks that a NUL is written at text[len] and that the reported length leaves that NUL out.
std::string Encode(const Bytes& data) {
    unsigned int len = 0;
    EXPECT_EQ(0, Ossl_Base64Encode(data.data(), static_cast<unsigned>(data.size()), nullptr, &len));
    std::string text(len + 1, '#');
    unsigned int cap = len + 1;
    EXPECT_EQ(0, Ossl_Base64Encode(data.data(), static_cast<unsigned>(data.size()), text.data(), &cap));
    EXPECT_EQ(len, cap);
    EXPECT_EQ('\0', text[len]);
    text.resize(len);
    return text;
}

}  // namespace

TEST(OsslBase64, EncodeLinesOf64WithFinalLineFeed) {
    // Empty input gives empty text with no line feed. Every other output ends with a line feed.
    EXPECT_EQ("", Encode({}));
    EXPECT_EQ("Zg==\n", Encode(Str("f")));
    EXPECT_EQ("Zm8=\n", Encode(Str("fo")));
    EXPECT_EQ("Zm9v\n", Encode(Str("foo")));
    EXPECT_EQ("Zm9vYmFy\n", Encode(Str("foobar")));
    const std::string line(64, 'A');
    // 48 bytes make exactly one 64-character line. 49 bytes spill one byte, which becomes "AA==",
    // onto a second line.
    EXPECT_EQ(line + "\n", Encode(Bytes(48, 0)));
    EXPECT_EQ(line + "\nAA==\n", Encode(Bytes(49, 0)));
    EXPECT_EQ(line + "\n" + line + "\n", Encode(Bytes(96, 0)));
    // A buffer without room is refused.
    Bytes data(10, 1);
    char text[8];
    unsigned int cap = sizeof text;
    // Ten bytes need 16 characters plus a line feed, which does not fit in 8. A null capacity
    // pointer is also refused.
    EXPECT_EQ(-1, Ossl_Base64Encode(data.data(), 10, text, &cap));
    EXPECT_EQ(-1, Ossl_Base64Encode(data.data(), 10, text, nullptr));
}

TEST(OsslBase64, DecodeAcceptsLinesAndRejectsMalformedText) {
    struct Case {
        std::string text;
        int result;
        std::string data;
    } cases[] = {
        {"", 1, ""},
        {"Zm9vYmFy", 1, "foobar"},
        {"Zm9vYmFy\n", 1, "foobar"},
        {"Zm9v\nYmFy\n", 1, "foobar"},
        {"Zg==", 1, "f"},
        {"Zm8=\n", 1, "fo"},
        {"Zm9v!mFy", 0, ""},
        {"Zm9vY", 0, ""},
        {"Zg==Zg==", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes out(16);
        unsigned int len = 16;
        EXPECT_EQ(c.result, Ossl_Base64Decode(c.text.data(), static_cast<unsigned>(c.text.size()), out.data(), &len));
        if (c.result == 1) {
            EXPECT_EQ(c.data, std::string(out.begin(), out.begin() + len));
        }
    }
    // Round trip of every byte value, length only, and a small buffer.
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    const std::string text = Encode(all);
    unsigned int len = 0;
    // With a null output the decoder reports only the decoded length: 256 bytes.
    ASSERT_EQ(1, Ossl_Base64Decode(text.data(), static_cast<unsigned>(text.size()), nullptr, &len));
    EXPECT_EQ(256u, len);
    Bytes out(256);
    ASSERT_EQ(1, Ossl_Base64Decode(text.data(), static_cast<unsigned>(text.size()), out.data(), &len));
    EXPECT_EQ(all, out);
    len = 255;
    // A capacity of 255 for 256 decoded bytes is refused.
    EXPECT_EQ(0, Ossl_Base64Decode(text.data(), static_cast<unsigned>(text.size()), out.data(), &len));
}

namespace {

Bytes Sha1Sign(EVP_PKEY* key, const Bytes& content) {
    // Signs with SHA-1 using the key's default RSA padding. The first EVP_DigestSign call gets the
    // maximum length. The resize keeps only the bytes actually written.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
    EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

Bytes Pack(const Bytes& cert, const Bytes& sig, const Bytes* content) {
    // Calls Ossl_PackP7 three times. The first is a length query. The second uses a buffer one
    // byte short, which must fail with 0 but still write back the needed length. The third
    // produces the output. A null content pointer is passed as a null pointer with length 0.
    unsigned int len = 0;
    const unsigned char* c = content ? content->data() : nullptr;
    unsigned int cl = content ? static_cast<unsigned>(content->size()) : 0;
    EXPECT_EQ(1, Ossl_PackP7(cert.data(), static_cast<unsigned>(cert.size()), sig.data(),
                             static_cast<unsigned>(sig.size()), nullptr, &len, c, cl));
    Bytes out(len);
    unsigned int small = len - 1;
    EXPECT_EQ(0, Ossl_PackP7(cert.data(), static_cast<unsigned>(cert.size()), sig.data(),
                             static_cast<unsigned>(sig.size()), out.data(), &small, c, cl));
    EXPECT_EQ(len, small);  // the needed length is reported
    EXPECT_EQ(1, Ossl_PackP7(cert.data(), static_cast<unsigned>(cert.size()), sig.data(),
                             static_cast<unsigned>(sig.size()), out.data(), &len, c, cl));
    return out;
}

bool Contains(const Bytes& hay, const std::string& hexNeedle) {
    return ToHex(hay).find(hexNeedle) != std::string::npos;
}

}  // namespace

TEST(OsslPackP7, EmbeddedContentVerifiesWithOpenssl) {
    TempDir dir;
    EVP_PKEY* key = RsaKey();
    // Self-signed certificate with serial 0x4711, so the signer info can be matched to it.
    Cert cert = MakeCert(key, key, 0x4711);
    const Bytes certDer = CertDer(cert.get());
    const Bytes content = Str("Transfer 100.00 CNY to account 6222 0000 1111 2222");
    const Bytes p7 = Pack(certDer, Sha1Sign(key, content), &content);

    const unsigned char* p = p7.data();
    // d2i_PKCS7 moves p past the parsed bytes. The parsed structure must be freed with PKCS7_free.
    PKCS7* parsed = d2i_PKCS7(nullptr, &p, static_cast<long>(p7.size()));
    ASSERT_NE(nullptr, parsed);
    ASSERT_TRUE(PKCS7_type_is_signed(parsed));
    // Both SignedData and SignerInfo carry version 1. The signer is named by issuer and serial.
    // With no authenticated attributes, the signature covers the content itself, which is why
    // Sha1Sign over the raw content verifies.
    EXPECT_EQ(1, ASN1_INTEGER_get(parsed->d.sign->version));
    EXPECT_FALSE(PKCS7_is_detached(parsed));
    auto* signers = PKCS7_get_signer_info(parsed);
    ASSERT_EQ(1, sk_PKCS7_SIGNER_INFO_num(signers));
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    EXPECT_EQ(1, ASN1_INTEGER_get(si->version));
    EXPECT_EQ(0x4711, ASN1_INTEGER_get(si->issuer_and_serial->serial));
    EXPECT_EQ(nullptr, si->auth_attr);
    PKCS7_free(parsed);
    EXPECT_TRUE(Contains(p7, "06052b0e03021a0500"));            // sha1 with NULL
    EXPECT_TRUE(Contains(p7, "06092a864886f70d0101010500"));    // rsaEncryption with NULL

    WriteFile(dir.file("p7.der"), p7);
    WriteFile(dir.file("cert.der"), certDer);
    // -noverify skips certificate chain checks but still checks the signature, and -binary stops
    // any translation of line endings. The embedded content is written out and must match the
    // original.
    EXPECT_EQ(0, Shell("openssl cms -verify -binary -noverify -inform DER -in " + dir.file("p7.der") +
                     " -out " + dir.file("content.out")));
    EXPECT_EQ(content, ReadFile(dir.file("content.out")));
    // Extracts the embedded certificate as PEM and checks that openssl can parse it.
    EXPECT_EQ(0, Shell("openssl pkcs7 -inform DER -in " + dir.file("p7.der") + " -print_certs -out " +
                     dir.file("certs.pem")));
    EXPECT_EQ(0, Shell("openssl x509 -in " + dir.file("certs.pem") + " -noout -subject"));

    // A signature over other content does not verify.
    const Bytes other = Str("Transfer 999.00 CNY");
    // The embedded content is the original, but the signature is over other, so verification must
    // exit nonzero.
    WriteFile(dir.file("bad.der"), Pack(certDer, Sha1Sign(key, other), &content));
    EXPECT_NE(0, Shell("openssl cms -verify -binary -noverify -inform DER -in " + dir.file("bad.der") +
                     " -out " + dir.file("bad.out")));
}

TEST(OsslPackP7, DetachedWhenThereIsNoContent) {
    TempDir dir;
    EVP_PKEY* key = RsaKey();
    const Bytes certDer = CertDer(MakeCert(key, key).get());
    const Bytes content = Str("detached content");
    const Bytes sig = Sha1Sign(key, content);
    const Bytes empty;
    // Both a null pointer and an empty buffer must give a detached structure. Verification then
    // needs the content supplied as a separate file.
    for (const Bytes* c : {static_cast<const Bytes*>(nullptr), &empty}) {
        const Bytes p7 = Pack(certDer, sig, c);
        const unsigned char* p = p7.data();
        PKCS7* parsed = d2i_PKCS7(nullptr, &p, static_cast<long>(p7.size()));
        ASSERT_NE(nullptr, parsed);
        EXPECT_TRUE(PKCS7_is_detached(parsed));
        PKCS7_free(parsed);
        WriteFile(dir.file("p7.der"), p7);
        WriteFile(dir.file("data.bin"), content);
        EXPECT_EQ(0, Shell("openssl cms -verify -binary -noverify -inform DER -in " + dir.file("p7.der") +
                         " -content " + dir.file("data.bin") + " -out /dev/null"));
    }
}

TEST(OsslPackP7, RefusesBadCertificateOrSignature) {
    const Bytes junk(50, 0x30), sig(128, 1);
    unsigned int len = 0;
    // Refused inputs: junk certificate bytes, a null zero-length signature, and a null length
    // pointer.
    EXPECT_EQ(0, Ossl_PackP7(junk.data(), 50, sig.data(), 128, nullptr, &len, nullptr, 0));
    const Bytes certDer = CertDer(MakeCert(RsaKey(), RsaKey()).get());
    EXPECT_EQ(0, Ossl_PackP7(certDer.data(), static_cast<unsigned>(certDer.size()), nullptr, 0,
                             nullptr, &len, nullptr, 0));
    EXPECT_EQ(0, Ossl_PackP7(certDer.data(), static_cast<unsigned>(certDer.size()), sig.data(), 128,
                             nullptr, nullptr, nullptr, 0));
}
