/*
 * Lists the RSA PKCS#1 v1.5 signing cases of the tests and checks a token's signature for one of
 * them by recovering the signed block with the public key and comparing it with the block the case
 * should produce. Each case maps a message to what the token is given, and ExpectedBlock derives
 * the block from that: a digest prefix followed by the digest for hash-and-sign mechanisms, or the
 * token's input itself for CKM_RSA_PKCS. It also supplies plaintexts and a PKCS#1 v1.5 encryption
 * helper for decryption tests.
 */
#include "kavra/test/sign_cases.h"

#include <openssl/rsa.h>

#include <algorithm>

namespace kavra::test {

namespace {

// Hash-and-sign mechanisms hash the message themselves, so they get it unchanged.
std::vector<uint8_t> Same(const std::vector<uint8_t>& m) { return m; }

// Plain bytes signed as they are: at most 40, which fits a 1024-bit key's block.
std::vector<uint8_t> First40(const std::vector<uint8_t>& m) {
    return std::vector<uint8_t>(m.begin(), m.begin() + static_cast<long>(std::min<size_t>(m.size(), 40)));
}

// A caller-made block for CKM_RSA_PKCS: the 19-byte prefix of the SHA-256 entry below followed by
// the 32-byte digest, 51 bytes in all.
std::vector<uint8_t> Sha256DigestInfo(const std::vector<uint8_t>& m) {
    std::vector<uint8_t> out = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    unsigned char digest[32];
    EVP_Digest(m.data(), m.size(), digest, nullptr, EVP_sha256(), nullptr);
    out.insert(out.end(), digest, digest + 32);
    return out;
}

// The DigestInfo of a hash-and-sign case, or empty for CKM_RSA_PKCS of plain bytes.
std::vector<uint8_t> ExpectedBlock(const SignCase& c, const std::vector<uint8_t>& message) {
    struct Prefix {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* (*md)();
        std::vector<uint8_t> der;
    };
    static const std::vector<Prefix> prefixes = {
        {CKM_MD5_RSA_PKCS, EVP_md5,
         {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
        {CKM_SHA1_RSA_PKCS, EVP_sha1,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
        {CKM_SHA256_RSA_PKCS, EVP_sha256,
         {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
        {CKM_SHA384_RSA_PKCS, EVP_sha384,
         {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
        {CKM_SHA512_RSA_PKCS, EVP_sha512,
         {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
        {kMechSm3RsaPkcs, EVP_sm3,
         {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20}},
    };
    // The first entry of the case's mechanism wins; its block is the prefix plus a digest of the
    // length EVP_Digest reports, so SHA-1 gives 15 + 20 = 35 bytes.
    for (const Prefix& p : prefixes) {
        if (p.mechanism != c.mechanism) continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(message.data(), message.size(), digest, &length, p.md(), nullptr);
        std::vector<uint8_t> block = p.der;
        block.insert(block.end(), digest, digest + length);
        return block;
    }
    // Any mechanism outside the table lands here as well.
    return c.input(message);  // CKM_RSA_PKCS: the input itself
}

}  // namespace

const std::vector<SignCase>& RsaSignCases() {
    static const std::vector<SignCase> cases = {
        {"MD5-RSA-PKCS", CKM_MD5_RSA_PKCS, Same},
        {"SHA1-RSA-PKCS", CKM_SHA1_RSA_PKCS, Same},
        {"SHA256-RSA-PKCS", CKM_SHA256_RSA_PKCS, Same},
        {"SHA384-RSA-PKCS", CKM_SHA384_RSA_PKCS, Same},
        {"SHA512-RSA-PKCS", CKM_SHA512_RSA_PKCS, Same},
        {"SM3-RSA-PKCS", kMechSm3RsaPkcs, Same},
        {"RSA-PKCS of a SHA-256 DigestInfo", CKM_RSA_PKCS, Sha256DigestInfo},
        {"RSA-PKCS of plain bytes", CKM_RSA_PKCS, First40},
    };
    return cases;
}

std::string CheckRsaSignature(EVP_PKEY* publicKey, const SignCase& c, const std::vector<uint8_t>& message,
                              const std::vector<uint8_t>& signature) {
    if (!publicKey) return "no public key";
    if (signature.empty()) return "no signature";
    // The signed block, recovered with the public key: OpenSSL 3.0 does not verify RSA
    // with SM3 itself, so every case is checked the same way.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(publicKey, nullptr);
    // Sized to the key's modulus, 128 bytes for a 1024-bit key; length goes in as the room and
    // comes back as the recovered block's size.
    std::vector<uint8_t> recovered(static_cast<size_t>(EVP_PKEY_get_size(publicKey)));
    size_t length = recovered.size();
    const bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_verify_recover(ctx, recovered.data(), &length, signature.data(), signature.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return "not a PKCS#1 v1.5 signature of this key";
    recovered.resize(length);
    // The comparison is exact, so a missing, extra or different prefix fails just as a wrong
    // digest does.
    if (recovered != ExpectedBlock(c, message)) return "signs another block than the standard one";
    return {};
}

// The key bytes run 1, 14, 27 and on, wrapping past 255 (i = 20 gives 261, stored as 5).
std::vector<std::vector<uint8_t>> RsaDecryptCases() {
    std::vector<uint8_t> one = {'s', 'e', 'c', 'r', 'e', 't'};
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
    std::vector<uint8_t> longest(100, 0x5A);  // fits a 1024-bit key's PKCS#1 v1.5 block
    return {one, key, longest};
}

std::vector<uint8_t> RsaEncrypt(EVP_PKEY* publicKey, const std::vector<uint8_t>& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(publicKey, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(publicKey)));
    size_t length = out.size();
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &length, plain.data(), plain.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    out.resize(length);
    return out;
}

}  // namespace kavra::test
