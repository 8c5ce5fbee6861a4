// The answer of a key-button poll, shared by the client's poll and the daemon's.
#pragma once

#include <cstdint>

#include "kavra/pinpad_types.h"

namespace kavra::pinpad {

// What a key-button poll answers for the status its reply ended with: 0 (pressed OK),
// no button yet, cancelled, timed out, or a failure. A status that is an error code of
// the device service (serviceError) never counts as OK by the 63Cx mask.
constexpr uint32_t ButtonPollResult(uint32_t status, bool serviceError = false) {
    if (!serviceError && (status & 0x63C0) == 0x63C0) return 0;
    switch (status) {
        case 0x9000:
        case 0x900A: return 0;
        case 0x9001: return kResultPollNoButton;
        case 0x900C: return kResultPollCancel;
        case 0x900F: return kResultPollTimeout;
        default: return kResultGeneralFailure;
    }
}

}  // namespace kavra::pinpad
