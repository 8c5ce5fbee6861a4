// The confirmation dialogs as calls. The exported Confirm, getConfirmValue,
// ConfirmSignatureInfo and getConfirmSignatureValue and the drivers call these.
#pragma once

#include <cstdint>

#include "kavra/pinpad_types.h"

namespace kavra::dialogs {

// The key-button confirmation on the calling (GUI) thread. Look by dialogType: 1 -> 4,
// 5 -> 2, 10 -> 5, 11 -> 3, 12 -> 1, else 0. The poll's answer when accepted
// (kConfirmTimedOut after the countdown), kConfirmRejected when rejected.
uint32_t RunConfirmDialog(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode,
                          uint32_t dialogType);
// The signature-information confirmation on the calling (GUI) thread: the poll's answer
// when accepted, kSignatureRejected when closed.
uint32_t RunSignatureDialog(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode,
                            _S_KAVRA_PINPADDATA* data);

// The same where widgets can be shown (guiapp.h): 0xE011FFFF without a display.
uint32_t Confirm(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode, uint32_t dialogType);
uint32_t ConfirmSignatureInfo(uint32_t handle, void* poll, bool option, uint32_t extra, uint32_t waitCode,
                              _S_KAVRA_PINPADDATA* data);

}  // namespace kavra::dialogs
