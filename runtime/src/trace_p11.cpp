// The PKCS#11 module's trace category; linked only into programs that use it.
#include "arx/arxtrace.h"

namespace Kavra {
constinit ARX::CTraceCategory g_P11Trace(0x14, 0, "P11", ARX::kKavraTraceFileName);
}  // namespace Kavra
