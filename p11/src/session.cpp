// Session entry points, login and logout, token and PIN initialisation, PIN change.
#include <kavra/p11_module.h>
#include <kavra/p11_token.h>
#include <kavra/secrets.h>
#include <kavra/token_pin.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "admin_pin.h"
#include "pin/pin_strength.h"
#include "key_state.h"
#include "module.h"
#include "pinpad_login.h"
#include "session_list.h"

using namespace kavra::p11;

namespace {

constexpr CK_ULONG kPinLength = 6;

bool IsPinpadMarker(const CK_UTF8CHAR* pin, CK_ULONG length) {
    // Only the bytes the caller declares are read.
    return length == kPinLength && std::memcmp(pin, KAVRA_PINPAD_LOGIN_MARKER, kPinLength) == 0;
}

void Put32(unsigned char* record, size_t offset, uint32_t value) { std::memcpy(record + offset, &value, 4); }
void PutPtr(unsigned char* record, size_t offset, const void* pointer) {
    std::memcpy(record + offset, &pointer, sizeof pointer);
}

}  // namespace

KAVRA_P11_API CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                  CK_SESSION_HANDLE_PTR phSession) {
    return ModuleGuarded("C_OpenSession", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "SlotID=%lx, Flags=%08lX", slotID, flags);
        P11_REQUIRE_INIT();
        if (!phSession) return CKR_ARGUMENTS_BAD;
        if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (CK_RV rv = CheckSlotId(slotID); rv != CKR_OK) return rv;
        // Events first, so that an insertion already seen cannot end the new session.
        ProcessKeyEvents();
        const CK_RV rv = Sessions().open(slotID, flags, pApplication, phSession);
        // The new session starts in the key's login state.
        if (rv == CKR_OK) AgreeLogin(slotID);
        return rv;
    });
}

KAVRA_P11_API CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return ModuleGuarded("C_CloseSession", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_CloseSession %08lX", hSession);
        P11_REQUIRE_INIT();
        const Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        const CK_SLOT_ID slot = session->slot;
        const CK_RV rv = Sessions().close(hSession);
        // With the slot's last session gone, a new session starts public: the administrator's
        // login, and with it the kept PIN, ends here.
        if (Sessions().count(slot) == 0) {
            ForgetAdminPin(slot);
            NoteOwnLogin(slot, false);
        }
        return rv;
    });
}

KAVRA_P11_API CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return ModuleGuarded("C_CloseAllSessions", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_CloseAllSessions %lx", slotID);
        P11_REQUIRE_INIT();
        if (CK_RV rv = CheckSlotId(slotID); rv != CKR_OK) return rv;
        ForgetAdminPin(slotID);
        NoteOwnLogin(slotID, false);
        Sessions().closeAll(slotID);   // a slot without sessions has nothing to close
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return ModuleGuarded("C_GetSessionInfo", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        Session* session = nullptr;
        if (CK_RV rv = AgreeSession(hSession, &session); rv != CKR_OK) return rv;
        pInfo->slotID = session->slot;
        pInfo->state = session->state;
        pInfo->flags = session->flags;
        pInfo->ulDeviceError = session->deviceError;
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR pulOperationStateLen) {
    return ModuleGuarded("C_GetOperationState", [&]() -> CK_RV {
        if (!pulOperationStateLen) return CKR_ARGUMENTS_BAD;
        *pulOperationStateLen = 1;
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                        CK_OBJECT_HANDLE) {
    return ModuleGuarded("C_SetOperationState", [&]() -> CK_RV {
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                            CK_ULONG ulPinLen) {
    return ModuleGuarded("C_Login", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_Login Session=%08lX userType=%lu", hSession, userType);
        P11_REQUIRE_INIT();
        if (pPin && ulPinLen != kPinLength) return CKR_PIN_LEN_RANGE;
        Session* session = nullptr;
        if (CK_RV rv = AgreeSession(hSession, &session); rv != CKR_OK) return rv;
        // An unknown user type is refused before the key is asked, so that the key is never
        // left logged in behind a session that reports no login.
        if (userType != CKU_USER && userType != CKU_SO) return CKR_USER_TYPE_INVALID;
        const bool pinGiven = pPin && !IsPinpadMarker(pPin, ulPinLen);
        // A user login that another process made on the key shows in this session's state;
        // logging in over it verifies the PIN and makes the login this process's own.
        const bool foundLoggedIn = userType == CKU_USER && session->loggedIn() &&
                                   session->state != CKS_RW_SO_FUNCTIONS && !OwnLogin(session->slot);
        // A failed login may have ended the key's own login state, so a kept administrator
        // PIN is dropped with it.
        if (pinGiven) {
            const unsigned long r = P11_TOKEN_Login(static_cast<unsigned int>(session->slot),
                                                    static_cast<unsigned int>(userType), pPin,
                                                    static_cast<unsigned int>(ulPinLen));
            if (r != 0) {
                ForgetAdminPin(session->slot);
                return ConvertResult(r);
            }
        } else {
            // The pinpad asks for and verifies the user PIN only: it cannot make an
            // administrator login.
            if (userType == CKU_SO) return CKR_FUNCTION_NOT_SUPPORTED;
            // The key is logged in already (by this or another process): nothing to ask.
            if (session->loggedIn()) {
                NoteOwnLogin(session->slot, true);
                return CKR_OK;
            }
            const CK_RV rv = PinpadLogin(session->slot);
            if (rv != CKR_OK) {
                ForgetAdminPin(session->slot);
                return rv;
            }
        }
            if (foundLoggedIn) {
            NoteOwnLogin(session->slot, true);
            return CKR_OK;
        }
        const CK_RV rv = Sessions().login(hSession, userType);
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) NoteOwnLogin(session->slot, true);
        // The key has just accepted this administrator PIN; C_InitPIN resets the user PIN
        // with it for as long as the administrator stays logged in.
        if (pinGiven && userType == CKU_SO && session->state == CKS_RW_SO_FUNCTIONS &&
            (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)) {
            KeepAdminPin(session->slot, pPin, ulPinLen);
        }
        if (rv == CKR_USER_ALREADY_LOGGED_IN && !pPin && ulPinLen == 0) return CKR_OK;
        return rv;
    });
}

KAVRA_P11_API CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return ModuleGuarded("C_Logout", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_Logout Session=%08lX", hSession);
        P11_REQUIRE_INIT();
        Session* session = nullptr;
        if (CK_RV rv = AgreeSession(hSession, &session); rv != CKR_OK) return rv;
        if (!session->loggedIn()) return CKR_USER_NOT_LOGGED_IN;
        ForgetAdminPin(session->slot);
        const unsigned long r = P11_TOKEN_LogOut(session->slot);
        if (r != 0) return ConvertResult(r);
        NoteOwnLogin(session->slot, false);
        return Sessions().logout(hSession);
    });
}

KAVRA_P11_API CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
    return ModuleGuarded("C_InitToken", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_InitToken SlotID=%lx", slotID);
        P11_REQUIRE_INIT();
        if (CK_RV rv = CheckSlotId(slotID); rv != CKR_OK) return rv;
        if (Sessions().count(slotID) != 0) return CKR_SESSION_EXISTS;
        // pPin is the administrator PIN that authorises the initialisation, as PKCS#11 defines
        // it: the key checks it and counts a wrong one against the administrator's tries, so an
        // absent or impossible PIN is refused here. The key starts again with the factory-default
        // user PIN, which its owner then replaces.
        if (!pPin) return CKR_ARGUMENTS_BAD;
        if (ulPinLen == 0 || ulPinLen > kMaxAdminPinLength) return CKR_PIN_LEN_RANGE;
        ForgetAdminPin(slotID);
        std::string userPin = kavra::secrets::DefaultUserPin();
        alignas(8) unsigned char record[64] = {};
        Put32(record, 0, 64);
        Put32(record, 4, 0xFFFFFFFFu);
        Put32(record, 8, static_cast<uint32_t>(ulPinLen));
        PutPtr(record, 12, pPin);
        Put32(record, 20, 0xFFFFFFFFu);
        Put32(record, 24, static_cast<uint32_t>(userPin.size()));
        PutPtr(record, 28, userPin.data());
        if (pLabel) {
            Put32(record, 36, 32);
            PutPtr(record, 40, pLabel);
        }
        const unsigned long r = P11_TOKEN_InitToken(slotID, reinterpret_cast<_S_DEV_INITINFO*>(record));
        OPENSSL_cleanse(userPin.data(), userPin.size());
        return ConvertResult(r);
    });
}

