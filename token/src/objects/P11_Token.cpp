// P11_TOKEN_* exports: context, slots and tokens, mechanisms, PINs, the object cache,
// events and random bytes.
#include "kavra/p11_token.h"

#include <cstring>

#include "device/kept_keys.h"
#include "device/pin_state.h"
#include "device/public_record.h"
#include "kavra/token_api.h"
#include "objects/P11Mechanisms.h"
#include "objects/P11ObjectList.h"
#include "objects/p11_common.h"
#include "objects/p11_guard.h"
#include "pin/login_kept.h"
#include "pin/pin_ops.h"

using namespace Kavra;

namespace {

CP11ObjectList& List() { return CP11ObjectList::Instance(); }

// Before a handle is used: what other processes changed is applied, and a stored object
// dropped for it is read again.
void Fresh(CK_OBJECT_HANDLE object) {
    List().Refresh();
    List().Revive(object);
}

// Copies text into a fixed PKCS#11 field and pads it with spaces.
void PadCopy(CK_UTF8CHAR* field, std::size_t size, const char* text, std::size_t length) {
    std::memset(field, ' ', size);
    std::memcpy(field, text, length < size ? length : size);
}

uint32_t Slot32(CK_SLOT_ID slotID) {
    if (slotID > 0xFFFFFFFFUL) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    return static_cast<uint32_t>(slotID);
}

// PIN state flags of CK_TOKEN_INFO from a PIN state record of the key (byte 2: tries
// left, byte 3: tries allowed).
CK_FLAGS PinStateFlags(const uint8_t state[4], CK_FLAGS countLow, CK_FLAGS finalTry, CK_FLAGS locked) {
    const unsigned left = state[2];
    const unsigned allowed = state[3];
    if (left == 0) return locked;
    CK_FLAGS flags = 0;
    if (allowed != 0 && left < allowed) flags |= countLow;
    if (left == 1) flags |= finalTry;
    return flags;
}

uint32_t Length32(CK_ULONG length) {
    if (length > 0xFFFFFFFFUL) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    return static_cast<uint32_t>(length);
}

// A template handed in: present when it has entries, and no value longer than anything
// the key can store (a longer length is a caller's error, refused before reading it).
constexpr CK_ULONG kMaxAttributeLength = 0x10000;

void CheckTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count, bool values) {
    if (attrs == nullptr) {
        if (count != 0) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        return;
    }
    if (!values) return;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attrs[i].ulValueLen > kMaxAttributeLength || (attrs[i].pValue == nullptr && attrs[i].ulValueLen != 0))
            P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    }
}

}  // namespace

