// The exported entry points, drivers and dialog calls of the dialogs library (besides
// the confirmation calls of confirm_api.h and Pinpad_SetRequester of requester.h). All are
// plain C functions defined in entrypoints.cpp; none lets an exception out.
#pragma once

#include <cstdint>

#include "kavra/pinpad_types.h"
#include "pinpad_export.h"

struct _ST_MSGBOX;

// Answers whether this process can show the library's dialogs: 0 when a QApplication
// exists or an X display can be opened, 0xE011FFFF otherwise. Shows nothing.
PINPAD_EXPORT uint32_t Run();

PINPAD_EXPORT uint32_t Pinpad_Indicator(void* reserved, void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t Pinpad_CreateKeyEx(uint32_t handle, void* callback, tagPADKEYINFO* keyInfo,
                                          tagPADPARAM* param, uint32_t kind);
PINPAD_EXPORT void Pinpad_Param(uint32_t* languageId);
PINPAD_EXPORT uint32_t Pinpad_SaveFile(char* text);
PINPAD_EXPORT uint32_t Pinpad_NSChooseFile(char* path);

// Drivers behind Pinpad_Indicator (callback: the caller's function for the use type).
PINPAD_EXPORT uint32_t VerifyPinEnc(void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t ChangePinEnc(void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t InitDevEnc(void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t SetPinEnc(void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t SetUpUKey(void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t DownClient(void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t OpenClient(void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t OKPrompt();
PINPAD_EXPORT uint32_t FAILPrompt();
PINPAD_EXPORT uint32_t RemoveCertOKPrompt();
PINPAD_EXPORT uint32_t RemoveCertFAILPrompt();
PINPAD_EXPORT uint32_t RemoveCertCancelPrompt();

// Drivers behind Pinpad_CreateKeyEx (poll: the key-button poll of the caller).
PINPAD_EXPORT uint32_t ConfirmEnc(uint32_t handle, void* poll, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t ConfirmSignatureInfoEnc(uint32_t handle, void* poll, tagPADKEYINFO* keyInfo,
                                               tagPADPARAM* param);
PINPAD_EXPORT uint32_t VerifySignInfoEnc(uint32_t handle, void* poll, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT uint32_t OpenKeystead();

// The PIN dialogs: 1 with the PIN(s) written (Latin-1 bytes and length), 2 cancelled.
// The PIN buffers must hold 64 bytes.
PINPAD_EXPORT uint32_t VerifyPin(uint32_t languageId, uint32_t slot, uint8_t* pin, uint8_t* pinLen, uint8_t limit2,
                                 uint8_t limit1, bool option, char* errorText, uint32_t dialogParam);
PINPAD_EXPORT uint32_t ChangePin(uint32_t languageId, uint32_t slot, uint8_t* oldPin, uint8_t* oldLen, uint8_t* newPin,
                                 uint8_t* newLen, uint8_t limit2, uint8_t limit1, bool option, char* errorText,
                                 uint32_t dialogParam);
PINPAD_EXPORT uint32_t InitDev(uint32_t languageId, uint32_t slot, uint8_t* newPin, uint8_t* newLen, uint8_t limit2,
                               uint8_t limit1, bool option);
PINPAD_EXPORT uint32_t SetPin(uint32_t languageId, uint32_t slot, uint8_t* newPin, uint8_t* newLen, uint8_t limit2,
                              uint8_t limit1, bool option);

PINPAD_EXPORT uint32_t SaveLog(void* text);
PINPAD_EXPORT uint32_t MessageEnc(uint32_t, _ST_MSGBOX*);
PINPAD_EXPORT uint32_t VerifySignInfo(uint32_t, uint8_t*, uint32_t);
PINPAD_EXPORT uint32_t SetLanguage(void*, uint32_t);
