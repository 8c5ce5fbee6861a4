/*
 * Reads the user-PIN state record with one command on its own session connected to the slot. Every
 * failure, thrown or returned, becomes a result code.
 */
#include "device/pin_state.h"

#include "device/crv_exception.h"
#include "device/kavra_socket.h"

namespace Kavra {

KAVRA_RV ReadUserPinState(uint32_t slot, uint8_t state[4]) noexcept {
    try {
        CKavraSocketIns session;
        CSlotAutoConnectAndLock connection(session, slot);
        static const uint8_t kUserPin[5] = {0x10, 0xF6, 0x00, 0x10, 0x04};
        // On a status other than 9000 the session's last error is returned, not the status word.
        if (session.Execute(kUserPin, sizeof kUserPin) != 0x9000) return static_cast<KAVRA_RV>(session.GetErrNo());
        if (!session.GetData(state, 4)) return KAVRA_ERR_INVAILDDATA;
        return 0;
    } catch (const CCrvException& e) {
        // The exception converts to its error code through its long conversion.
        return static_cast<KAVRA_RV>(static_cast<long>(e));
    } catch (...) {
        return KAVRA_ERR_GENERAL;
    }
}

}  // namespace Kavra
