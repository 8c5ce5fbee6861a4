// Configuration and event exports.
#include "api/context_state.h"
#include "api/guard.h"
#include "device/crv_exception.h"
#include "device/kavra_socket.h"
#include "kavra/token_api.h"

namespace Kavra {
namespace {

// Throws rather than returns, so a null pointer becomes KAVRA_ERR_INVAILDPARAM through the guard
// of the export that called it.
void RequirePointer(const void* p) {
    if (p == nullptr) KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDPARAM), "KAVRA_ERR_INVAILDPARAM");
}

// reserved is passed on as the second argument of Kavra_LoadConfig, and the size field of config
// is not checked here.
KAVRA_RV KavraT_GetDeviceInfo_Inline(uint32_t slot, uint32_t reserved, _S_DEV_CONFIG* config) {
    RequirePointer(config);
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, slot);
    return static_cast<KAVRA_RV>(session.Kavra_LoadConfig(config, reserved));
}

// Talks over slot 0 whatever key the event names, because KavraT_AppendEventInfo drops its slot
// argument.
KAVRA_RV KavraT_AppendEventInfo_Inline(const _KAVRA_EVENT_INFO* event) {
    RequirePointer(event);
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, 0);
    session.Kavra_AppendEvent(event);
    return KAVRA_OK;
}

// Shared by both wait exports, which differ only in whose offset is passed and in whether a guard
// wraps the call.
KAVRA_RV WaitForEvent(uint32_t waitFlag, uint32_t waitValue, _KAVRA_EVENT_INFO* event, uint32_t* offset) {
    RequirePointer(event);
    RequirePointer(offset);
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, 0);
    return session.Kavra_WaitForEvent(waitFlag, waitValue, event, offset);
}

}  // namespace
}  // namespace Kavra

using namespace Kavra;

extern "C" {

KAVRA_RV KavraT_GetDeviceInfo(uint32_t slot, uint32_t reserved, _S_DEV_CONFIG* config) {
    return Guarded("KavraT_GetDeviceInfo", [&] { return KavraT_GetDeviceInfo_Inline(slot, reserved, config); });
}

KAVRA_RV KavraT_AppendEventInfo(uint32_t /*slot*/, const _KAVRA_EVENT_INFO* event) {
    return Guarded("KavraT_AppendEventInfo", [&] { return KavraT_AppendEventInfo_Inline(event); });
}

// Uses the same counter that KavraT_ContextInit passed to the device service, so the two keep one
// position in the event stream.
KAVRA_RV KavraT_WaitForEvent(uint32_t waitFlag, uint32_t waitValue, _KAVRA_EVENT_INFO* event) {
    return Guarded("KavraT_WaitForEvent",
                   [&] { return WaitForEvent(waitFlag, waitValue, event, &g_u32EventOffset); });
}

KAVRA_RV KavraT_WaitForEventEx(uint32_t waitFlag, uint32_t waitValue, _KAVRA_EVENT_INFO* event,
                               uint32_t* eventOffset) {
    return WaitForEvent(waitFlag, waitValue, event, eventOffset);
}

}  // extern "C"
