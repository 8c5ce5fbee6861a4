// A login with a configuration record the caller already holds (the object layer keeps
// one per slot and validates it): the same PIN verification as KavraT_Login, without
// reading the configuration again, and without reading the service's PIN cache when a
// PIN is given and the key's setting keeps no PIN (see X_VerifyPin). Throws like the
// token API's internals. pinStateCurrent: the record's user-PIN state is known to be the
// key's (see VerifyUserPinRSA). *loginEvent tells whether the session posted its login
// event (103) and at which offset.
#pragma once

#include <cstdint>
#include <functional>

#include "kavra/token_types.h"

namespace Kavra {

KAVRA_RV LoginWithConfig(uint32_t slot, uint32_t userType, const uint8_t* pin, uint32_t pinLen,
                         const _S_DEV_CONFIG& config, bool pinStateCurrent, bool* loginPosted,
                         uint32_t* loginEvent);

// KavraT_LoginEx for a caller that already knows the tries left (the object layer, from
// its validated record): the daemon's PIN dialog, then, on success, the adoption of the
// service's cache index, read only when cacheMayHoldPin() says the key's setting keeps
// the PIN (asked after the dialog, so a setting changed meanwhile counts). Returns the
// daemon's result.
KAVRA_RV LoginThroughDaemon(uint32_t slot, uint8_t tries, const std::function<bool()>& cacheMayHoldPin);

}  // namespace Kavra
