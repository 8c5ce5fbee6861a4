// The token library's trace category; linked only into programs that use it.
#include "arx/arxtrace.h"

namespace Kavra {
constinit ARX::CTraceCategory g_TokenTrace(0x14, 0, "TOKEN", ARX::kKavraTraceFileName);
}  // namespace Kavra
