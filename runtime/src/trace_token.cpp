// The token library's trace category; linked only into programs that use it.
#include "arx/arxtrace.h"
#include "kavra/settings.h"

namespace Kavra {
constinit ARX::CTraceCategory g_TokenTrace(0x14, 0, "TOKEN", ARX::kKavraTraceFileName);
namespace {
// The threshold of the setting, applied when the library is loaded.
[[maybe_unused]] const bool g_levelSet = (g_TokenTrace.SetLevel(kavra::TraceLevel()), true);
}  // namespace
}  // namespace Kavra
