/*
 * Writes a hex dump to the token trace, doing no work when the level is disabled.
 */
#include "common/token_trace.h"

namespace Kavra {

void TokenTraceHex(unsigned level, const char* title, const uint8_t* data, long length) noexcept {
    if (!g_TokenTrace.IsEnabled(level)) return;
    ARX::CTrace trace(nullptr, 0, &g_TokenTrace);
    trace.WriteHex(level, title, data, static_cast<int>(length));
}

}  // namespace Kavra
