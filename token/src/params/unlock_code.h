// Protected unlock-code commands: storing an unlock code on the key and resetting the
// user PIN to the factory default with it. Pure block building; the session code reads
// the challenge and the key selector and sends the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kavra/secure_bytes.h"

namespace Kavra::unlock {

// Header 84 D4 11 01 00 00 1C; plain data MD5(code) | CRC.
kavra::SecureBytes BuildWriteUnlockKey(const uint8_t* code, size_t codeLength, const uint8_t protectKey[16],
                                const uint8_t challenge[8], uint8_t modeByte147);
// Header 84 D4 10 00 00 00 14; plain data default PIN (6) | 00 00 | CRC, under MD5(code).
kavra::SecureBytes BuildUnlockKey(const uint8_t* code, size_t codeLength, const uint8_t* defaultPin,
                           size_t defaultPinLength, const uint8_t challenge[8], uint8_t modeByte147);

// Header, plain data, challenge and protection key to the full command (header |
// encrypted data | MAC).
kavra::SecureBytes Protect(const uint8_t header[7], const kavra::SecureBytes& plain, const uint8_t protectKey[16],
                    const uint8_t challenge[8], uint8_t modeByte147);

// The fixed protection key used when the key's selector says so (a setting).
kavra::SecureBytes FixedProtectKey();

}  // namespace Kavra::unlock