extern "C" {

unsigned long P11_TOKEN_ContextInit(void) {
    // KavraT_ContextInit reports its failures as exceptions; the guard turns them into
    // the code traced here.
    const unsigned long rv = P11Guarded("P11_TOKEN_ContextInit", [&]() -> unsigned long { return KavraT_ContextInit(); });
    KAVRA_TRACE(3, "P11_TOKEN_ContextInit Error=%08lX\n", rv);
    return 0;
}

unsigned long P11_TOKEN_ContextFinal(void) {
    P11Guarded("P11_TOKEN_ContextFinal", [&]() -> unsigned long {
        const unsigned long rv = KavraT_ContextFinal();
        KAVRA_TRACE(3, "P11_TOKEN_ContextFinal Error=%08lX\n", rv);
        return 0;
    });
    return 0;
}

unsigned long P11_TOKEN_GetSlotList(unsigned int tokenPresent, unsigned int* slotList, unsigned int* count) {
    P11Guarded("P11_TOKEN_GetSlotList", [&]() -> unsigned long {
        const unsigned long rv = KavraT_GetSlotList(tokenPresent, slotList, count);
        KAVRA_TRACE(3, "P11_TOKEN_GetSlotList Error=%08lX\n", rv);
        // More keys than the array holds: the first ones, as many as fit, are reported.
        // A list that failed otherwise reports no keys rather than the caller's capacity.
        if (rv != 0 && rv != KAVRA_ERR_P11_BUFFER_TOO_SMALL && count != nullptr) *count = 0;
        return 0;
    });
    return 0;
}

unsigned long P11_TOKEN_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* info) {
    return P11Guarded("P11_TOKEN_GetSlotInfo", [&]() -> unsigned long {
        if (info == nullptr) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        static const char kDescription[] = "Corvane ORBA P11";
        static const char kManufacturer[] = "Corvane Corporation";
        std::memset(info, 0, sizeof(*info));
        PadCopy(info->slotDescription, sizeof(info->slotDescription), kDescription, sizeof(kDescription) - 1);
        PadCopy(info->manufacturerID, sizeof(info->manufacturerID), kManufacturer, sizeof(kManufacturer) - 1);
        // Presence from the device service's key list: no command to the key.
        uint32_t slots[64] = {};
        uint32_t count = 64;
        bool present = false;
        if (KavraT_GetSlotList(1, slots, &count) == 0) {
            for (uint32_t i = 0; i < count && i < 64; ++i) present = present || slots[i] == Slot32(slotID);
        }
        if (!present) List().ForgetSlotConfig(slotID);
        info->flags = present ? (CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT)
                              : (CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
        return 0;
    });
}

unsigned long P11_TOKEN_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info, struct _S_DEV_CONFIG* config) {
    return P11Guarded("P11_TOKEN_GetTokenInfo", [&]() -> unsigned long {
        _S_DEV_CONFIG scratch;
        if (config == nullptr) config = &scratch;
        std::memset(config, 0, sizeof(*config));
        config->size = sizeof(*config);
        // The kept record, validated by the event stream and the user-PIN state.
        *config = List().CheckedSlotConfig(Slot32(slotID));
        if (info == nullptr) return 0;
        // The record holds 32-bit counters; CK_TOKEN_INFO holds CK_ULONGs: field by field.
        const _S_TOKEN_INFO& t = config->a311.tokenInfo;
        std::memset(info, 0, sizeof(*info));
        std::memcpy(info->label, t.label, sizeof(info->label));
        std::memcpy(info->manufacturerID, t.manufacturer, sizeof(info->manufacturerID));
        std::memcpy(info->model, t.model, sizeof(info->model));
        std::memcpy(info->serialNumber, t.serial, sizeof(info->serialNumber));
        info->flags = t.flags | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
        // The PIN flags come from the key's PIN states, not from the stored record.
        info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW |
                         CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED);
        info->flags |= PinStateFlags(config->userPinState, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
                                     CKF_USER_PIN_LOCKED);
        info->flags |= PinStateFlags(config->soPinState, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
        info->ulMaxSessionCount = t.maxSessions;
        info->ulSessionCount = t.sessions;
        info->ulMaxRwSessionCount = t.maxRwSessions;
        info->ulRwSessionCount = t.rwSessions;
        info->ulMaxPinLen = t.maxPinLen;
        info->ulMinPinLen = t.minPinLen;
        info->ulTotalPublicMemory = t.totalPublicMemory;
        info->ulFreePublicMemory = t.freePublicMemory;
        info->ulTotalPrivateMemory = t.totalPrivateMemory;
        info->ulFreePrivateMemory = t.freePrivateMemory;
        info->hardwareVersion.major = t.hardwareVersion[0];
        info->hardwareVersion.minor = t.hardwareVersion[1];
        info->firmwareVersion.major = t.firmwareVersion[0];
        info->firmwareVersion.minor = t.firmwareVersion[1];
        std::memcpy(info->utcTime, t.time, sizeof(info->utcTime));
        return 0;
    });
}

unsigned long P11_TOKEN_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    return P11Guarded("P11_TOKEN_GetMechanismList", [&]() -> unsigned long {
        if (count == nullptr) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        if (list != nullptr) {
            if (*count < kP11MechanismCount) {
                *count = kP11MechanismCount;
                P11_THROW(KAVRA_ERR_P11_BUFFER_TOO_SMALL, "KAVRA_ERR_P11_BUFFER_TOO_SMALL");
            }
            for (std::size_t i = 0; i < kP11MechanismCount; ++i) list[i] = g_p11Mechanisms[i].type;
        }
        *count = kP11MechanismCount;
        return 0;
    });
}

unsigned long P11_TOKEN_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    return P11Guarded("P11_TOKEN_GetMechanismInfo", [&]() -> unsigned long {
        if (info == nullptr) P11_THROW(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
        const P11MechanismEntry* e = FindMechanism(type);
        if (e == nullptr) P11_THROW(0xE0110050UL, "KAVRA_ERR_P11_MECHANISM_INVALID");
        info->ulMinKeySize = e->minKeySize;
        info->ulMaxKeySize = e->maxKeySize;
        info->flags = e->flags;
        return 0;
    });
}

