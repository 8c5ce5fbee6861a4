// The handler every P11_TOKEN_* export runs its body in: no exception leaves the
// library; a failure is traced with the export's name and returned as its code.
#pragma once

#include <cstring>

#include "common/token_trace.h"
#include "objects/p11_common.h"

namespace Kavra {

inline unsigned long P11Code(long code) noexcept { return static_cast<uint32_t>(code); }

template <class Operation>
unsigned long P11Guarded(const char* name, Operation&& operation) noexcept {
    try {
        return operation();
    } catch (const CCrvException& e) {
        char position[200];
        std::memset(position, 0, sizeof(position));
        e.GetPositon(position);
        const unsigned long code = P11Code(static_cast<long>(e));
        KAVRA_TRACE(3, "%s Error=%08lX Info:%s\n", name, code, position);
        return code;
    } catch (const ARX::CArxException& e) {
        const unsigned long code = P11Code(static_cast<long>(e));
        KAVRA_TRACE(3, "%s Error=%08lX\n", name, code);
        return code;
    } catch (...) {
        // An unknown failure is still a failure.
        KAVRA_TRACE(3, "%s Error=%08lX\n", name, static_cast<unsigned long>(KAVRA_ERR_GENERAL));
        return KAVRA_ERR_GENERAL;
    }
}

}  // namespace Kavra
