// Kavra::CCrvException: the exception in which failures travel inside the token library,
// up to the guard of the exported function. Adds the failed step's name and the source
// position to the runtime's coded exception.
#pragma once

#include <cstdint>

#include "arx/arxexcept.h"

namespace Kavra {

class CCrvException : public ARX::CArxException {
public:
    static constexpr int kTextSize = 200;      // each text field, terminator included
    static constexpr int kPositionSize = 150;  // GetPositon's output, terminator included

    CCrvException(long code, const char* message, const char* file, const char* function,
                  uint32_t line) noexcept;

    const char* Message() const noexcept { return m_szMsg; }
    const char* File() const noexcept { return m_szFile; }
    const char* Function() const noexcept { return m_szFunction; }
    uint32_t Line() const noexcept { return m_u32Line; }

    // Writes "\nMsg:..\nFile:..\nFunction:..\nLine:..\n", at most 150 bytes with the
    // terminator; a null buffer is ignored.
    void GetPositon(char* buffer) const noexcept;

private:
    char m_szMsg[kTextSize];
    char m_szFile[kTextSize];
    char m_szFunction[kTextSize];
    uint32_t m_u32Line;
};

}  // namespace Kavra

// Throws a CCrvException for this source position.
#define KAVRA_THROW(code, message) \
    throw ::Kavra::CCrvException((code), (message), __FILE__, __func__, static_cast<uint32_t>(__LINE__))
