/*
 * Narrow-text formatting for the string class, with both steps going through vsnprintf.
 */
#include <cstdio>

#include "arx/arxstr.h"

namespace ARX {

int ChTraitsEx<char>::GetFormattedLength(const char* fmt, va_list args) noexcept {
    return std::vsnprintf(nullptr, 0, fmt, args);
}

int ChTraitsEx<char>::Format(char* dst, int room, const char* fmt, va_list args) noexcept {
    // room excludes the terminator, so dst must hold room + 1 bytes.
    return std::vsnprintf(dst, static_cast<std::size_t>(room) + 1, fmt, args);
}

}  // namespace ARX
