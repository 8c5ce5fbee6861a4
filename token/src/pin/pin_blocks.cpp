/*
 * Builds the byte blocks for the key's PIN commands, and the encoded PIN record that the device
 * service keeps. Administrator PINs are padded to 16 bytes by PadPin. That padded PIN then serves
 * as the two-key triple DES key for the cryptogram, the change block and the reload block, each
 * bound to a challenge the caller fetched from the key. EncodePin and DecodePin form a pair: a
 * fresh random key encrypts a 32-byte zero-filled block, and the key is stored scrambled with the
 * 32-bit mask from PinCacheMask. Both masks come from hex settings, with a built-in hex value used
 * when a setting decodes to the wrong size.
 */
#include "pin/pin_blocks.h"

#include <openssl/rand.h>

#include <cstring>
#include <utility>

#include "kavra/secrets.h"
#include "pin/pin_cipher.h"

namespace Kavra::pinblocks {

using namespace Kavra::pincrypto;

kavra::SecureBytes PadPin(const uint8_t* pin, size_t length) {
    // Example: "1234" gives 31 32 33 34 followed by twelve 5A bytes. Input longer than 16 bytes is
    // cut to 16.
    kavra::SecureBytes out(kPaddedPinLength, 0x5A);
    if (length > kPaddedPinLength) length = kPaddedPinLength;
    if (pin && length) std::memcpy(out.data(), pin, length);
    return out;
}

std::array<uint8_t, 4> VerifyKeyCryptogram(const kavra::SecureBytes& paddedKey, const uint8_t challenge[8]) {
    kavra::SecureBytes enc = Des3Ecb(paddedKey.data(), challenge, 8, true);
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), enc.data(), 4);
    return out;
}

kavra::SecureBytes BuildChangeSoPin(const kavra::SecureBytes& paddedOld, const kavra::SecureBytes& paddedNew,
                             const uint8_t challenge[4]) {
    // 10 | new PIN (16) | 80 00 .. : 24 bytes under the old PIN.
    kavra::SecureBytes block(24, 0);
    block[0] = 0x10;
    std::memcpy(block.data() + 1, paddedNew.data(), 16);
    block[17] = 0x80;
    // The 24 bytes are three DES blocks, as Run requires without padding; bytes 18 to 23 stay 0.
    kavra::SecureBytes enc = Des3Ecb(paddedOld.data(), block.data(), block.size(), true);

    static const uint8_t kHeader[5] = {0x84, 0xD4, 0x01, 0x01, 0x1C};
    kavra::SecureBytes msg(32, 0);
    std::memcpy(msg.data(), kHeader, 5);
    std::memcpy(msg.data() + 5, enc.data(), 24);
    msg[29] = 0x80;
    // Only the MAC input has its first 4 header bytes XORed with the challenge; the header
    // actually sent is the plain kHeader. The 32 bytes (5 + 24 + 80 + two zeros) are a multiple of
    // 8, as RetailMac requires.
    for (int i = 0; i < 4; ++i) msg[i] ^= challenge[i];
    kavra::SecureBytes mac = RetailMac(paddedOld.data(), msg.data(), msg.size());

    kavra::SecureBytes apdu(kHeader, kHeader + 5);
    apdu.insert(apdu.end(), enc.begin(), enc.end());
    // Only the first 4 of the 8 MAC bytes are sent, giving 5 + 24 + 4 bytes in all.
    apdu.insert(apdu.end(), mac.begin(), mac.begin() + 4);
    return apdu;
}

