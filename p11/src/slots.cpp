// Slots, tokens, mechanisms and slot events.
#include <kavra/p11_token.h>

#include <cstdint>
#include <cstring>

#include "key_state.h"
#include "module.h"
#include "pinpad_login.h"
#include "session_list.h"

using namespace kavra::p11;

namespace {
constexpr unsigned kMaxReportedSlots = 20;
constexpr CK_SLOT_ID kEmptySlot = 1;
constexpr size_t kDevConfigSize = 396;
constexpr size_t kEventInfoSize = 332;
}  // namespace

// Follows the two-call pattern: with a null pSlotList only the count is written, otherwise the IDs
// are copied when *pulCount is large enough. When tokenPresent is false and the library reports no
// slots, one slot is reported anyway: a size query gets 1, and a list of capacity 1 or more gets
// kEmptySlot in entry 0.
KAVRA_P11_API CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return ModuleGuarded("C_GetSlotList", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        if (!pulCount) return CKR_ARGUMENTS_BAD;
        unsigned int slots[kMaxReportedSlots] = {};
        // count goes in as the capacity of slots and comes back as the number of entries the
        // library filled.
        unsigned int count = kMaxReportedSlots;
        const unsigned long r = P11_TOKEN_GetSlotList(tokenPresent ? 1 : 0, slots, &count);
        if (count > kMaxReportedSlots) count = kMaxReportedSlots;  // never trust a count beyond the array
        CK_RV rv = CKR_OK;
        if (!pSlotList) {
            // A size query returns the library's converted code but still writes the count, so an
            // error and a count can arrive together.
            rv = ConvertResult(r);
            *pulCount = (count == 0 && !tokenPresent) ? 1 : count;
        } else if (r != 0) {
            rv = ConvertResult(r);
        } else if (!tokenPresent && count == 0) {
            // The virtual empty reader: applications see one slot without a token.
            if (*pulCount < 1) {
                *pulCount = 1;
                rv = CKR_BUFFER_TOO_SMALL;
            } else {
                *pulCount = 1;
                pSlotList[0] = kEmptySlot;
            }
        } else if (*pulCount < count) {
            *pulCount = count;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            for (unsigned i = 0; i < count; ++i) pSlotList[i] = slots[i];
            *pulCount = count;
        }
        // Reported IDs are recorded only after a successful copy into a caller list, never on a
        // size query or an error.
        if (pSlotList && rv == CKR_OK) {
            for (CK_ULONG i = 0; i < *pulCount; ++i) NoteReportedSlot(pSlotList[i]);
        }
        Trace(5, "C_GetSlotList, slot count=%08lX, rv = %08lX ", *pulCount, rv);
        return rv;
    });
}

// Init is checked first, then the slot ID, then the output pointer. The library's hardware and
// firmware versions are replaced with 1.0 only when it succeeds.
KAVRA_P11_API CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return ModuleGuarded("C_GetSlotInfo", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_GetSlotInfo");
        P11_REQUIRE_INIT();
        if (CK_RV rv = CheckSlotId(slotID); rv != CKR_OK) return rv;
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        const CK_RV rv = ConvertResult(P11_TOKEN_GetSlotInfo(slotID, pInfo));
        if (rv == CKR_OK) {
            pInfo->hardwareVersion = {1, 0};
            pInfo->firmwareVersion = {1, 0};
        }
        return rv;
    });
}

KAVRA_P11_API CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return ModuleGuarded("C_GetTokenInfo", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_GetTokenInfo");
        P11_REQUIRE_INIT();
        if (CK_RV rv = CheckSlotId(slotID); rv != CKR_OK) return rv;
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        // Zeroed scratch space 64 bytes larger than kDevConfigSize; the token call fills it and
        // nothing here reads it.
        alignas(8) unsigned char config[kDevConfigSize + 64] = {};
        ProcessKeyEvents();
        const CK_RV rv =
            ConvertResult(P11_TOKEN_GetTokenInfo(slotID, pInfo, reinterpret_cast<_S_DEV_CONFIG*>(config)));
        // A library failure on a slot whose key is gone ends that slot's sessions and becomes
        // CKR_TOKEN_NOT_PRESENT; any other failure is passed through as converted.
        if (rv != CKR_OK) {
            // No key in the slot (removed): its sessions end, as PKCS#11 asks.
            if (KeyAbsent(slotID)) {
                EndSlotSessions(slotID);
                return CKR_TOKEN_NOT_PRESENT;
            }
            return rv;
        }
        // OR keeps the flags the library set and adds this one only when the module reports a
        // protected path.
        if (ProtectedAuthenticationPath()) pInfo->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
        pInfo->ulMaxSessionCount = 10;
        // Session counts come from the module's own per-slot session list, not from the token.
        pInfo->ulSessionCount = Sessions().count(slotID);
        pInfo->ulMaxRwSessionCount = 5;
        pInfo->ulRwSessionCount = Sessions().rwCount(slotID);
        // Min and max are equal, so only six-character PINs fall in range.
        pInfo->ulMaxPinLen = 6;
        pInfo->ulMinPinLen = 6;
        pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->hardwareVersion = {1, 0};
        pInfo->firmwareVersion = {1, 0};
        // utcTime is blank-filled, the PKCS#11 padding for character fields.
        std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                       CK_ULONG_PTR pulCount) {
    return ModuleGuarded("C_GetMechanismList", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_GetMechanismList");
        P11_REQUIRE_INIT();
        if (CK_RV rv = CheckSlotId(slotID); rv != CKR_OK) return rv;
        if (!pulCount) return CKR_ARGUMENTS_BAD;
        // pMechanismList is forwarded even when null, so size queries are left to the token
        // library.
        return ConvertResult(P11_TOKEN_GetMechanismList(slotID, pMechanismList, pulCount));
    });
}

KAVRA_P11_API CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return ModuleGuarded("C_GetMechanismInfo", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_GetMechanismInfo");
        P11_REQUIRE_INIT();
        if (CK_RV rv = CheckSlotId(slotID); rv != CKR_OK) return rv;
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        return ConvertResult(P11_TOKEN_GetMechanismInfo(slotID, type, pInfo));
    });
}

KAVRA_P11_API CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    return ModuleGuarded("C_WaitForSlotEvent", [&]() -> CK_RV {
        // Runs without the module lock: a blocking wait must not stop other threads.
        if (!pSlot) return CKR_ARGUMENTS_BAD;
        // The event buffer is zeroed and aligned to 8 before the library writes into it. Neither
        // the lock nor the init check runs here; only pSlot is validated before the wait.
        alignas(8) unsigned char event[kEventInfoSize] = {};
        const unsigned long r =
            P11_TOKEN_WaitEvent(static_cast<unsigned int>(flags), 1, reinterpret_cast<_KAVRA_EVENT_INFO*>(event));
        if (r == 0) {
            uint32_t slot = 0;
            // The slot ID is copied from bytes 12 to 15 of the event buffer through memcpy, which
            // has no alignment or aliasing needs; on failure *pSlot is left untouched.
            std::memcpy(&slot, event + 12, sizeof slot);
            *pSlot = slot;
            Trace(5, " slotID:%d", static_cast<int>(slot));
        }
        return ConvertResult(r);
    });
}

// Both entry points always return CKR_FUNCTION_NOT_SUPPORTED, whatever the session handle.
KAVRA_P11_API CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
KAVRA_P11_API CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
