// Process-wide state of the token API.
#pragma once

#include <cstdint>

namespace Kavra {

// How far this process has read the device service's event stream; 0 at load.
// Written by KavraT_ContextInit and KavraT_WaitForEvent without a lock: callers use
// them from one thread.
extern uint32_t g_u32EventOffset;

}  // namespace Kavra
