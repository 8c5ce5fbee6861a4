// Exported PIN functions.
#include <cstring>

#include "api/guard.h"
#include "common/token_trace.h"
#include "device/crv_exception.h"
#include "device/apdu.h"
#include "device/kavra_socket.h"
#include "kavra/token_pin.h"
#include "pin/login_kept.h"
#include "pin/pin_ops.h"
#include "pin/pin_strength.h"
#include "pin/pinpad_request.h"

namespace Kavra {
namespace {


// Loads the device config inside the locked session, then lets X_VerifyPin do all the work. The
// call passes only six arguments, so the last parameter of X_VerifyPin takes the default that
// pin_ops.h declares. A null pin with length 0 asks X_VerifyPin to present the PIN cached by the
// service.
KAVRA_RV KavraT_Login_Inline(uint32_t slot, uint32_t userType, const uint8_t* pin, uint32_t pinLen) {
    CKavraSocketIns session;
    // The lock object lives until the function returns, so the config load and the verification
    // both run while it exists.
    CSlotAutoConnectAndLock lock(session, slot);
    _S_DEV_CONFIG config{};
    session.Kavra_LoadConfig(&config, 0);
    // The PIN states were read just now, in this session: no need to read the tries again.
    return X_VerifyPin(session, config, userType, pin, pinLen, true);
}

}  // namespace

// Verifies with a config the caller already loaded. pinStateCurrent lets X_VerifyPin take the
// tries count from config.userPinState[2] instead of reading it again. The final true makes
// X_VerifyPin skip the service cache read for a user PIN when PinCacheAllowed is false.
// loginPosted is written unconditionally, so it must not be null. If X_VerifyPin throws, neither
// output is set.
KAVRA_RV LoginWithConfig(uint32_t slot, uint32_t userType, const uint8_t* pin, uint32_t pinLen,
                         const _S_DEV_CONFIG& config, bool pinStateCurrent, bool* loginPosted,
                         uint32_t* loginEvent) {
    CKavraSocketIns session;
    KAVRA_RV rv;
    {
        // The lock has its own block so that it ends before PostedLoginEvent is asked about the
        // login event.
        CSlotAutoConnectAndLock lock(session, slot);
        rv = X_VerifyPin(session, config, userType, pin, pinLen, pinStateCurrent, true);
    }
    *loginPosted = session.PostedLoginEvent(loginEvent);
    return rv;
}

namespace {

// The daemon's PIN dialog for the user PIN; its result is the daemon's KavraT_Login's.
uint32_t AskDaemonToVerify(uint32_t slot, uint8_t tries) {
    CPinpadRequest req = CPinpadRequest::Pin(PAD_USE_TYPE_VERIFYPIN);
    req.SetUserType(KAVRA_USER_USER);
    req.SetSlotID(slot);
    req.SetPinLimits(6, 6);
    req.SetPadFlags(2);
    // The tries count goes to the daemon unchanged; KavraT_LoginEx passes 0 when the state read
    // returns no data.
    req.SetRetryCount(tries);
    // Neither caller has a session open at this point, so -1 is sent where _PressKeyConfirm sends
    // the session's socket ID.
    return SendPinpadRequest(-1, req);
}

// Takes the service's cache index after a login made in another process.
void AdoptServiceIndex(uint32_t slot) {
    // Opens its own session and lock. X_UpdateLocalPinIndexFromServer writes PinIndexCache()[slot]
    // only when the service read succeeds, so a failed read keeps the old entry.
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    X_UpdateLocalPinIndexFromServer(session);
}

// Reads the tries left in a session that closes before the daemon is asked, because the daemon
// performs the verification itself. On success the service's index is adopted. A later null-PIN
// KavraT_Login in this process can then match service == local and use the cached PIN.
KAVRA_RV KavraT_LoginEx_Inline(uint32_t slot) {
    uint8_t tries = 0;
    {
        CKavraSocketIns session;
        CSlotAutoConnectAndLock lock(session, slot);
        _S_DEV_CONFIG config{};
        session.Kavra_LoadConfig(&config, 0);
        // This command differs from ReadUserPinTries only in its last byte. The 4-byte reply also
        // carries the tries in byte 2; if GetData fails, tries stays 0.
        static const uint8_t kState[5] = {0x10, 0xF6, 0x00, 0x10, 0x00};
        // KAVRA_THROW leaves the function here with the session's error, so the daemon is never
        // asked.
        if (session.Execute(kState, sizeof kState) != kSwOk) KAVRA_THROW(session.GetErrNo(), "Kavra_DeviceParam");
        uint8_t state[4] = {};
        if (session.GetData(state, 4)) tries = state[2];
    }
    const uint32_t r = AskDaemonToVerify(slot, tries);
    // Only 0 adopts the index. Any other code is returned as the daemon gave it, and this
    // process's entry is left as it was.
    if (r == 0) AdoptServiceIndex(slot);
    return r;
}

}  // namespace

// Works like KavraT_LoginEx, but the caller supplies the tries count and decides through
// cacheMayHoldPin whether the service is read at all. The predicate runs only after a successful
// daemon login. With index 0, a later null-PIN KavraT_Login gets KAVRA_ERR_GENERAL, because
// X_VerifyPin needs a nonzero service index.
KAVRA_RV LoginThroughDaemon(uint32_t slot, uint8_t tries, const std::function<bool()>& cacheMayHoldPin) {
    const uint32_t r = AskDaemonToVerify(slot, tries);
    if (r != 0) return r;
    // The same adoption as KavraT_LoginEx; an empty cache has index 0, which is what the
    // read would give while the key's setting keeps no PIN.
    if (cacheMayHoldPin())
        AdoptServiceIndex(slot);
    else
        PinIndexCache()[slot] = 0;
    return 0;
}

namespace {

// The exported wrapper does not pass userType, so logout acts the same for every user type.
// SetPinFlags(session, 0) clears the word that Kavra_VerifyPin sets to 0x20000. The results of
// SetPinFlags and CleanCacheInServer are not checked, so this always returns 0 unless an exception
// escapes.
KAVRA_RV KavraT_Logout_Inline(uint32_t slot) {
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    SetPinFlags(session, 0);
    // The login ends here, for every process: so does the PIN the service kept for it.
    CleanCacheInServer(session);
    // Erasing the entry is the same to X_VerifyPin as storing 0: a missing slot reads as index 0.
    PinIndexCache().erase(slot);
    return 0;
}

// Checks shared by set and change, before the key is contacted.
void CheckNewPin(const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen) {
    if ((newLen && !newPin) || (oldLen && !oldPin) || newLen > pinblocks::kMaxPinLength ||
        oldLen > pinblocks::kMaxPinLength)
        KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    if (CPinStrength::GetStrength(newLen, newPin) == CPinStrength::kWeak || !CPinStrength::CanBeTyped(newLen, newPin))
        KAVRA_THROW(KAVRA_ERR_GENERAL, "CPinStrength");
    if (oldLen == newLen && (newLen == 0 || std::memcmp(oldPin, newPin, newLen) == 0))
        KAVRA_THROW(KAVRA_ERR_GENERAL, "KAVRA_ERR_SAMEPIN");
}

KAVRA_RV ChangeOrSet(uint32_t slot, uint32_t userType, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                     uint32_t newLen, bool set) {
    CheckNewPin(oldPin, oldLen, newPin, newLen);
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    _S_DEV_CONFIG config{};
    session.Kavra_LoadConfig(&config, 0);
    const kavra::SecureBytes oldUsed = ApplyDigestMode(config, userType, oldPin, oldLen);
    const kavra::SecureBytes newUsed = ApplyDigestMode(config, userType, newPin, newLen);
    const char* name = set ? "Kavra_SetPin" : "Kavra_ChangePin";
    // Only the low 16 bits choose the user type, as in ApplyDigestMode and Kavra_VerifyPin; any
    // higher bits are ignored here.
    const uint32_t type = userType & 0xFFFF;

    KAVRA_RV r = 0;
    if (type == KAVRA_USER_SO) {
        // The limit is checked after the digest step. With MD5 mode on, every PIN becomes 16 bytes
        // and passes, so a 20-byte raw administrator PIN is accepted. With MD5 mode off, the same
        // PIN is refused.
        if (oldUsed.size() > pinblocks::kPaddedPinLength || newUsed.size() > pinblocks::kPaddedPinLength)
            KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        if (ChangeSoPin(session, oldUsed.data(), uint32_t(oldUsed.size()), newUsed.data(),
                        uint32_t(newUsed.size())) != kSwOk)
            KAVRA_THROW(session.GetErrNo(), name);
        return 0;   // the service's cache holds the user PIN only
    }
    if (type != KAVRA_USER_USER) KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    if (set) {
        // On the set path a failure code from -1 to 0xFFFF is replaced by the session's error.
        // Larger values, such as mapped codes from _PressKeyConfirm or EvaluateTries, go to
        // ResultFromCode as they are.
        const long s = SetUserPinRSA(session, config, oldUsed.data(), uint32_t(oldUsed.size()), newUsed.data(),
                                     uint32_t(newUsed.size()));
        // A bare status word becomes the session's code (0xE0E0xxxx) so it maps like the others.
        if (s != kSwOk) r = ResultFromCode((s >= -1 && s <= 0xFFFF) ? session.GetErrNo() : s);
    } else {
        const long s = ChangeUserPinRSA(session, config, oldUsed.data(), uint32_t(oldUsed.size()), newUsed.data(),
                                        uint32_t(newUsed.size()));
        // On the change path s is kept when its mapped code has any bit of 0xE0110000; otherwise
        // the session's error is used. The rule differs from the set path on purpose of the code
        // as written, so the two branches cannot be merged without changing results.
        if (s != kSwOk) r = (ResultFromCode(s) & 0xE0110000u) ? ResultFromCode(s) : ResultFromCode(session.GetErrNo());
    }
    // A failed change leaves the service cache and PinIndexCache untouched. MapPinResult turns
    // tries-left codes into KAVRA_ERR_PIN_TRIES_BASE plus the count.
    if (r != 0) return MapPinResult(r);
    // The cached PIN is the old one: it goes, and the next login caches the new PIN.
    CleanCacheInServer(session);
    PinIndexCache().erase(slot);
    // Writes to the key only when the loaded config still has kDefaultPinFlag set.
    ClearDefaultPinFlag(session, config);
    return 0;
}

// Resets the user PIN with the administrator PIN. The session and config load come before the
// argument checks. A null SO PIN with length 0 gets its own KAVRA_ERR_NO_SO_PIN, while any other
// bad pointer gets INVAILDPARAM. The new PIN is only checked for being typeable, not for strength
// or sameness. In MD5 mode both PINs become 16 bytes before the size check.
KAVRA_RV KavraT_ReloadPin_Inline(uint32_t slot, const uint8_t* soPin, uint32_t soLen, const uint8_t* newPin,
                                 uint32_t newLen) {
    CKavraSocketIns session;
    CSlotAutoConnectAndLock lock(session, slot);
    _S_DEV_CONFIG config{};
    session.Kavra_LoadConfig(&config, 0);
    if (!soPin && soLen == 0) KAVRA_THROW(KAVRA_ERR_NO_SO_PIN, "KAVRA_ERR_NO_SO_PIN");
    if ((soLen && !soPin) || (newLen && !newPin)) KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    if (!CPinStrength::CanBeTyped(newLen, newPin)) KAVRA_THROW(KAVRA_ERR_GENERAL, "CPinStrength");
    const kavra::SecureBytes so = ApplyDigestMode(config, KAVRA_USER_SO, soPin, soLen);
    const kavra::SecureBytes user = ApplyDigestMode(config, KAVRA_USER_USER, newPin, newLen);
    if (so.size() > pinblocks::kPaddedPinLength || user.size() > pinblocks::kPaddedPinLength)
        KAVRA_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    if (ReloadUserPin(session, so.data(), uint32_t(so.size()), user.data(), uint32_t(user.size())) != kSwOk)
        KAVRA_THROW(session.GetErrNo(), "Kavra_ReloadPin");
    // The reset makes the cached PIN stale, so the cleanup matches that of a successful change.
    CleanCacheInServer(session);
    PinIndexCache().erase(slot);
    ClearDefaultPinFlag(session, config);
    return 0;
}

}  // namespace
}  // namespace Kavra