unsigned long P11_TOKEN_InitToken(CK_SLOT_ID slotID, struct _S_DEV_INITINFO* initInfo) {
    return P11Guarded("P11_TOKEN_InitToken", [&]() -> unsigned long {
        const KAVRA_RV rv = KavraT_InitToken(Slot32(slotID), initInfo);
        List().Remove(slotID, 0, kP11KindAll);
        List().CleanCache(slotID, kP11KindAll);
        return rv;
    });
}

unsigned long P11_TOKEN_CleanCache(CK_SLOT_ID slotID, CK_ULONG kinds) {
    return P11Guarded("P11_TOKEN_CleanCache", [&]() -> unsigned long {
        List().CleanCache(slotID, kinds);
        return 0;
    });
}

unsigned long P11_TOKEN_InitPIN(CK_SLOT_ID slotID, const CK_BYTE* pin, CK_ULONG pinLen) {
    return P11Guarded("P11_TOKEN_InitPIN", [&]() -> unsigned long {
        return KavraT_ReloadPin(Slot32(slotID), nullptr, 0, pin, Length32(pinLen));
    });
}

unsigned long P11_TOKEN_SetPIN(CK_SLOT_ID slotID, CK_ULONG userType, const CK_BYTE* oldPin, CK_ULONG oldPinLen,
                               const CK_BYTE* newPin, CK_ULONG newPinLen) {
    return P11Guarded("P11_TOKEN_SetPIN", [&]() -> unsigned long {
        return KavraT_ChangePin(Slot32(slotID), static_cast<uint32_t>(userType), oldPin, Length32(oldPinLen), newPin,
                                Length32(newPinLen));
    });
}

unsigned long P11_TOKEN_Login(unsigned int slotID, unsigned int userType, unsigned char* pin, unsigned int pinLen) {
    return P11Guarded("P11_TOKEN_Login", [&]() -> unsigned long {
        // The kept configuration and transport key belong to the key in the slot: the
        // event stream tells of any exchange.
        const _S_DEV_CONFIG& config = List().SlotConfig((List().Refresh(), slotID));
        const CUseKeptTransportKey keep;
        // The transport key is fixed at manufacture: a new process takes it from the key's
        // public record when that was stored with the device information read just now.
        const _S_DEV_INFO devInfo = config.devInfo;
        bool fromRecord = KeepTransportKeyFromRecord(slotID, devInfo);
        // A refused login changes the PIN states: read the configuration again next time.
        auto forget = [&] {
            List().ForgetSlotConfig(slotID);
            ForgetKeptPublicKeys(slotID);
        };
        KAVRA_RV rv = KAVRA_ERR_GENERAL;
        bool posted = false;
        uint32_t event = 0;
        try {
            rv = LoginWithConfig(slotID, userType == CKU_SO ? 1u : 2u, pin, pinLen, config,
                                 List().PinStateCurrent(slotID), &posted, &event);
            // Refused otherwise than for the PIN or by the user with the record's transport
            // key: the record goes, the configuration (whose A310 came from it) is read
            // again whole, and the login is tried once more with the key's own.
            const bool pinRefused = (rv & 0xFFFFFFF0UL) == KAVRA_ERR_PIN_TRIES_BASE;
            if (rv != 0 && fromRecord && !pinRefused && rv != KAVRA_ERR_USER_CANCEL &&
                rv != KAVRA_ERR_CONFIRM_TIMEOUT) {
                publicrecord::Forget(devInfo);
                fromRecord = false;
                forget();
                const _S_DEV_CONFIG& fresh = List().SlotConfig(slotID);
                rv = LoginWithConfig(slotID, userType == CKU_SO ? 1u : 2u, pin, pinLen, fresh,
                                     List().PinStateCurrent(slotID), &posted, &event);
            }
        } catch (...) {
            if (fromRecord) publicrecord::Forget(devInfo);
            forget();
            throw;
        }
        if (rv != 0) {
            // A record whose transport key was in use goes too, whatever the refusal's cause.
            if (fromRecord) publicrecord::Forget(devInfo);
            forget();
        } else if (!fromRecord) {
            RecordKeptTransportKey(slotID, devInfo);
        }
        // A user login leaves the key logged in as of its own event; a refused one is read
        // again (whether a refusal ends the service's login flag is the service's matter).
        if (rv == 0 && posted && userType != CKU_SO) List().NoteOwnLogin(slotID, event, kP11KindAll);
        return rv;
    });
}

