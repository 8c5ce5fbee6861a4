// The handler every P11_TOKEN_* export runs its body in: the project's one guard
// (arx/arxguard.h) with the object layer's trace line; a failure is traced with the
// export's name and returned as its code.
#pragma once

#include <cstring>

#include "api/guard.h"
#include "common/token_trace.h"
#include "objects/p11_common.h"

namespace Kavra {

inline unsigned long P11Code(long code) noexcept { return static_cast<uint32_t>(code); }

template <class Operation>
unsigned long P11Guarded(const char* name, Operation&& operation) noexcept {
    TokenGuardPolicy policy;
    policy.style = TokenGuardPolicy::Style::ObjectLayer;
    return ARX::GuardedCall(policy, name, operation);
}

}  // namespace Kavra
