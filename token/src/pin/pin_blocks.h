// Command blocks of the PIN protocols, built from the key's challenge. Pure functions:
// the session code fetches challenges and sends what these return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kavra/secure_bytes.h"

namespace Kavra::pinblocks {

inline constexpr size_t kMaxPinLength = 32;   // what the service's PIN cache block holds
inline constexpr size_t kPaddedPinLength = 16;

// Administrator PINs: shorter than 16 bytes padded with 5A, 16 bytes used as they are.
// Longer PINs are refused by the callers before this is reached.
kavra::SecureBytes PadPin(const uint8_t* pin, size_t length);

// The first 4 bytes of the challenge under two-key triple DES ECB with the padded PIN.
std::array<uint8_t, 4> VerifyKeyCryptogram(const kavra::SecureBytes& paddedKey, const uint8_t challenge[8]);

// 84 D4 01 01 1C, the new PIN block under the old PIN, and the retail MAC (33 bytes).
kavra::SecureBytes BuildChangeSoPin(const kavra::SecureBytes& paddedOld, const kavra::SecureBytes& paddedNew,
                             const uint8_t challenge[4]);

// 80 5E 00 00 14, cryptogram (4) and the masked new-PIN block (16); newLength <= 16.
kavra::SecureBytes BuildReloadUserPin(const kavra::SecureBytes& paddedAdmin, const uint8_t* newPin, size_t newLength,
                               const uint8_t challenge[8], const uint8_t mask[8]);

// PIN cache of the device service: encoded PIN block and masked key.
struct EncodedPin {
    std::array<uint8_t, 32> block{};
    std::array<uint8_t, 16> maskedKey{};
};

// 16 random bytes (OpenSSL's generator).
kavra::SecureBytes GenLocalRandKey();
// Exchange bytes 6 and 10, then XOR every 32-bit word with the mask; and the inverse.
void GetMaskedPinKey(uint8_t key[16], uint32_t mask);
void GetNoMaskPinKey(uint8_t key[16], uint32_t mask);

// length <= 32. The key is drawn fresh for every call.
EncodedPin EncodePin(const uint8_t* pin, size_t length, uint32_t mask);
// Returns the first `length` bytes of the decoded block (empty when length > 32).
kavra::SecureBytes DecodePin(const EncodedPin& encoded, size_t length, uint32_t mask);

// Settings shared with the key.
uint32_t PinCacheMask();
std::array<uint8_t, 8> ResetPinMask();

}  // namespace Kavra::pinblocks