unsigned long P11_TOKEN_PinpadLogin(CK_SLOT_ID slotID) {
    return P11Guarded("P11_TOKEN_PinpadLogin", [&]() -> unsigned long {
        const uint32_t slot = Slot32(slotID);
        List().Refresh();
        // The tries shown in the dialog: the kept record's while its PIN state has been
        // checked since any PIN was presented, else the key's (one command).
        uint8_t tries = 0;
        const _S_DEV_CONFIG* kept = List().KeptSlotConfig(slotID);
        if (kept && List().PinStateCurrent(slotID)) {
            tries = kept->userPinState[2];
        } else {
            uint8_t state[4] = {};
            if (const KAVRA_RV rv = ReadUserPinState(slot, state); rv != 0) P11_THROW(rv, "ReadUserPinState");
            tries = state[2];
        }
        std::vector<CSlotWatch::Change> during;
        bool followed = false;
        const KAVRA_RV rv = LoginThroughDaemon(slot, tries, [&] {
            followed = List().Refresh(&during);
            // A record dropped meanwhile (settings changed) leaves the question open: read.
            const _S_DEV_CONFIG* now = List().KeptSlotConfig(slotID);
            return now == nullptr || PinCacheAllowed(*now);
        });
        if (rv != 0 || !followed) return rv;
        // The daemon's login posted one login event for the slot before it answered. When
        // that is the only one since the dialog was asked for, the key is logged in as of
        // it; any other login event, a lock, or the key taken out leaves the state to be read.
        int logins = 0;
        bool other = false;
        for (const CSlotWatch::Change& c : during) {
            if (c.slot != slot) continue;
            if (c.type == KAVRA_EVENT_LOGIN_CHANGED)
                ++logins;
            else if (c.type == KAVRA_EVENT_KEY_INSERTED || c.type == KAVRA_EVENT_KEY_REMOVED ||
                     c.type == KAVRA_EVENT_PIN_LOCKED)
                other = true;
        }
        if (logins == 1 && !other) List().KeepLoginState(slotID, kP11KindAll);
        return 0;
    });
}

unsigned long P11_TOKEN_LogOut(CK_SLOT_ID slotID) {
    return P11Guarded("P11_TOKEN_LogOut", [&]() -> unsigned long {
        List().CleanCache(slotID, kP11KindAll);
        List().Remove(slotID, 0, kP11KindPrivate);
        const KAVRA_RV rv = KavraT_Logout(Slot32(slotID), 0);
        if (rv != 0) KAVRA_TRACE(3, "P11_TOKEN_LogOut Logout Error=%08lX\n", rv);
        return 0;
    });
}

unsigned long P11_TOKEN_GetAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count) {
    return P11Guarded("P11_TOKEN_GetAttribute", [&]() -> unsigned long {
        CheckTemplate(attrs, count, false);
        Fresh(object);
        List().GetAttribute(object, attrs, count, true);
        return 0;
    });
}

unsigned long P11_TOKEN_SetAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count) {
    return P11Guarded("P11_TOKEN_SetAttribute", [&]() -> unsigned long {
        CheckTemplate(attrs, count, true);
        Fresh(object);
        TraceTemplate("P11_TOKEN_SetAttribute", attrs, count, List().GetObject(object)->HoldsSecrets());
        List().SetAttribute(object, attrs, count);
        return 0;
    });
}

unsigned long P11_TOKEN_RemoveAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count) {
    return P11Guarded("P11_TOKEN_RemoveAttribute", [&]() -> unsigned long {
        CheckTemplate(attrs, count, false);
        List().RemoveAttribute(object, attrs, count);
        return 0;
    });
}

unsigned long P11_TOKEN_CreateObjcet(CK_SLOT_ID slotID, CK_SESSION_HANDLE session, CK_ATTRIBUTE* attrs, CK_ULONG count,
                                     CK_OBJECT_HANDLE* object) {
    return P11Guarded("P11_TOKEN_CreateObjcet", [&]() -> unsigned long {
        CheckTemplate(attrs, count, true);
        List().CreateObject(slotID, session, attrs, count, object);
        return 0;
    });
}

