// The guard every guarded export runs its operation in: the result starts as the
// general failure, the operation's return value replaces it, and no exception leaves
// the library. A CCrvException is traced with its position and returns its code; any
// other runtime exception returns its code; anything else the general failure.
//
//   KAVRA_RV KavraT_X(uint32_t slot) {
//       return Kavra::Guarded("KavraT_X", [&] { return KavraT_X_Inline(slot); });
//   }
#pragma once

#include <type_traits>

#include "device/crv_exception.h"
#include "kavra/token_types.h"

namespace Kavra {

// Report a caught exception to the trace and turn it into a result code.
KAVRA_RV GuardCaughtCrv(const char* function, const CCrvException& e) noexcept;
KAVRA_RV GuardCaughtArx(const char* function, const ARX::CArxException& e) noexcept;

template <class Operation>
KAVRA_RV Guarded(const char* function, Operation&& operation) noexcept {
    static_assert(std::is_convertible_v<std::invoke_result_t<Operation&>, KAVRA_RV>,
                  "a guarded operation returns a result code");
    KAVRA_RV result = KAVRA_ERR_GENERAL;
    try {
        result = operation();
    } catch (const CCrvException& e) {
        result = GuardCaughtCrv(function, e);
    } catch (const ARX::CArxException& e) {
        result = GuardCaughtArx(function, e);
    } catch (...) {
        result = KAVRA_ERR_GENERAL;
    }
    return result;
}

// A 64-bit exception code as the 32-bit result the exports return.
constexpr KAVRA_RV ResultFromCode(long code) noexcept {
    return static_cast<KAVRA_RV>(static_cast<uint32_t>(code));
}

}  // namespace Kavra
