// Strength of a new PIN. Only "weak" (4) is refused by the PIN functions; the other
// grades tell the dialogs how many character classes the PIN mixes.
#pragma once

#include <cstdint>
#include <string_view>

namespace Kavra {

class CPinStrength {
public:
    enum : int { kEmpty = 0, kStrong = 1, kMedium = 2, kPlain = 3, kWeak = 4 };

    static int GetStrength(uint32_t length, const uint8_t* pin);

    // Whether a user can type the PIN again: a NUL or control byte set as the key's PIN
    // would lock its owner out, since no PIN entry can present it.
    static bool CanBeTyped(uint32_t length, const uint8_t* pin);

    // Part of a serial run such as "3456" or "cdef" (or shorter than 2 characters).
    static bool IsSerialArray(std::string_view pin);
    // Digits that advance by a fixed step, also across a carry ("81012").
    static bool IsSameStepNum(std::string_view pin);
};

}  // namespace Kavra