unsigned long P11_TOKEN_DeleteObject(CK_OBJECT_HANDLE object) {
    return P11Guarded("P11_TOKEN_DeleteObject", [&]() -> unsigned long {
        Fresh(object);
        return List().DeleteObject(object);
    });
}

unsigned long P11_TOKEN_GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size) {
    return P11Guarded("P11_TOKEN_GetObjectSize", [&]() -> unsigned long {
        Fresh(object);
        List().GetObjectSize(object, size);
        return 0;
    });
}

unsigned long P11_TOKEN_FindObjectsInit(CK_SLOT_ID slotID, CK_ATTRIBUTE* attrs, CK_ULONG count) {
    return P11Guarded("P11_TOKEN_FindObjectsInit", [&]() -> unsigned long {
        CheckTemplate(attrs, count, true);
        List().FindObjectsInit(slotID, attrs, count);
        return 0;
    });
}

unsigned long P11_TOKEN_FindObjects(CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* found) {
    return P11Guarded("P11_TOKEN_FindObjects", [&]() -> unsigned long {
        List().FindObejcts(objects, maxCount, found);
        return 0;
    });
}

unsigned long P11_TOKEN_FindObjectsFinal(void) {
    return P11Guarded("P11_TOKEN_FindObjectsFinal", [&]() -> unsigned long {
        List().FindObjectsFinal();
        return 0;
    });
}

unsigned long P11_TOKEN_EncryptInit(void*, CK_MECHANISM*, CK_OBJECT_HANDLE) { return 0; }
unsigned long P11_TOKEN_EncryptUpdate(void*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return 0; }
unsigned long P11_TOKEN_EncryptFinal(void*, CK_BYTE*, CK_ULONG*) { return 0; }
unsigned long P11_TOKEN_DecryptInit(void*, CK_MECHANISM*, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
unsigned long P11_TOKEN_Decrypt(void*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
unsigned long P11_TOKEN_DecryptUpdate(void*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
unsigned long P11_TOKEN_DecryptFinal(void*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
unsigned long P11_TOKEN_Verify(CK_OBJECT_HANDLE, CK_MECHANISM*, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
unsigned long P11_TOKEN_VerifyRecover(CK_OBJECT_HANDLE, CK_MECHANISM*, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

unsigned long P11_TOKEN_ManTokenParam(CK_SLOT_ID slotID, unsigned int paramCode, void* data) {
    return P11Guarded("P11_TOKEN_ManTokenParam", [&]() -> unsigned long {
        // The login state, which the module asks at the start of most calls: the kept one
        // while the event stream shows no change (see CP11ObjectList::ReadableKinds).
        if (paramCode == kParamReadableKinds && data != nullptr) {
            const uint32_t readable = List().ReadableKinds(Slot32(slotID));
            std::memcpy(data, &readable, sizeof readable);
            return 0;
        }
        return KavraT_ManTokenParam(Slot32(slotID), paramCode, data);
    });
}

unsigned long P11_TOKEN_WaitEvent(unsigned int waitFlags, unsigned int waitValue, struct _KAVRA_EVENT_INFO* event) {
    return P11Guarded("P11_TOKEN_WaitEvent",
                      [&]() -> unsigned long { return KavraT_WaitForEvent(waitFlags, waitValue, event); });
}

unsigned long P11_TOKEN_AppendEvent(struct _KAVRA_EVENT_INFO* event) {
    return P11Guarded("P11_TOKEN_AppendEvent", [&]() -> unsigned long { return KavraT_AppendEventInfo(0, event); });
}

unsigned long P11_TOKEN_SeedRandom(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_BYTE* buffer, CK_ULONG length) {
    return P11Guarded("P11_TOKEN_SeedRandom", [&]() -> unsigned long {
        return KavraT_GetRandBytes(Slot32(slotID), buffer, Length32(length));
    });
}

unsigned long P11_TOKEN_GenerateRandom(CK_SLOT_ID slotID, CK_ULONG, CK_ULONG, CK_BYTE* buffer, CK_ULONG length) {
    return P11Guarded("P11_TOKEN_GenerateRandom", [&]() -> unsigned long {
        return KavraT_GetRandBytes(Slot32(slotID), buffer, Length32(length));
    });
}

}  // extern "C"
