/*
 * Tests the PIN cryptography helpers against public test vectors and hand computations, and then
 * tests the PIN block builders by taking their output apart again. Digest, CRC and single DES are
 * checked against known answers, and the retail MAC is rebuilt from single-DES steps. PIN padding,
 * the cache encoding round trip, the key mask, and the layouts of the change-administrator-PIN and
 * reload-user-PIN commands each get their own case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pin/pin_blocks.h"
#include "pin/pin_cipher.h"

using namespace Kavra;

namespace {

const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(PinCipher, KnownAnswers) {
    // MD5("abc")
    kavra::SecureBytes d = pincrypto::Md5(U("abc"), 3);
    const uint8_t md5abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(0, std::memcmp(d.data(), md5abc, 16));
    // CRC-16/ARC check value of "123456789"
    EXPECT_EQ(pincrypto::Crc16Arc(U("123456789"), 9), 0xBB3D);
    // Single DES, FIPS 81 example: key 0123456789ABCDEF, "Now is t"
    const uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    uint8_t out[8];
    pincrypto::DesEcbBlock(key, U("Now is t"), out);
    const uint8_t expect[8] = {0x3f, 0xa4, 0x0e, 0x8a, 0x98, 0x4d, 0x48, 0x15};
    EXPECT_EQ(0, std::memcmp(out, expect, 8));
}

TEST(PinCipher, RetailMacMatchesDefinition) {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(i * 17 + 3);
    uint8_t msg[24];
    for (int i = 0; i < 24; ++i) msg[i] = uint8_t(i);
    // By hand: DES-CBC under K1 over all blocks, then D_K2 and E_K1 on the last output.
    uint8_t h[8] = {}, x[8];
    for (int b = 0; b < 3; ++b) {
        for (int i = 0; i < 8; ++i) x[i] = h[i] ^ msg[8 * b + i];
        pincrypto::DesEcbBlock(key, x, h);
    }
    kavra::SecureBytes k2k2(key + 8, key + 16);
    k2k2.insert(k2k2.end(), key + 8, key + 16);
    kavra::SecureBytes dec = pincrypto::Des3Ecb(k2k2.data(), h, 8, false);
    uint8_t mac[8];
    pincrypto::DesEcbBlock(key, dec.data(), mac);
    kavra::SecureBytes got = pincrypto::RetailMac(key, msg, 24);
    EXPECT_EQ(0, std::memcmp(got.data(), mac, 8));
}

TEST(PinBlocks, PadPin) {
    // Short PINs are padded with 0x5A up to 16 bytes, while a 16-byte PIN is copied unchanged.
    kavra::SecureBytes p = pinblocks::PadPin(U("1234"), 4);
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(0, std::memcmp(p.data(), "1234", 4));
    for (size_t i = 4; i < 16; ++i) EXPECT_EQ(p[i], 0x5A);
    kavra::SecureBytes full = pinblocks::PadPin(U("0123456789abcdef"), 16);
    EXPECT_EQ(0, std::memcmp(full.data(), "0123456789abcdef", 16));
}

TEST(PinBlocks, EncodeDecodeRoundTripAndFreshKeys) {
    const uint32_t mask = pinblocks::PinCacheMask();
    const std::string pin = "271828";
    // Each encoding draws a fresh key, so the same PIN gives a different block and masked key each
    // time. Decoding needs the same length and mask. 32 is the longest length accepted: 33 makes
    // decoding return empty and encoding throw.
    auto a = pinblocks::EncodePin(U(pin.c_str()), pin.size(), mask);
    auto b = pinblocks::EncodePin(U(pin.c_str()), pin.size(), mask);
    EXPECT_NE(a.block, b.block);
    EXPECT_NE(a.maskedKey, b.maskedKey);
    kavra::SecureBytes back = pinblocks::DecodePin(a, pin.size(), mask);
    EXPECT_EQ(std::string(back.begin(), back.end()), pin);
    const std::string longest(32, 'x');
    auto c = pinblocks::EncodePin(U(longest.c_str()), 32, mask);
    kavra::SecureBytes back32 = pinblocks::DecodePin(c, 32, mask);
    EXPECT_EQ(std::string(back32.begin(), back32.end()), longest);
    EXPECT_TRUE(pinblocks::DecodePin(c, 33, mask).empty());
    EXPECT_THROW(pinblocks::EncodePin(U("x"), 33, mask), pincrypto::CPinCryptoError);
}

TEST(PinBlocks, MaskIsItsOwnInverse) {
    uint8_t key[16], orig[16];
    for (int i = 0; i < 16; ++i) key[i] = orig[i] = uint8_t(i);
    // With key[i] = i, byte 6 ending as 10 ^ 0xC3 means byte 10 was moved to index 6 and XORed
    // with the mask byte at index 6 mod 4 = 2, which is 0xC3 in the little-endian bytes 96 A5 C3
    // 5A.
    pinblocks::GetMaskedPinKey(key, 0x5AC3A596);
    EXPECT_EQ(key[6] ^ 0xC3, 10);   // exchanged, then masked (little-endian word)
    pinblocks::GetNoMaskPinKey(key, 0x5AC3A596);
    EXPECT_EQ(0, std::memcmp(key, orig, 16));
}

TEST(PinBlocks, ChangeSoPinLayout) {
    // PadPin returns 16 bytes, so each padded PIN serves below as a 16-byte triple-DES key.
    kavra::SecureBytes oldKey = pinblocks::PadPin(U("12345678"), 8);
    kavra::SecureBytes newKey = pinblocks::PadPin(U("87654321"), 8);
    const uint8_t challenge[4] = {1, 2, 3, 4};
    kavra::SecureBytes apdu = pinblocks::BuildChangeSoPin(oldKey, newKey, challenge);
    // 33 bytes is a 5-byte header with Lc 0x1C = 28, then 24 encrypted bytes and four more.
    // Decrypted, the body starts with 0x10, then holds the 16-byte new key and then 0x80.
    ASSERT_EQ(apdu.size(), 33u);
    EXPECT_EQ(apdu[0], 0x84);
    EXPECT_EQ(apdu[1], 0xD4);
    EXPECT_EQ(apdu[4], 0x1C);
    kavra::SecureBytes plain = pincrypto::Des3Ecb(oldKey.data(), apdu.data() + 5, 24, false);
    EXPECT_EQ(plain[0], 0x10);
    EXPECT_EQ(0, std::memcmp(plain.data() + 1, newKey.data(), 16));
    EXPECT_EQ(plain[17], 0x80);
}

TEST(PinBlocks, ReloadUserPinLayout) {
    kavra::SecureBytes admin = pinblocks::PadPin(U("12345678"), 8);
    const uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto mask = pinblocks::ResetPinMask();
    kavra::SecureBytes apdu = pinblocks::BuildReloadUserPin(admin, U("654987"), 6, challenge, mask.data());
    ASSERT_EQ(apdu.size(), 25u);
    EXPECT_EQ(apdu[4], 0x14);
    uint8_t block[16];
    // Lc 0x14 = 20 is a 4-byte cryptogram at offset 5 followed by 16 PIN bytes. Those bytes are
    // XORed with the challenge and the reset mask, both repeating every 8 bytes, and the PIN is
    // padded with 0xFF.
    for (int i = 0; i < 16; ++i) block[i] = apdu[9 + i] ^ challenge[i % 8] ^ mask[i % 8];
    EXPECT_EQ(0, std::memcmp(block, "654987", 6));
    for (int i = 6; i < 16; ++i) EXPECT_EQ(block[i], 0xFF);
    auto crypt = pinblocks::VerifyKeyCryptogram(admin, challenge);
    EXPECT_EQ(0, std::memcmp(apdu.data() + 5, crypt.data(), 4));
}

}  // namespace
