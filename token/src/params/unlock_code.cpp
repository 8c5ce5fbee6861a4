/*
 * Builds the protected unlock-code commands from a 7-byte header, a plain block, a challenge and a
 * protection key. Each plain block gets a big-endian CRC-16 appended. Protect then XORs the
 * challenge into the first 8 bytes, encrypts with Des3Cbc, computes a MAC over the header and
 * ciphertext padded with 80, and appends 4 bytes of the MAC's last block. BuildWriteUnlockKey
 * encrypts MD5(code) under the caller's key, while BuildUnlockKey encrypts the default PIN under
 * MD5(code).
 */
#include "params/unlock_code.h"

#include <cstring>

#include "kavra/secrets.h"
#include "pin/pin_cipher.h"

namespace Kavra::unlock {

using namespace Kavra::pincrypto;

namespace {
void AppendCrc(kavra::SecureBytes& data) {
    const uint16_t crc = Crc16Arc(data.data(), data.size());
    // High byte first. Example: a CRC of 0x1234 appends 12 then 34.
    data.push_back(uint8_t(crc >> 8));
    data.push_back(uint8_t(crc));
}
}  // namespace

kavra::SecureBytes Protect(const uint8_t header[7], const kavra::SecureBytes& plain, const uint8_t protectKey[16],
                    const uint8_t challenge[8], uint8_t modeByte147) {
    kavra::SecureBytes mixed = plain;
    for (size_t i = 0; i < 8 && i < mixed.size(); ++i) mixed[i] ^= challenge[i];
    kavra::SecureBytes enc = Des3Cbc(protectKey, mixed.data(), mixed.size(), true, true);

    kavra::SecureBytes mac(header, header + 7);
    mac.insert(mac.end(), enc.begin(), enc.end());
    // A non-zero mode byte XORs the challenge into the first 8 bytes of the MAC input: the 7
    // header bytes and the first ciphertext byte.
    if (modeByte147)
        for (size_t i = 0; i < 8; ++i) mac[i] ^= challenge[i];
    mac.push_back(0x80);
    const size_t macInput = mac.size();   // 32 or 24: a whole number of blocks
    kavra::SecureBytes macEnc = Des3Cbc(protectKey, mac.data(), macInput, true, true);

    kavra::SecureBytes out(header, header + 7);
    out.insert(out.end(), enc.begin(), enc.end());
    // The first 4 bytes of the ciphertext block that ends with the 80.
    const size_t lastBlock = (macInput - 1) / 8 * 8;
    out.insert(out.end(), macEnc.begin() + long(lastBlock), macEnc.begin() + long(lastBlock) + 4);
    return out;
}

kavra::SecureBytes BuildWriteUnlockKey(const uint8_t* code, size_t codeLength, const uint8_t protectKey[16],
                                const uint8_t challenge[8], uint8_t modeByte147) {
    static const uint8_t kHeader[7] = {0x84, 0xD4, 0x11, 0x01, 0x00, 0x00, 0x1C};
    kavra::SecureBytes plain = Md5(code, codeLength);
    AppendCrc(plain);
    return Protect(kHeader, plain, protectKey, challenge, modeByte147);
}

kavra::SecureBytes BuildUnlockKey(const uint8_t* code, size_t codeLength, const uint8_t* defaultPin,
                           size_t defaultPinLength, const uint8_t challenge[8], uint8_t modeByte147) {
    static const uint8_t kHeader[7] = {0x84, 0xD4, 0x10, 0x00, 0x00, 0x00, 0x14};
    kavra::SecureBytes plain(8, 0);
    // At most 6 bytes of the default PIN are copied, and the rest of the 8 stays zero. Example: a
    // 4-byte PIN is followed by 4 zero bytes, then the CRC.
    std::memcpy(plain.data(), defaultPin, defaultPinLength < 6 ? defaultPinLength : 6);
    AppendCrc(plain);
    kavra::SecureBytes key = Md5(code, codeLength);
    return Protect(kHeader, plain, key.data(), challenge, modeByte147);
}

kavra::SecureBytes FixedProtectKey() {
    kavra::SecureBytes k = FromHex(kavra::secrets::UnlockProtectKeyHex());
    // If the setting does not decode to exactly 16 bytes, the built-in constant is used instead.
    if (k.size() != 16) k = FromHex(kavra::secrets::kUnlockProtectKeyHex);
    return k;
}

}  // namespace Kavra::unlock
