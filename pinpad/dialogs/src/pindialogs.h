// The PIN dialogs as calls: each runs its dialog modally where widgets can be shown
// (guiapp.h) and writes what was typed into 64-byte fields as Latin-1 bytes with their
// length. kPinEntered with the PIN(s) written, kPinDialogCancelled when closed. The
// exported VerifyPin, ChangePin, InitDev and SetPin and the drivers call these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavra::dialogs {

inline constexpr size_t kPinFieldSize = 64;

uint32_t RunVerifyPinDialog(uint8_t* pin, uint8_t* pinLen);
uint32_t RunChangePinDialog(uint8_t* oldPin, uint8_t* oldLen, uint8_t* newPin, uint8_t* newLen);
// The new-PIN dialog of initialisation and of replacing the factory PIN.
uint32_t RunSetPinDialog(uint8_t* newPin, uint8_t* newLen);

}  // namespace kavra::dialogs
