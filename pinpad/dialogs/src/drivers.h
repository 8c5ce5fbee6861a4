// The drivers behind Pinpad_Indicator and Pinpad_CreateKeyEx, one per request kind. Each
// shows its dialogs, calls back into the caller with what the user typed, and handles
// retries, locks and result prompts. The exported functions of the same names are guarded
// calls of these (entrypoints.cpp).
#pragma once

#include <cstdint>

#include "kavra/pinpad_types.h"

namespace kavra::dialogs::drivers {

// callback: the caller's function for the use type. A null callback or record: 0xE011FFFF.
uint32_t VerifyPinEnc(void* callback, tagPADPARAM* param);
uint32_t ChangePinEnc(void* callback, tagPADPARAM* param);
uint32_t InitDevEnc(void* callback, tagPADPARAM* param);
uint32_t SetPinEnc(void* callback, tagPADPARAM* param);
uint32_t SetUpUKey(void* callback, tagPADPARAM* param);
uint32_t DownClient(void* callback, tagPADPARAM* param);
uint32_t OpenClient(void* callback, tagPADPARAM* param);

// The result prompts.
uint32_t OKPrompt();
uint32_t FAILPrompt();
uint32_t RemoveCertOKPrompt();
uint32_t RemoveCertFAILPrompt();
uint32_t RemoveCertCancelPrompt();

// poll: the caller's key-button poll. A null record: 0xE011FFFF.
uint32_t ConfirmEnc(uint32_t handle, void* poll, tagPADPARAM* param);
uint32_t ConfirmSignatureInfoEnc(uint32_t handle, void* poll, tagPADPARAM* param);
uint32_t VerifySignInfoEnc(uint32_t handle, void* poll, tagPADPARAM* param);
uint32_t OpenKeystead();

}  // namespace kavra::dialogs::drivers
