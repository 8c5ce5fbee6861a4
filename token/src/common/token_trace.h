// The token library's trace: the category Kavra::g_TokenTrace ("TOKEN", threshold 0,
// appending to "<runtime dir>/Kavra_ORBA_XJ.log"), so lines of level 3 and 5 are
// written only when the threshold is raised.
#pragma once

#include <cstdint>

#include "arx/arxtrace.h"

namespace Kavra {

inline bool TokenTraceEnabled(unsigned level) noexcept { return g_TokenTrace.IsEnabled(level); }

// A hex dump to the token trace: title line "%s(0x%08X):" then 16 bytes per line.
void TokenTraceHex(unsigned level, const char* title, const uint8_t* data, long length) noexcept;

}  // namespace Kavra

// One line from the current source position (the caller supplies the trailing "\n").
#define KAVRA_TRACE(level, ...) ARX_TRACE(::Kavra::g_TokenTrace, (level), __VA_ARGS__)

// A function trace with the given name: entry line now, leave line at scope end.
#define KAVRA_FUNC_TRACE(var, level, name)                      \
    ::ARX::CTrace var(__FILE__, __LINE__, &::Kavra::g_TokenTrace); \
    var.Entry((level), (name))
