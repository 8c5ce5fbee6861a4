// The guard every guarded export runs its operation in (the project's one guard,
// arx/arxguard.h, with the token library's codes): the result starts as the general
// failure, the operation's return value replaces it, and no exception leaves the
// library. A CCrvException is traced with its position and returns its code; any other
// runtime exception returns its code; anything else (memory exhausted included) the
// general failure.
//
//   KAVRA_RV KavraT_X(uint32_t slot) {
//       return Kavra::Guarded("KavraT_X", [&] { return KavraT_X_Inline(slot); });
//   }
#pragma once

#include "arx/arxguard.h"
#include "device/crv_exception.h"
#include "kavra/token_types.h"

namespace Kavra {

// A 64-bit exception code as the 32-bit result the exports return.
constexpr KAVRA_RV ResultFromCode(long code) noexcept {
    return static_cast<KAVRA_RV>(static_cast<uint32_t>(code));
}

// Codes of the KavraT_* exports. style selects the trace line: the token API's, or the
// object layer's "<name> Error=%08X Info:%s".
struct TokenGuardPolicy {
    enum class Style { TokenApi, ObjectLayer };
    using Result = KAVRA_RV;
    Style style = Style::TokenApi;

    Result Failure() const noexcept { return KAVRA_ERR_GENERAL; }
    Result FromArx(const char* function, const ARX::CArxException& e) const noexcept;
    Result FromNoMemory(const char* function) const noexcept;
    Result FromOther(const char* function, const char* what) const noexcept;
};

template <class Operation>
KAVRA_RV Guarded(const char* function, Operation&& operation) noexcept {
    return ARX::GuardedCall(TokenGuardPolicy{}, function, operation);
}

}  // namespace Kavra
