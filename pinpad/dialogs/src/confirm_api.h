// The confirmation calls of the library.
//
// Exported under these unmangled names from entrypoints.cpp, each a guarded call of the
// library's own confirmcalls.h (which the drivers ConfirmEnc, ConfirmSignatureInfoEnc
// and VerifySignInfoEnc use directly); the export list names all four.
//
// Confirm and ConfirmSignatureInfo run their dialog through kavra::dialogs::RunWithApplication
// (guiapp.h): a process without a QApplication gets one for the call; without a usable
// X display, or when the GUI thread of an existing application does not take the call,
// they answer 0xE011FFFF and show nothing.
//
// Timers are shortened for tests through KAVRA_DIALOG_TIME_SCALE (dialogtiming.h).
#pragma once

#include <cstdint>

#include "kavra/pinpad_types.h"

#include "pinpad_export.h"
#include "resultcodes.h"

// Runs the key-button confirmation (dialog look from `dialogType`, see getConfirmValue)
// and returns what it stores in *result (also when `result` is null).
PINPAD_EXPORT uint32_t Confirm(uint32_t languageId, uint32_t slot, uint32_t handle, void* poll,
                               uint32_t type, bool flag, uint8_t one, uint32_t waitCode,
                               uint32_t* result, bool option, uint32_t extra, uint32_t dialogParam,
                               uint32_t dialogType);

// Runs the confirmation dialog on the calling (GUI) thread. Look by dialogType:
// 1 -> 4, 5 -> 2, 10 -> 5, 11 -> 3, 12 -> 1, else 0. *result: the poll's answer when
// the dialog was accepted (0xE011F002 after the countdown), 0xE011F001 when rejected.
PINPAD_EXPORT void getConfirmValue(uint32_t handle, void* poll, bool option, uint32_t extra,
                                   uint32_t waitCode, uint32_t dialogType, uint32_t* result);

// Runs the signature-information confirmation; returns what it stores in *result.
PINPAD_EXPORT uint32_t ConfirmSignatureInfo(uint32_t languageId, uint32_t slot, uint32_t handle,
                                            void* poll, _S_KAVRA_PINPADDATA* data, uint8_t one,
                                            uint32_t waitCode, uint32_t* result, bool option,
                                            uint32_t extra, uint32_t dialogParam);

// Runs the signature-information dialog on the calling (GUI) thread. *result: the poll's
// answer when accepted, 2 when the dialog was closed.
PINPAD_EXPORT void getConfirmSignatureValue(uint32_t handle, void* poll, bool option, uint32_t extra,
                                            uint32_t waitCode, uint32_t* result,
                                            _S_KAVRA_PINPADDATA* data);
