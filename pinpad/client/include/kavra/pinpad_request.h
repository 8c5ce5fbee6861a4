// One request to the pinpad daemon, built from an all-zero tagPinpadDaemonParam with the
// fields the request uses, sent with sendToAndRecvFromPinpadDaemon and wiped afterwards
// (PIN uses carry typed PINs in the record's reply area). Shared by the token library's
// PIN and key-button requests and the key manager's requests.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>

#include "kavra/pinpad_client.h"
#include "kavra/pinpad_types.h"

namespace kavra::pinpad {

class Request {
public:
    Request() = default;
    ~Request() { OPENSSL_cleanse(&record_, sizeof record_); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // A PIN dialog or a notice: message kind FUNC_PINPAD, pad and use type both useType.
    static Request Pin(uint32_t useType) { return Request(FUNC_PINPAD, useType, useType); }
    // A key-button confirmation of the given use type (FUNC_CONFIRM, pad type CONFIRM_BUTTON).
    static Request KeyConfirm(uint32_t useType) { return Request(FUNC_CONFIRM, CONFIRM_BUTTON, useType); }

    Request& SetSetupFlags(uint32_t v) { record_.padParam.nSetupFlags = v; return *this; }
    Request& SetShowResult(bool v) { record_.padParam.bShowResult = v ? 1 : 0; return *this; }
    Request& SetPadFlags(uint32_t v) { record_.padParam.nPadFlags = v; return *this; }
    Request& SetWaitLimit(uint32_t v) { record_.padParam.nWaitLimit = v; return *this; }
    Request& SetUseType(uint32_t v) { record_.padParam.nUseType = v; return *this; }
    Request& SetOption(uint8_t v) { record_.padParam.bOption = v; return *this; }
    Request& SetUserType(uint32_t v) { record_.padParam.nUserType = v; return *this; }
    Request& SetSlotID(uint32_t v) { record_.padParam.nSlotID = v; return *this; }
    Request& SetPinLimits(uint8_t shortest, uint8_t longest) {
        record_.padParam.nPinLenLimit1 = shortest;
        record_.padParam.nPinLenLimit2 = longest;
        return *this;
    }
    Request& SetConfirmOption(uint32_t v) { record_.padParam.bConfirmOption = v; return *this; }
    Request& SetRetryCount(uint8_t v) { record_.padParam.nRetryCount = v; return *this; }
    Request& SetPadType(uint32_t v) { record_.nPadType = v; return *this; }
    Request& SetFunctionType(uint32_t v) { record_.nFunctionType = v; return *this; }

    const tagPinpadDaemonParam& Record() const { return record_; }

    // Sends the request with the caller's device socket (-1: none) and returns the
    // daemon's 32-bit result; the record is wiped afterwards.
    uint32_t Send(int shareSocketFd = -1) {
        const uint32_t rv =
            sendToAndRecvFromPinpadDaemon(shareSocketFd, reinterpret_cast<unsigned char*>(&record_), sizeof record_);
        OPENSSL_cleanse(&record_, sizeof record_);
        return rv;
    }

private:
    Request(uint32_t functionType, uint32_t padType, uint32_t useType) {
        record_.nFunctionType = functionType;
        record_.nPadType = padType;
        record_.padParam.nUseType = useType;
    }

    tagPinpadDaemonParam record_{};
};

}  // namespace kavra::pinpad
