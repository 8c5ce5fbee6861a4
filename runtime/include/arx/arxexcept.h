// The runtime's one exception: a numeric result code.
#pragma once

#include "arx/arxdef.h"

namespace ARX {

class CArxException {
public:
    explicit CArxException(long code) noexcept : m_hr(code) {}
    operator long() const noexcept { return m_hr; }
    long GetCode() const noexcept { return m_hr; }

    long m_hr;
};

// Throws CArxException(code) by value.
[[noreturn]] void ArxThrow(long code);

}  // namespace ARX
