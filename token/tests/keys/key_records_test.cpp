/*
 * Checks the host-side helpers that build and check key records, without any device: TLV encoding,
 * the mapping of sign flags to algorithm codes, the rule for when a signature needs confirmation,
 * splitting long input into chunks, the RSA self-check and the import command built from a record.
 * A record is a buffer of 256-byte slots. The first slot starts with a magic word followed by
 * length words, where component i has its length at offset 4·(i+1) and its bytes at 256·(i+1). The
 * import tests write such records by hand with PutWord and read the resulting command back as
 * TLVs.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "keys/key_records.h"

using namespace Kavra;
using namespace Kavra::keyrec;

namespace {

// Tag 2 with a five-byte value: the length field 00 08 is big-endian, and the value is left-padded
// with three zeros to 8, the next multiple of four. A four-byte value needs no padding, which
// gives 1+2+4 = 7 bytes.
TEST(KeyRecords, TlvPadsValueToFourBytes) {
    kavra::SecureBytes out;
    const uint8_t v[5] = {1, 2, 3, 4, 5};
    MakeRsaTlv(2, v, 5, out);
    const std::vector<uint8_t> expect = {2, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), expect);
    kavra::SecureBytes four;
    MakeRsaTlv(1, v, 4, four);
    EXPECT_EQ(four.size(), 7u);
}

TEST(KeyRecords, SignCodes) {
    struct Case {
        uint32_t flags;
        uint8_t code;
    } cases[] = {{kSignMd5, 0x21},    {kSignSha1, 0x20},   {kSignSha256, 0x22}, {kSignSha384, 0x23},
                 {kSignSha512, 0x24}, {kSignRsaSm3, 0x25}, {kSignSm2, 0x06},    {kSignPkcs1, 0x60},
                 {0, 0x60},           {kSignSha256 | kSignPrepared, 0x02},   {kSignSm2 | kSignPrepared, 0x06}};
    // Flags 0 falls back to the PKCS #1 code 0x60. Adding kSignPrepared changes SHA-256 from 0x22
    // to 0x02 but leaves SM2 at 0x06.
    for (const auto& c : cases) EXPECT_EQ(SignCode(c.flags), c.code) << std::hex << c.flags;
}

TEST(KeyRecords, ConfirmationRules) {
    // Confirmation needs bit 0x02 in the first argument and is switched off by a true third
    // argument; MD5 and PKCS #1 flags never need it. For RSA-SM3, a 36-byte input needs it only
    // when the second argument has 0x40, while a 35-byte input needs it regardless.
    EXPECT_FALSE(NeedsConfirmation(0x00, 0, false, kSignSha256, 32));
    EXPECT_TRUE(NeedsConfirmation(0x02, 0, false, kSignSha256, 32));
    EXPECT_FALSE(NeedsConfirmation(0x02, 0, true, kSignSha256, 32));
    EXPECT_FALSE(NeedsConfirmation(0x02, 0, false, kSignMd5, 32));
    EXPECT_FALSE(NeedsConfirmation(0x02, 0, false, kSignPkcs1, 32));
    EXPECT_FALSE(NeedsConfirmation(0x02, 0, false, kSignRsaSm3, 36));
    EXPECT_TRUE(NeedsConfirmation(0x02, 0x40, false, kSignRsaSm3, 36));
    EXPECT_TRUE(NeedsConfirmation(0x02, 0, false, kSignRsaSm3, 35));
}

TEST(KeyRecords, ChunkPlans) {
    // p2 marks the chunk's place: 0x03 for a lone chunk, 0x01 for the first, 0x00 for a middle one
    // and 0x02 for the last. 2048 bytes makes two full chunks, 2500 gives 1024, 1024 and 452, and
    // exactly one chunk's worth stays a lone chunk.
    auto p = PlanChunks(100, 1024);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].p2, 0x03);
    p = PlanChunks(2048, 1024);   // exactly twice: first and last
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].p2, 0x01);
    EXPECT_EQ(p[1].p2, 0x02);
    EXPECT_EQ(p[1].length, 1024u);
    p = PlanChunks(2500, 1024);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[1].p2, 0x00);
    EXPECT_EQ(p[2].length, 452u);
    p = PlanChunks(1024, 1024);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].p2, 0x03);
}

// Minimal big-endian bytes of bn, with no leading zeros.
std::vector<uint8_t> BnBytes(const BIGNUM* bn) {
    std::vector<uint8_t> v(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, v.data());
    return v;
}

struct TestPair {
    std::vector<uint8_t> n, e;
    std::vector<uint8_t> testValue;   // raw private operation on 5A..5A
};

// Builds an RSA pair and the raw private operation on a modulus-length block of 0x5A bytes. The
// modulus's top byte has its high bit set, so the block is below the modulus. The result is padded
// to modulus length, and d is cleared when freed.
TestPair MakePair(int bits) {
    EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    TestPair t;
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
    t.n = BnBytes(n);
    t.e = BnBytes(e);
    std::vector<uint8_t> block(t.n.size(), 0x5A);
    BIGNUM* m = BN_bin2bn(block.data(), int(block.size()), nullptr);
    BIGNUM* r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r, m, d, n, ctx);
    t.testValue.assign(t.n.size(), 0);
    BN_bn2binpad(r, t.testValue.data(), int(t.testValue.size()));
    BN_CTX_free(ctx);
    BN_free(r);
    BN_free(m);
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    EVP_PKEY_free(pkey);
    return t;
}

TEST(KeyRecords, SelfCheckBothSizes) {
    for (int bits : {1024, 2048}) {
        TestPair t = MakePair(bits);
        EXPECT_TRUE(SelfCheckPasses(t.n.data(), t.n.size(), t.e.data(), t.e.size(), t.testValue.data(),
                                    t.testValue.size()))
            << bits;
        // Flipping one bit of the signed value must make the check fail for either size.
        t.testValue[5] ^= 1;
        EXPECT_FALSE(SelfCheckPasses(t.n.data(), t.n.size(), t.e.data(), t.e.size(), t.testValue.data(),
                                     t.testValue.size()))
            << bits;
    }
}

// Hand-built public record: magic, modulus length and exponent length at offsets 0, 4 and 8, the
// modulus at 256 and the exponent at 512, with zeros elsewhere.
std::vector<uint8_t> PublicRecord(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
    std::vector<uint8_t> r(kPublicRecordSize, 0);
    PutWord(r.data(), kMagicPublic);
    PutWord(r.data() + 4, uint32_t(n.size()));
    PutWord(r.data() + 8, uint32_t(e.size()));
    std::memcpy(r.data() + 256, n.data(), n.size());
    std::memcpy(r.data() + 512, e.data(), e.size());
    return r;
}

TEST(KeyRecords, ImportCommandOfPublicRecord) {
    std::vector<uint8_t> n(256, 0xC1), e = {1, 0, 1};
    auto rec = PublicRecord(n, e);
    EXPECT_EQ(rec[0], 0x4D);
    EXPECT_EQ(rec[3], 0x33);
    kavra::SecureBytes cmd = BuildImportCommand(3, kFlagPublicPart, rec.data(), rec.size());
    // Nine header bytes come first, then the modulus TLV of 3+256 bytes, then the exponent TLV of
    // 3+4 bytes after its 3 bytes are padded to 4, for 275 in all. Byte 7 holds the key number and
    // bytes 5–6 the length of everything after byte 6. The tags 1 and 2 start at bytes 9 and 268.
    ASSERT_EQ(cmd.size(), 9u + 3 + 256 + 3 + 4);
    EXPECT_EQ(cmd[7], 3);
    EXPECT_EQ(cmd[8], 32);
    EXPECT_EQ((cmd[5] << 8 | cmd[6]), int(cmd.size() - 7));
    EXPECT_EQ(cmd[9], 1);
    EXPECT_EQ(cmd[9 + 3 + 256], 2);
    // Wrong magic for the flags, oversized component.
    EXPECT_TRUE(BuildImportCommand(3, kFlagPrivate | kFlagPublicPart, rec.data(), rec.size()).empty());
    PutWord(rec.data() + 4, 300);
    EXPECT_TRUE(BuildImportCommand(3, kFlagPublicPart, rec.data(), rec.size()).empty());
    EXPECT_TRUE(BuildImportCommand(3, kFlagPublicPart, rec.data(), 8).empty());
}

TEST(KeyRecords, ImportCommandOfPrivateRecordSkipsPrivateExponent) {
    std::vector<uint8_t> rec(kPrivateRecordSize, 0);
    PutWord(rec.data(), kMagicPrivate);
    const uint32_t lens[8] = {128, 3, 128, 64, 64, 64, 64, 64};
    for (int i = 0; i < 8; ++i) {
        PutWord(rec.data() + 4 * (i + 1), lens[i]);
        std::memset(rec.data() + 256 * (i + 1), 0x10 + i, lens[i]);
    }
    kavra::SecureBytes cmd = BuildImportCommand(1, kFlagPrivate | kFlagPublicPart, rec.data(), rec.size());
    ASSERT_FALSE(cmd.empty());
    EXPECT_EQ(cmd[8], 16);
    std::vector<uint8_t> tags;
    // Walks the command as TLVs, each made of a tag, a two-byte big-endian length and the value.
    for (size_t at = 9; at < cmd.size();) {
        tags.push_back(cmd[at]);
        at += 3 + size_t(cmd[at + 1] << 8 | cmd[at + 2]);
    }
    // Seven components come out, with tag 3 missing and tag 6 moved last. The third record
    // component, the private exponent going by the test name, is left out.
    EXPECT_EQ(tags, (std::vector<uint8_t>{1, 2, 4, 5, 7, 8, 6}));
}

}  // namespace
