#include "api/guard.h"

#include <cstring>

#include "common/token_trace.h"
#include "device/crv_exception.h"

namespace Kavra {

KAVRA_RV GuardCaughtCrv(const char* function, const CCrvException& e) noexcept {
    char position[200];
    std::memset(position, 0, sizeof(position));
    e.GetPositon(position);
    const KAVRA_RV code = ResultFromCode(static_cast<long>(e));
    KAVRA_TRACE(3, "%s Error:%s Code:%08X\n", function, position, static_cast<unsigned>(code));
    return code;
}

KAVRA_RV GuardCaughtArx(const char* function, const ARX::CArxException& e) noexcept {
    const KAVRA_RV code = ResultFromCode(static_cast<long>(e));
    KAVRA_TRACE(3, "%s Error Code:%08X\n", function, static_cast<unsigned>(code));
    return code;
}

}  // namespace Kavra
