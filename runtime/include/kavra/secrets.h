// Values the token library and the key's firmware (here: the virtual key service) must
// agree on. None is built into the code paths: each is a setting (environment, then
// "<install dir>/kavra.conf") whose default is the value below. Hex values are
// written as hex digits without separators.
#pragma once

#include "kavra/settings.h"

namespace kavra::secrets {

// Factory-default user PIN of a new or initialised key.
inline constexpr const char* kDefaultUserPinVar = "KAVRA_DEFAULT_USER_PIN";
inline constexpr const char* kDefaultUserPin = "271828";

// Administrator PIN a new virtual key gets. Unset, it is the 16 bytes of the
// initialisation key below: the pinpad's key initialisation sends that key in the
// administrator-PIN field, so a key made with default options can be initialised.
inline constexpr const char* kDefaultAdminPinVar = "KAVRA_DEFAULT_ADMIN_PIN";

// 16-byte initialisation key (administrator secret reference 1).
inline constexpr const char* kInitKeyVar = "KAVRA_INIT_KEY";
inline constexpr const char* kInitKeyHex = "4B4156524130524241584A494E495431";

// Fixed 16-byte protection key of unlock codes (selector 1).
inline constexpr const char* kUnlockProtectKeyVar = "KAVRA_UNLOCK_PROTECT_KEY";
inline constexpr const char* kUnlockProtectKeyHex = "554E4C4F434B4B4559303132333435AA";

// 8-byte mask of the user-PIN reset block (applied twice to the 16-byte block).
inline constexpr const char* kResetPinMaskVar = "KAVRA_RESET_PIN_MASK";
inline constexpr const char* kResetPinMaskHex = "A55AC33C9669F00F";

// 32-bit masking constant of the PIN cache key (XORed into each 32-bit word).
inline constexpr const char* kPinCacheMaskVar = "KAVRA_PIN_CACHE_MASK";
inline constexpr const char* kPinCacheMaskHex = "5AC3A596";

inline std::string DefaultUserPin() { return Setting(kDefaultUserPinVar, kDefaultUserPin); }
inline std::string InitKeyHex() { return Setting(kInitKeyVar, kInitKeyHex); }
// The initialisation key's bytes (empty when the setting is not 32 hex digits).
inline std::string InitKeyBytes() {
    const std::string hex = InitKeyHex();
    std::string out;
    if (hex.size() != 32) return out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return std::string();
            v = v * 16 + d;
        }
        out.push_back(static_cast<char>(v));
    }
    return out;
}
inline std::string DefaultAdminPin() { return Setting(kDefaultAdminPinVar, InitKeyBytes()); }
inline std::string UnlockProtectKeyHex() { return Setting(kUnlockProtectKeyVar, kUnlockProtectKeyHex); }
inline std::string ResetPinMaskHex() { return Setting(kResetPinMaskVar, kResetPinMaskHex); }
inline std::string PinCacheMaskHex() { return Setting(kPinCacheMaskVar, kPinCacheMaskHex); }

}  // namespace kavra::secrets