using namespace Kavra;

extern "C" {

KAVRA_EXPORT KAVRA_RV KavraT_Login(uint32_t slot, uint32_t userType, const uint8_t* pin, uint32_t pinLen) {
    return Guarded("KavraT_Login", [&] { return KavraT_Login_Inline(slot, userType, pin, pinLen); });
}

KAVRA_EXPORT KAVRA_RV KavraT_LoginEx(uint32_t slot) {
    return Guarded("KavraT_LoginEx", [&] { return KavraT_LoginEx_Inline(slot); });
}

// userType is accepted for the exported signature but not passed on.
KAVRA_EXPORT KAVRA_RV KavraT_Logout(uint32_t slot, uint32_t userType) {
    return Guarded("KavraT_Logout", [&] { return KavraT_Logout_Inline(slot); });
}

// SetPin and ChangePin share ChangeOrSet. The flag picks SetUserPinRSA or ChangeUserPinRSA, the
// confirmation type, and the error-mapping rule.
KAVRA_EXPORT KAVRA_RV KavraT_SetPin(uint32_t slot, uint32_t userType, const uint8_t* oldPin, uint32_t oldLen,
                                    const uint8_t* newPin, uint32_t newLen) {
    return Guarded("KavraT_SetPin",
                   [&] { return ChangeOrSet(slot, userType, oldPin, oldLen, newPin, newLen, true); });
}

KAVRA_EXPORT KAVRA_RV KavraT_ChangePin(uint32_t slot, uint32_t userType, const uint8_t* oldPin, uint32_t oldLen,
                                       const uint8_t* newPin, uint32_t newLen) {
    return Guarded("KavraT_ChangePin",
                   [&] { return ChangeOrSet(slot, userType, oldPin, oldLen, newPin, newLen, false); });
}

KAVRA_EXPORT KAVRA_RV KavraT_ReloadPin(uint32_t slot, const uint8_t* soPin, uint32_t soLen, const uint8_t* newPin,
                                       uint32_t newLen) {
    return Guarded("KavraT_ReloadPin", [&] { return KavraT_ReloadPin_Inline(slot, soPin, soLen, newPin, newLen); });
}

}  // extern "C"
