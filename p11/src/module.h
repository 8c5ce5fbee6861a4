// Internal frame of the PKCS#11 module: the module-wide lock, the initialisation
// counter, the result-code conversion and the trace helpers shared by every entry point.
#pragma once

#include <arx/arxguard.h>
#include <p11-kit/pkcs11.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>

namespace kavra::p11 {

// Serialises every entry point but C_WaitForSlotEvent's wait. The token library and its
// object cache are not thread-safe, so one lock around the whole module keeps them sound
// for multi-threaded callers (NSS, browsers).
std::mutex& ModuleLock();

// Initialisation counter (incremented by C_Initialize, decremented by C_Finalize).
// Callers hold ModuleLock().
bool IsInitialised_locked();

// Converts a token-library result into a CKR_* value.
CK_RV ConvertResult(unsigned long tokenResult);

// Codes of the module's entry points for what escapes an entry point's body: a token
// library or runtime exception is converted like any token-library result, exhausted
// memory is CKR_HOST_MEMORY, anything else CKR_GENERAL_ERROR.
struct ModuleGuardPolicy {
    using Result = CK_RV;
    CK_RV Failure() const noexcept { return CKR_GENERAL_ERROR; }
    CK_RV FromArx(const char* function, const ARX::CArxException& e) const noexcept;
    CK_RV FromNoMemory(const char* function) const noexcept;
    CK_RV FromOther(const char* function, const char* what) const noexcept;
};

// Every C_ entry point runs its body in this guard (arx/arxguard.h): no exception ever
// reaches the application.
template <class Operation>
CK_RV ModuleGuarded(const char* function, Operation&& operation) noexcept {
    return ARX::GuardedCall(ModuleGuardPolicy{}, function, operation);
}

// Longest attribute value an application may hand in: far above anything the key stores
// (its whole object store is 64 KiB), far below what could exhaust memory. A longer
// value is a caller's error, refused before a byte of it is read.
inline constexpr CK_ULONG kMaxAttributeLength = 0x10000;
// Longest data of one call: the token library and the key count lengths in 32 bits.
inline constexpr CK_ULONG kMaxDataLength = 0xFFFFFFFFUL;

// CKR_ARGUMENTS_BAD for a missing template, CKR_ATTRIBUTE_VALUE_INVALID for a value
// longer than kMaxAttributeLength or a length without a value, else CKR_OK.
CK_RV CheckInputTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count);

// Trace lines of the module's category; level 5 is written only when the trace threshold
// is raised. Never pass secrets.
void Trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void TraceHex(int level, const char* title, const void* data, unsigned long length);
void TraceTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count);

// Copies text into a fixed-width PKCS#11 field, padded with spaces.
void PadField(unsigned char* field, size_t width, const char* text);

}  // namespace kavra::p11

// Every C_ entry point with exported visibility.
#define KAVRA_P11_API extern "C" __attribute__((visibility("default")))

// Entry-point prologue: takes the module lock, optionally requires initialisation.
#define P11_LOCK() std::lock_guard<std::mutex> p11Guard_(::kavra::p11::ModuleLock())
#define P11_REQUIRE_INIT()                                                   \
    do {                                                                     \
        if (!::kavra::p11::IsInitialised_locked()) return CKR_CRYPTOKI_NOT_INITIALIZED; \
    } while (0)
