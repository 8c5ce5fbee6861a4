// PIN operations on a connected session: the transport-key and challenge-response
// commands, confirmation on the key's button, the device service's PIN cache and the
// process's PIN-index cache.
#pragma once

#include <cstdint>
#include <map>

#include "device/kavra_socket.h"
#include "kavra/token_types.h"
#include "pin/pin_blocks.h"
#include "kavra/secure_bytes.h"

namespace Kavra {

inline constexpr uint32_t KAVRA_USER_SO = 1;
inline constexpr uint32_t KAVRA_USER_USER = 2;
inline constexpr uint32_t kDefaultPinFlag = 0x80000;   // token flags bit 19
inline constexpr uint8_t kTransportKeyFile = 0x1B;

// Confirmation types handed to the pinpad daemon.
inline constexpr uint32_t kConfirmSign = 1;
inline constexpr uint32_t kConfirmVerifyPin = 4;
inline constexpr uint32_t kConfirmChangePin = 5;
inline constexpr uint32_t kConfirmDeleteKey = 10;
inline constexpr uint32_t kConfirmInitPin = 11;
inline constexpr uint32_t kConfirmSetPin = 12;

// Slot number -> cache index of the PIN this process last used. Process-wide, no lock:
// callers serialise logins.
std::map<uint32_t, uint32_t>& PinIndexCache();

// The model code of a configuration record ("Q731", ...).
bool IsModel(const _S_DEV_CONFIG& config, const char* model);

// MD5 of the PIN when the key keeps digests for this user type, else a copy.
kavra::SecureBytes ApplyDigestMode(const _S_DEV_CONFIG& config, uint32_t userType, const uint8_t* pin, uint32_t length);


// ---- confirmation -----------------------------------------------------------------
KAVRA_RV _PressKeyConfirm(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t type, uint32_t extra);
// Maps the daemon's confirmation result (after sending the give-up command on failure).
KAVRA_RV MapConfirmResult(CKavraSocketIns& session, uint32_t result);

// ---- PIN cache of the device service (never throw) --------------------------------
// The key's setting (cache value and settings word of A311) lets the service keep the user
// PIN between logins; off means the PIN is asked at every signature and never cached.
bool PinCacheAllowed(const _S_DEV_CONFIG& config);
// Whether the key's login flags say the user PIN was verified (11 11 00).
bool UserVerifiedOnKey(CKavraSocketIns& session);
long SetPinFlags(CKavraSocketIns& session, uint32_t flags);
long CleanCacheInServer(CKavraSocketIns& session);
long Kavra_SavePinToServer(CKavraSocketIns& session, uint32_t index, uint32_t length,
                           const pinblocks::EncodedPin& encoded);
long Kavra_GetPinFromServer(CKavraSocketIns& session, uint32_t* index, uint32_t* length,
                            pinblocks::EncodedPin* encoded);
long X_SavePinToService(CKavraSocketIns& session, uint32_t index, const uint8_t* pin, uint32_t length);
long X_UpdatePinToService(CKavraSocketIns& session, const uint8_t* pin, uint32_t length);
void X_UpdateLocalPinIndexFromServer(CKavraSocketIns& session);

// ---- command builders: return the status word (or a result code) ------------------
// triesInConfig: the configuration's user-PIN state is the key's current one (read in
// this session, or kept and validated since any PIN was presented): the tries left before
// the verification come from it instead of being read again. They matter only when the
// key asks for its button; a refusal reports the tries left itself.
long VerifyUserPinRSA(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* pin, uint32_t length,
                      bool triesInConfig = false);
long ChangeUserPinRSA(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* oldPin,
                      uint32_t oldLength, const uint8_t* newPin, uint32_t newLength);
long SetUserPinRSA(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* oldPin,
                   uint32_t oldLength, const uint8_t* newPin, uint32_t newLength);
long VerifyKey(CKavraSocketIns& session, uint8_t reference, const uint8_t* pin, uint32_t length);
long VerifySoPin(CKavraSocketIns& session, const uint8_t* pin, uint32_t length);
long ChangeSoPin(CKavraSocketIns& session, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                 uint32_t newLength);
long ReloadUserPin(CKavraSocketIns& session, const uint8_t* soPin, uint32_t soLength, const uint8_t* newPin,
                   uint32_t newLength);
long InitDevRSA(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* pin, uint32_t length);
long InitDevPlain(CKavraSocketIns& session, const _S_DEV_CONFIG& config, const uint8_t* pin, uint32_t length);

// ---- verification and changes ------------------------------------------------------
KAVRA_RV Kavra_VerifyPin(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t userType,
                         const uint8_t* pin, uint32_t length, bool triesInConfig = false);
// cacheOffSkipsRead: with a PIN given and the key's PIN-cache setting off, the service's
// cache is not read (it holds nothing then: it is never written while the setting is off
// and emptied when the setting is switched off), which saves a command.
KAVRA_RV X_VerifyPin(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t userType, const uint8_t* pin,
                     uint32_t length, bool triesInConfig = false, bool cacheOffSkipsRead = false);
// 0xE0E063Cx -> 0xE0110010 + x, 0xE0E06983 -> 0xE0110010, others unchanged.
KAVRA_RV MapPinResult(KAVRA_RV r);
// Clears the factory-default PIN flag in the token flags word when it is set.
void ClearDefaultPinFlag(CKavraSocketIns& session, const _S_DEV_CONFIG& config);

}  // namespace Kavra