KAVRA_P11_API CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return ModuleGuarded("C_InitPIN", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_InitPIN Session=%08lX", hSession);
        P11_REQUIRE_INIT();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (session->state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
        if (!pPin && ulPinLen) return CKR_ARGUMENTS_BAD;
        // User PINs have six characters, as C_Login and C_SetPIN require.
        if (ulPinLen != kPinLength) return CKR_PIN_LEN_RANGE;
        if (!Kavra::CPinStrength::CanBeTyped(static_cast<uint32_t>(ulPinLen), pPin)) return CKR_PIN_INVALID;
        const KeptPinView admin = KeptAdminPin(session->slot);
        // Without a kept administrator PIN (a login on the pinpad, or one dropped after a
        // failed login) the token library refuses the reset, as it always did.
        if (!admin.data) return ConvertResult(P11_TOKEN_InitPIN(session->slot, pPin, ulPinLen));
        if (session->slot > 0xFFFFFFFFUL) return CKR_ARGUMENTS_BAD;
        return ConvertResult(KavraT_ReloadPin(static_cast<uint32_t>(session->slot), admin.data,
                                              static_cast<uint32_t>(admin.length), pPin,
                                              static_cast<uint32_t>(ulPinLen)));
    });
}

KAVRA_P11_API CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                             CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return ModuleGuarded("C_SetPIN", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_SetPIN Session=%08lX", hSession);
        P11_REQUIRE_INIT();
        if (ulNewLen != kPinLength) return CKR_PIN_LEN_RANGE;
        if (!pNewPin || (!pOldPin && ulOldLen)) return CKR_ARGUMENTS_BAD;
        if (ulOldLen == ulNewLen && std::memcmp(pOldPin, pNewPin, ulNewLen) == 0) return CKR_PIN_INVALID;
        // The token library refuses a weak new PIN (123456, 111111, ...) with its general
        // failure; the application is told what is wrong with it.
        if (Kavra::CPinStrength::GetStrength(static_cast<uint32_t>(ulNewLen), pNewPin) == Kavra::CPinStrength::kWeak ||
            !Kavra::CPinStrength::CanBeTyped(static_cast<uint32_t>(ulNewLen), pNewPin))
            return CKR_PIN_INVALID;
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!session->readWrite()) return CKR_SESSION_READ_ONLY;
        const CK_ULONG who = session->state == CKS_RW_SO_FUNCTIONS ? 1 : 2;
        const unsigned long r = P11_TOKEN_SetPIN(session->slot, who, pOldPin, ulOldLen, pNewPin, ulNewLen);
        // A changed administrator PIN replaces the kept one, so that C_InitPIN never offers
        // the key a PIN it no longer accepts.
        if (r == 0 && who == 1) KeepAdminPin(session->slot, pNewPin, ulNewLen);
        return ConvertResult(r);
    });
}
