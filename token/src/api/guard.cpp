#include "api/guard.h"

#include <cstring>

#include "common/token_trace.h"

namespace Kavra {

KAVRA_RV TokenGuardPolicy::FromArx(const char* function, const ARX::CArxException& e) const noexcept {
    const KAVRA_RV code = ResultFromCode(static_cast<long>(e));
    // Called inside the guard's handler: the exception in flight tells whether it is a
    // CCrvException, which carries a position.
    const CCrvException* crv = nullptr;
    try {
        throw;
    } catch (const CCrvException& c) {
        crv = &c;
    } catch (...) {
    }
    if (crv != nullptr) {
        char position[200];
        std::memset(position, 0, sizeof(position));
        crv->GetPositon(position);
        if (style == Style::ObjectLayer)
            KAVRA_TRACE(3, "%s Error=%08lX Info:%s\n", function, code, position);
        else
            KAVRA_TRACE(3, "%s Error:%s Code:%08X\n", function, position, static_cast<unsigned>(code));
    } else if (style == Style::ObjectLayer) {
        KAVRA_TRACE(3, "%s Error=%08lX\n", function, code);
    } else {
        KAVRA_TRACE(3, "%s Error Code:%08X\n", function, static_cast<unsigned>(code));
    }
    return code;
}

KAVRA_RV TokenGuardPolicy::FromNoMemory(const char* function) const noexcept {
    KAVRA_TRACE(3, "%s Error=%08lX out of memory\n", function, static_cast<unsigned long>(KAVRA_ERR_GENERAL));
    return KAVRA_ERR_GENERAL;
}

KAVRA_RV TokenGuardPolicy::FromOther(const char* function, const char* /*what*/) const noexcept {
    // The text of a foreign exception may carry caller data: only the code is traced.
    KAVRA_TRACE(3, "%s Error=%08lX\n", function, static_cast<unsigned long>(KAVRA_ERR_GENERAL));
    return KAVRA_ERR_GENERAL;
}

}  // namespace Kavra
