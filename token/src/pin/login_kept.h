// A login with a configuration record the caller already holds (the object layer keeps
// one per slot and validates it): the same PIN verification as KavraT_Login, without
// reading the configuration again. Throws like the token API's internals.
#pragma once

#include <cstdint>

#include "kavra/token_types.h"

namespace Kavra {

KAVRA_RV LoginWithConfig(uint32_t slot, uint32_t userType, const uint8_t* pin, uint32_t pinLen,
                         const _S_DEV_CONFIG& config);

}  // namespace Kavra
