/*
 * Checks the two unlock command builders by undoing their protection the way the key would:
 * decrypt the triple-DES CBC body, remove the challenge from the first block, and recompute the
 * four-byte MAC. The write case protects an MD5 digest of the code plus its CRC under the fixed
 * protect key, once in each MAC mode. The unlock case protects the new PIN, zero-padded and
 * followed by its CRC, under the MD5 digest of the unlock code.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "params/unlock_code.h"
#include "pin/pin_cipher.h"

using namespace Kavra;

namespace {

const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Undo the protection the way the key does and check every field.
void CheckProtected(const kavra::SecureBytes& cmd, const uint8_t header[7], const kavra::SecureBytes& plain,
                    const uint8_t key[16], const uint8_t challenge[8], uint8_t mode) {
    // The encrypted part is always padded up to the next multiple of 8, and a full extra block is
    // added when the length is already aligned: 18 bytes give 24 and 10 give 16, hence total sizes
    // of 7 + 24 + 4 = 35 and 7 + 16 + 4 = 27.
    const size_t encLen = (plain.size() / 8 + 1) * 8;
    ASSERT_EQ(cmd.size(), 7 + encLen + 4);
    EXPECT_EQ(0, std::memcmp(cmd.data(), header, 7));
    kavra::SecureBytes dec = pincrypto::Des3Cbc(key, cmd.data() + 7, encLen, false, true);
    // XORing the challenge into the first decrypted block undoes a challenge used as the chaining
    // value, so dec must equal plain exactly.
    for (size_t i = 0; i < 8; ++i) dec[i] ^= challenge[i];
    EXPECT_EQ(std::vector<uint8_t>(dec.begin(), dec.end()), std::vector<uint8_t>(plain.begin(), plain.end()));
    kavra::SecureBytes mac(cmd.begin(), cmd.begin() + long(7 + encLen));
    // In mode 1 the challenge is also XORed over the first eight MACed bytes (the 7-byte header
    // and the first cipher byte). 0x80 starts the MAC padding, and only the first 4 bytes of the
    // last encrypted block are sent.
    if (mode)
        for (size_t i = 0; i < 8; ++i) mac[i] ^= challenge[i];
    mac.push_back(0x80);
    kavra::SecureBytes macEnc = pincrypto::Des3Cbc(key, mac.data(), mac.size(), true, false);
    EXPECT_EQ(0, std::memcmp(cmd.data() + 7 + encLen, macEnc.data() + macEnc.size() - 8, 4));
}

TEST(UnlockCode, WriteUnlockKeyBlock) {
    const uint8_t challenge[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    kavra::SecureBytes key = unlock::FixedProtectKey();
    ASSERT_EQ(key.size(), 16u);
    for (uint8_t mode : {0, 1}) {
        kavra::SecureBytes cmd = unlock::BuildWriteUnlockKey(U("unlock-code-1"), 13, key.data(), challenge, mode);
        kavra::SecureBytes plain = pincrypto::Md5(U("unlock-code-1"), 13);
        const uint16_t crc = pincrypto::Crc16Arc(plain.data(), 16);
        plain.push_back(uint8_t(crc >> 8));
        plain.push_back(uint8_t(crc));
        // Lc 0x1C = 28 is 24 encrypted bytes plus the 4-byte MAC.
        const uint8_t header[7] = {0x84, 0xD4, 0x11, 0x01, 0x00, 0x00, 0x1C};
        CheckProtected(cmd, header, plain, key.data(), challenge, mode);
        EXPECT_EQ(cmd.size(), 35u);
    }
}

TEST(UnlockCode, UnlockKeyBlock) {
    const uint8_t challenge[8] = {1, 1, 2, 3, 5, 8, 13, 21};
    kavra::SecureBytes cmd = unlock::BuildUnlockKey(U("code"), 4, U("271828"), 6, challenge, 1);
    EXPECT_EQ(cmd.size(), 27u);
    kavra::SecureBytes plain(U("271828"), U("271828") + 6);
    plain.push_back(0);
    plain.push_back(0);
    const uint16_t crc = pincrypto::Crc16Arc(plain.data(), 8);
    plain.push_back(uint8_t(crc >> 8));
    plain.push_back(uint8_t(crc));
    kavra::SecureBytes key = pincrypto::Md5(U("code"), 4);
    // Lc 0x14 = 20 is 16 encrypted bytes plus the MAC. The 6-byte PIN plus two zero bytes and the
    // CRC makes 10 bytes, which are padded to 16.
    const uint8_t header[7] = {0x84, 0xD4, 0x10, 0x00, 0x00, 0x00, 0x14};
    CheckProtected(cmd, header, plain, key.data(), challenge, 1);
}

}  // namespace