kavra::SecureBytes BuildReloadUserPin(const kavra::SecureBytes& paddedAdmin, const uint8_t* newPin, size_t newLength,
                               const uint8_t challenge[8], const uint8_t mask[8]) {
    kavra::SecureBytes block(16, 0xFF);
    if (newLength > 16) newLength = 16;
    if (newPin && newLength) std::memcpy(block.data(), newPin, newLength);
    // Challenge and mask both repeat every 8 bytes; for example, byte 9 is XORed with challenge[1]
    // and mask[1]. Unused PIN bytes start as FF.
    for (int i = 0; i < 16; ++i) block[i] ^= challenge[i % 8] ^ mask[i % 8];
    // This is the same computation as VerifyKeyCryptogram; only its first 4 bytes are sent.
    kavra::SecureBytes crypt = Des3Ecb(paddedAdmin.data(), challenge, 8, true);

    // The last header byte 0x14 is 20, the 4 cryptogram bytes plus the 16-byte block.
    kavra::SecureBytes apdu = {0x80, 0x5E, 0x00, 0x00, 0x14};
    apdu.insert(apdu.end(), crypt.begin(), crypt.begin() + 4);
    apdu.insert(apdu.end(), block.begin(), block.end());
    return apdu;
}

kavra::SecureBytes GenLocalRandKey() {
    kavra::SecureBytes key(16);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw CPinCryptoError();
    return key;
}

namespace {
// memcpy loads each word in host byte order. On a little-endian host, mask 0x11223344 XORs the
// bytes of each word with 44 33 22 11.
void XorWords(uint8_t key[16], uint32_t mask) {
    for (int w = 0; w < 4; ++w) {
        uint32_t v;
        std::memcpy(&v, key + 4 * w, 4);
        v ^= mask;
        std::memcpy(key + 4 * w, &v, 4);
    }
}
}  // namespace

void GetMaskedPinKey(uint8_t key[16], uint32_t mask) {
    std::swap(key[6], key[10]);
    XorWords(key, mask);
}

// Both steps undo themselves, so applying them in the reverse order of GetMaskedPinKey restores
// the key.
void GetNoMaskPinKey(uint8_t key[16], uint32_t mask) {
    XorWords(key, mask);
    std::swap(key[6], key[10]);
}

// The block is encrypted with CBC, a zero IV and no padding. The PIN length is not part of the
// record, so the caller must keep it; Kavra_SavePinToServer stores it next to the record.
EncodedPin EncodePin(const uint8_t* pin, size_t length, uint32_t mask) {
    if (length > kMaxPinLength) throw CPinCryptoError();
    kavra::SecureBytes key = GenLocalRandKey();
    kavra::SecureBytes block(32, 0);
    if (pin && length) std::memcpy(block.data(), pin, length);
    kavra::SecureBytes enc = Des3Cbc(key.data(), block.data(), block.size(), true, false);
    EncodedPin out;
    std::memcpy(out.block.data(), enc.data(), 32);
    std::memcpy(out.maskedKey.data(), key.data(), 16);
    GetMaskedPinKey(out.maskedKey.data(), mask);
    return out;
}

kavra::SecureBytes DecodePin(const EncodedPin& encoded, size_t length, uint32_t mask) {
    if (length > kMaxPinLength) return {};
    kavra::SecureBytes key(encoded.maskedKey.begin(), encoded.maskedKey.end());
    GetNoMaskPinKey(key.data(), mask);
    kavra::SecureBytes plain = Des3Cbc(key.data(), encoded.block.data(), encoded.block.size(), false, false);
    // The decrypted block is cut to the stored length, dropping the zero fill.
    plain.resize(length);
    return plain;
}

// The four bytes are read big-endian: the text "0A0B0C0D" gives 0x0A0B0C0D. A setting that is not
// exactly 4 bytes, including bad hex that FromHex turns into nothing, falls back to the built-in
// hex.
uint32_t PinCacheMask() {
    kavra::SecureBytes b = FromHex(kavra::secrets::PinCacheMaskHex());
    if (b.size() != 4) b = FromHex(kavra::secrets::kPinCacheMaskHex);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

std::array<uint8_t, 8> ResetPinMask() {
    kavra::SecureBytes b = FromHex(kavra::secrets::ResetPinMaskHex());
    // The same fallback applies here, but for a size other than 8.
    if (b.size() != 8) b = FromHex(kavra::secrets::kResetPinMaskHex);
    std::array<uint8_t, 8> out{};
    std::memcpy(out.data(), b.data(), 8);
    return out;
}

}  // namespace Kavra::pinblocks
