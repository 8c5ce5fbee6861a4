#include "key_state.h"

#include <kavra/p11_token.h>
#include <kavra/token_api.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "admin_pin.h"
#include "module.h"
#include "session_list.h"

namespace kavra::p11 {

namespace {

constexpr unsigned int kParamReadableKinds = 100001;  // 3: user PIN verified on the key, 2: not
constexpr uint32_t kEventInserted = 1;
constexpr uint32_t kEventRemoved = 2;
constexpr unsigned long kNoEvent = 0xE0110062UL;
constexpr uint32_t kAnswerAtOnce = 1;

// How far this module has read the service's event stream (apart from the application's
// own C_WaitForSlotEvent, which uses the token library's offset).
bool g_following = false;
uint32_t g_eventOffset = 0;
// Slots whose sessions were opened on a key (the empty reader slot has none).
std::set<CK_SLOT_ID> g_keyedSlots;
// Slots this module reported or served since C_Initialize.
std::set<CK_SLOT_ID> g_knownSlots;
// Slots on which this process logged in itself (C_Login), as opposed to a login it
// found on the key.
std::set<CK_SLOT_ID> g_ownLogins;

// Slots whose key was inserted or removed since the module last looked.
std::set<CK_SLOT_ID> ChangedSlots() {
    std::set<CK_SLOT_ID> changed;
    if (!g_following) return changed;
    for (int i = 0; i < 64; ++i) {
        _KAVRA_EVENT_INFO event;
        std::memset(&event, 0, sizeof event);
        unsigned long r = kNoEvent;
        try {
            r = KavraT_WaitForEventEx(kAnswerAtOnce, 0, &event, &g_eventOffset);
        } catch (...) {
            // The service is gone or restarted: its stream starts again.
            FollowKeyEvents();
            break;
        }
        if (r != 0) break;
        if (event.type == kEventInserted || event.type == kEventRemoved) changed.insert(event.slot);
    }
    return changed;
}

}  // namespace

void FollowKeyEvents() {
    g_following = false;
    try {
        g_following = KavraT_ContextInitEx(&g_eventOffset) == 0;
    } catch (...) {
    }
}

void ForgetKeyState() {
    g_following = false;
    g_keyedSlots.clear();
    g_ownLogins.clear();
    g_knownSlots.clear();
}

void NoteReportedSlot(CK_SLOT_ID slot) { g_knownSlots.insert(slot); }

CK_RV CheckSlotId(CK_SLOT_ID slot) {
    if (slot == 0 || slot > 0xFFFFFFFFUL) return CKR_SLOT_ID_INVALID;
    if (g_knownSlots.count(slot) != 0) return CKR_OK;
    uint32_t slots[64] = {};
    uint32_t count = 64;
    const unsigned long r = KavraT_GetSlotList(1, slots, &count);
    if (r != 0) return ConvertResult(r);
    if (count > 64) count = 64;
    bool valid = count == 0 && slot == 1;  // the empty reader
    for (uint32_t i = 0; i < count && !valid; ++i) valid = slots[i] == slot;
    if (!valid) return CKR_SLOT_ID_INVALID;
    g_knownSlots.insert(slot);
    return CKR_OK;
}

bool KeyPresent(CK_SLOT_ID slot) { return !KeyAbsent(slot); }

bool KeyAbsent(CK_SLOT_ID slot) {
    uint32_t slots[64] = {};
    uint32_t count = 64;
    // Without an answer from the service nothing is known about the key.
    if (KavraT_GetSlotList(1, slots, &count) != 0) return false;
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        if (slots[i] == slot) return false;
    }
    return true;
}

void EndSlotSessions(CK_SLOT_ID slot) {
    g_keyedSlots.erase(slot);
    g_ownLogins.erase(slot);
    Sessions().closeAll(slot);
    ForgetAdminPin(slot);
    P11_TOKEN_CleanCache(slot, 3);
}

std::set<CK_SLOT_ID> ProcessKeyEvents() {
    // Another key in the slot, or none: what the slot's sessions saw is gone.
    std::set<CK_SLOT_ID> ended;
    for (CK_SLOT_ID changed : ChangedSlots()) {
        if (g_keyedSlots.count(changed) != 0 && Sessions().count(changed) != 0) {
            Trace(3, "slot %lu: key inserted or removed, its sessions end", changed);
            ended.insert(changed);
            EndSlotSessions(changed);
        } else {
            P11_TOKEN_CleanCache(changed, 3);
        }
    }
    return ended;
}

void NoteOwnLogin(CK_SLOT_ID slot, bool own) {
    if (own)
        g_ownLogins.insert(slot);
    else
        g_ownLogins.erase(slot);
}

bool OwnLogin(CK_SLOT_ID slot) { return g_ownLogins.count(slot) != 0; }

CK_RV AgreeLogin(CK_SLOT_ID slot) {
    if (Sessions().count(slot) == 0) return CKR_OK;
    uint32_t readable = 0;
    if (P11_TOKEN_ManTokenParam(slot, kParamReadableKinds, &readable) != 0) {
        if (g_keyedSlots.count(slot) != 0 && KeyAbsent(slot)) {
            EndSlotSessions(slot);
            return CKR_DEVICE_REMOVED;
        }
        return CKR_OK;  // the key cannot tell now; keep what the sessions know
    }
    g_keyedSlots.insert(slot);
    const bool keyLoggedIn = readable == 3;
    const CK_STATE state = Sessions().slotState(slot);
    const bool userSessions = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    if (keyLoggedIn && (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION)) {
        // Another process logged the key in: it is logged in for this one too.
        Sessions().setSlotUser(slot, true);
    } else if (!keyLoggedIn && userSessions) {
        // Logged off by another process (logout, a wrong PIN) or by the key itself: the
        // private objects go with the login, as after C_Logout.
        Sessions().setSlotUser(slot, false);
        g_ownLogins.erase(slot);
        P11_TOKEN_CleanCache(slot, 3);
    }
    return CKR_OK;
}

CK_RV AgreeWithKey(CK_SLOT_ID slot) {
    if (ProcessKeyEvents().count(slot) != 0) return CKR_DEVICE_REMOVED;
    return AgreeLogin(slot);
}

CK_RV AgreeSession(CK_SESSION_HANDLE handle, Session** session) {
    *session = nullptr;
    Session* s = Sessions().find(handle);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    const CK_SLOT_ID slot = s->slot;
    const CK_RV rv = AgreeWithKey(slot);
    s = Sessions().find(handle);
    if (!s) return rv == CKR_DEVICE_REMOVED ? CKR_DEVICE_REMOVED : CKR_SESSION_HANDLE_INVALID;
    *session = s;
    return CKR_OK;
}

}  // namespace kavra::p11
