// The one guard that every exported C function of the project runs its body in: whatever
// the body throws (a runtime or token-library exception, std::bad_alloc, any other
// std::exception or something unknown) becomes a result code, so that no exception ever
// reaches a C caller.
//
// A policy says which codes: it is a small object with
//
//   using Result = ...;                                        // the export's result type
//   Result Failure() const noexcept;                           // general failure
// The From* members are called inside the guard's handler, so they may rethrow the
// exception in flight (`throw;`) to look at its derived type.
//   Result FromArx(const char* fn, const ARX::CArxException&) const noexcept;
//   Result FromNoMemory(const char* fn) const noexcept;        // std::bad_alloc
//   Result FromOther(const char* fn, const char* what) const noexcept;  // what may be null
//
//   unsigned long KavraT_X(uint32_t slot) {
//       return ARX::GuardedCall(TokenGuard{}, "KavraT_X", [&] { return KavraT_X_Inline(slot); });
//   }
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "arx/arxexcept.h"

namespace ARX {

template <class Policy, class Operation>
typename Policy::Result GuardedCall(const Policy& policy, const char* function, Operation&& operation) noexcept {
    using Result = typename Policy::Result;
    static_assert(std::is_convertible_v<std::invoke_result_t<Operation&>, Result>,
                  "a guarded operation returns the export's result type");
    Result result = policy.Failure();
    try {
        result = static_cast<Result>(operation());
    } catch (const CArxException& e) {
        result = policy.FromArx(function, e);
    } catch (const std::bad_alloc&) {
        result = policy.FromNoMemory(function);
    } catch (const std::exception& e) {
        result = policy.FromOther(function, e.what());
    } catch (...) {
        result = policy.FromOther(function, nullptr);
    }
    return result;
}

// A policy that turns every failure into one value (helpers that report 0 or -1).
template <class R>
struct FixedFailure {
    using Result = R;
    R failure;
    R Failure() const noexcept { return failure; }
    R FromArx(const char*, const CArxException&) const noexcept { return failure; }
    R FromNoMemory(const char*) const noexcept { return failure; }
    R FromOther(const char*, const char*) const noexcept { return failure; }
};

}  // namespace ARX
