// Context, key-list, device-name and random exports.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>

#include "api/context_state.h"
#include "api/guard.h"
#include "device/crv_exception.h"
#include "device/kavra_socket.h"
#include "kavra/token_api.h"

namespace Kavra {

// Its address reaches the device service through KavraT_ContextInit here and through
// KavraT_WaitForEvent in device_info.cpp, so both calls work on this one counter.
uint32_t g_u32EventOffset = 0;

namespace {

// std::call_once lets only the first caller add OpenSSL's ciphers and digests; callers that arrive
// meanwhile wait for it, and later ones return at once.
void RegisterAlgorithms() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });
}

// A null count throws KAVRA_ERR_INVAILDPARAM for the guard to return; slots goes unchecked to
// Kavra_GetReaderList, whose result is returned as is, and present is not used.
KAVRA_RV KavraT_GetSlotList_Inline(uint32_t /*present*/, uint32_t* slots, uint32_t* count) {
    if (count == nullptr) KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDPARAM), "KAVRA_ERR_INVAILDPARAM");
    RegisterAlgorithms();
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, 0);
    return session.Kavra_GetReaderList(slots, count);
}

// A null buffer passes only when length is 0; KAVRA_OK is returned once Kavra_GetRandBytes
// returns, and no result of that call is read.
KAVRA_RV KavraT_GetRandBytes_Inline(uint32_t slot, uint8_t* out, uint32_t length) {
    if (out == nullptr && length != 0)
        KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDPARAM), "KAVRA_ERR_INVAILDPARAM");
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, slot);
    session.Kavra_GetRandBytes(out, length);
    return KAVRA_OK;
}

}  // namespace
}  // namespace Kavra

using namespace Kavra;

extern "C" {

KAVRA_RV KavraT_ContextInit(void) {
    return KavraT_ContextInitEx(&g_u32EventOffset);
}

// Takes a caller-owned offset instead of the process-wide one, and the same pointer can then be
// given to KavraT_WaitForEventEx.
KAVRA_RV KavraT_ContextInitEx(uint32_t* eventOffset) {
    if (eventOffset == nullptr) KAVRA_THROW(static_cast<long>(KAVRA_ERR_INVAILDPARAM), "KAVRA_ERR_INVAILDPARAM");
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, 0);
    session.Kavra_ContextInit(eventOffset);
    return KAVRA_OK;
}

KAVRA_RV KavraT_ContextFinal(void) { return KAVRA_OK; }

KAVRA_RV KavraT_AddCertToSystem(void) { return KAVRA_OK; }

KAVRA_RV KavraT_GetSlotList(uint32_t present, uint32_t* slots, uint32_t* count) {
    return Guarded("KavraT_GetSlotList", [&] { return KavraT_GetSlotList_Inline(present, slots, count); });
}

// Runs outside Guarded: null arguments return KAVRA_ERR_INVAILDPARAM directly, and the session's
// result is returned as is.
KAVRA_RV KavraT_GetDevName(uint32_t slot, char* name, uint32_t* length) {
    if (name == nullptr || length == nullptr) return KAVRA_ERR_INVAILDPARAM;
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, slot);
    return session.Kavra_GetDevName(name, length);
}

KAVRA_RV KavraT_GetRandBytes(uint32_t slot, uint8_t* out, uint32_t length) {
    return Guarded("KavraT_GetRandBytes", [&] { return KavraT_GetRandBytes_Inline(slot, out, length); });
}

}  // extern "C"
