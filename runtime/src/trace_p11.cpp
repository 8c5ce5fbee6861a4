// The PKCS#11 module's trace category; linked only into programs that use it.
#include "arx/arxtrace.h"
#include "kavra/settings.h"

namespace Kavra {
constinit ARX::CTraceCategory g_P11Trace(0x14, 0, "P11", ARX::kKavraTraceFileName);
namespace {
// The threshold of the setting, applied when the module is loaded.
[[maybe_unused]] const bool g_levelSet = (g_P11Trace.SetLevel(kavra::TraceLevel()), true);
}  // namespace
}  // namespace Kavra
