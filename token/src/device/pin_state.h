// The key's user-PIN state record (10 F6 00 10 04): factory-PIN mark, tries left, tries
// allowed. One command on its own session.
#pragma once

#include <cstdint>

#include "kavra/token_types.h"

namespace Kavra {

// 0 and the 4-byte record, or the error (never throws).
KAVRA_RV ReadUserPinState(uint32_t slot, uint8_t state[4]) noexcept;

}  // namespace Kavra
