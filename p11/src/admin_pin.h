// The administrator PIN of each slot, kept while the administrator is logged in through
// C_Login so that C_InitPIN can reset the user PIN with it. The bytes are wiped whenever
// they are dropped or replaced; they are never traced.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

namespace kavra::p11 {

// Longest administrator PIN the key accepts (it pads the PIN to 16 bytes).
inline constexpr CK_ULONG kMaxAdminPinLength = 16;

// A view of a kept PIN; valid until the next change of the kept PINs.
struct KeptPinView {
    const uint8_t* data = nullptr;
    size_t length = 0;
};

// Every function expects the module lock to be held.
// Keeps a copy of pin for the slot (replacing one kept before); false when the length is
// out of range, and then nothing is kept for the slot.
bool KeepAdminPin(CK_SLOT_ID slot, const uint8_t* pin, size_t length);
// The slot's kept PIN, or an empty view.
KeptPinView KeptAdminPin(CK_SLOT_ID slot);
void ForgetAdminPin(CK_SLOT_ID slot);
void ForgetAllAdminPins();

}  // namespace kavra::p11
