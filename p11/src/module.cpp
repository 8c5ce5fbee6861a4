// Module frame: initialisation counting, library information, the function list with its
// vendor entries, the result-code table and the module's trace.
#include "module.h"

#include <kavra/p11_module.h>
#include <kavra/p11_token.h>
#include <kavra/settings.h>

#if __has_include(<arx/arxtrace.h>)
#include <arx/arxtrace.h>
// Set when the trace header is available. It enables both the trace level read from the trace
// object and the actual trace output.
#define KAVRA_P11_ARX_TRACE 1
#endif

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "admin_pin.h"
#include "key_state.h"
#include "session_list.h"

namespace kavra::p11 {

namespace {
// Counts C_Initialize calls not yet matched by C_Finalize. Wider than a byte so that many
// nested users cannot wrap it back to "not initialised".
unsigned g_initCount = 0;

#ifdef KAVRA_P11_ARX_TRACE
// Messages with a level at or below this threshold are traced.
int TraceThreshold() { return static_cast<int>(Kavra::g_P11Trace.GetLevel()); }
#else
// Without the trace header, only levels 0 and below would pass, and Trace writes nothing anyway.
int TraceThreshold() { return 0; }
#endif
}  // namespace

// A function-local static, built on first use, so it exists before any entry point locks it.
std::mutex& ModuleLock() {
    static std::mutex lock;
    return lock;
}

// Reads the count without taking the lock itself.
bool IsInitialised_locked() { return g_initCount != 0; }

// Maps result codes of the token library and device service to CK_RV. Listed codes map one to one,
// two ranges become CKR_PIN_INCORRECT, and anything else becomes CKR_DATA_INVALID. For example,
// 0xE0110014 falls in the first range.
CK_RV ConvertResult(unsigned long r) {
    switch (r) {
        case 0: return CKR_OK;
        case 1: return CKR_DEVICE_ERROR;  // the device service cannot be reached
        // The connection failed mid-command (the service went, or gave no reply in time).
        case 0xFFFFFFFFUL:
        case 0xFFFFFFFEUL:
        // With a 64-bit unsigned long, -1 and -2 are distinct from the 32-bit patterns above, so
        // codes in both widths map to CKR_DEVICE_ERROR.
        case static_cast<unsigned long>(-1):
        case static_cast<unsigned long>(-2): return CKR_DEVICE_ERROR;
        case 0x8010002EUL: return CKR_DEVICE_REMOVED;
        case 0xE0E06982UL: return CKR_USER_NOT_LOGGED_IN;  // security status not satisfied
        case 0xE0110001UL: return CKR_ARGUMENTS_BAD;
        case 0xE0110003UL: return CKR_FUNCTION_NOT_SUPPORTED;
        case 0xE0110004UL:
        case 0xE0110060UL:
        case 0xE0E06B00UL: return CKR_DEVICE_MEMORY;
        case 0xE0110005UL: return CKR_PIN_INVALID;
        case 0xE011000FUL: return CKR_DEVICE_ERROR;
        case 0xE0110010UL:
        case 0xE0E06983UL: return CKR_PIN_LOCKED;
        case 0xE0110050UL: return CKR_MECHANISM_INVALID;
        case 0xE0110051UL:
        case 0xE0E06931UL: return CKR_SIGNATURE_INVALID;
        case 0xE0110052UL: return CKR_OBJECT_HANDLE_INVALID;
        case 0xE0110053UL: return CKR_FUNCTION_FAILED;
        case 0xE0110054UL: return CKR_OPERATION_NOT_INITIALIZED;
        case 0xE0110055UL: return CKR_BUFFER_TOO_SMALL;
        case 0xE0110056UL: return CKR_ENCRYPTED_DATA_INVALID;
        case 0xE0110057UL: return CKR_DATA_LEN_RANGE;
        case 0xE0110058UL: return CKR_HOST_MEMORY;
        case 0xE0110059UL: return CKR_ATTRIBUTE_TYPE_INVALID;
        case 0xE0110062UL: return CKR_NO_EVENT;
        case 0xE0110063UL: return CKR_ATTRIBUTE_READ_ONLY;
        case 0xFFFFFF9CUL: return CKR_FUNCTION_CANCELED;
        default: break;
    }
    if (r >= 0xE0110011UL && r <= 0xE011001EUL) return CKR_PIN_INCORRECT;
    if (r >= 0xE0E063C1UL && r <= 0xE0E063CFUL) return CKR_PIN_INCORRECT;
    // Any unlisted code, including unknown device codes, ends here.
    return CKR_DATA_INVALID;
}

namespace {
// Traces a failure that escaped an entry point; the trace itself must not throw here.
void TraceEscaped(const char* function, CK_RV rv) noexcept {
    try {
        Trace(3, "%s Error=%08lX", function ? function : "", rv);
    } catch (...) {
    }
}
}  // namespace

// The exception's code is cut to 32 bits before lookup. A sign-extended 0xFFFFFFFFE0110005 thus
// matches 0xE0110005 and gives CKR_PIN_INVALID.
CK_RV ModuleGuardPolicy::FromArx(const char* function, const ARX::CArxException& e) const noexcept {
    const CK_RV rv = ConvertResult(static_cast<uint32_t>(static_cast<long>(e)));
    TraceEscaped(function, rv);
    return rv;
}

CK_RV ModuleGuardPolicy::FromNoMemory(const char* function) const noexcept {
    TraceEscaped(function, CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
}

// The exception text is not traced; only the function name and CKR_GENERAL_ERROR are.
CK_RV ModuleGuardPolicy::FromOther(const char* function, const char* /*what*/) const noexcept {
    TraceEscaped(function, CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
}

// Rules for caller templates: a null template only with count 0, each value at most
// kMaxAttributeLength bytes, and a null value pointer only with length 0.
CK_RV CheckInputTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    if (!templ) return count == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (templ[i].ulValueLen > kMaxAttributeLength) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (!templ[i].pValue && templ[i].ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

// The level is checked before formatting, so suppressed messages cost no formatting. Text beyond
// the 1023 characters vsnprintf keeps is cut off.
void Trace(int level, const char* fmt, ...) {
    if (level > TraceThreshold()) return;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
#ifdef KAVRA_P11_ARX_TRACE
    ARX::CTraceFileAndLineInfo(nullptr, 0)(Kavra::g_P11Trace, static_cast<std::uint32_t>(level), "%s\n", text);
#endif
}

void TraceHex(int level, const char* title, const void* data, unsigned long length) {
    if (level > TraceThreshold()) return;
    std::string hex;
    const auto* p = static_cast<const unsigned char*>(data);
    // At most 512 bytes are shown. A 600-byte value traces its length <600>, 512 bytes of hex and
    // "...". A null pointer shows no bytes.
    const unsigned long shown = (p && length < 512) ? length : (p ? 512 : 0);
    for (unsigned long i = 0; i < shown; ++i) {
        // Two hex digits plus the terminating NUL fit in 4 bytes.
        char b[4];
        std::snprintf(b, sizeof b, "%02X", p[i]);
        hex += b;
    }
    Trace(level, "%s <%lu> %s%s", title, length, hex.c_str(), shown < length ? "..." : "");
}

// Attributes whose values a template may show in the trace: none of them can carry key
// material or a PIN (CKA_VALUE and the private components never appear).
bool ShownInTrace(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_CLASS: case CKA_KEY_TYPE: case CKA_CERTIFICATE_TYPE: case CKA_TOKEN: case CKA_PRIVATE:
    case CKA_MODIFIABLE: case CKA_LABEL: case CKA_ID: case CKA_SUBJECT: case CKA_ISSUER:
    case CKA_SERIAL_NUMBER: case CKA_MODULUS: case CKA_MODULUS_BITS: case CKA_PUBLIC_EXPONENT:
    case CKA_EC_PARAMS: case CKA_EC_POINT: case CKA_SENSITIVE: case CKA_EXTRACTABLE:
    case CKA_ENCRYPT: case CKA_DECRYPT: case CKA_SIGN: case CKA_VERIFY: case CKA_WRAP: case CKA_UNWRAP:
    case CKA_DERIVE: case CKA_SIGN_RECOVER: case CKA_VERIFY_RECOVER:
        return true;
    default:
        return false;
    }
}

void TraceTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    // Templates are traced only at level 5; a null template traces nothing.
    if (5 > TraceThreshold() || !templ) return;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!templ[i].pValue) {
            Trace(5, "attr type is %lx data is NULL len %lx", templ[i].type, templ[i].ulValueLen);
            continue;
        }
        char title[96];
        std::snprintf(title, sizeof title, "%s Template, TYPE:%08lX, DATA<%lu>", "", templ[i].type,
                      templ[i].ulValueLen);
        // For any other type, only the type and length appear; the value bytes stay out of the
        // trace.
        if (ShownInTrace(templ[i].type))
            TraceHex(5, title, templ[i].pValue, templ[i].ulValueLen);
        else
            Trace(5, "%s (value withheld)", title);
    }
}

// Fills a fixed-width PKCS#11 text field: blank-padded, not NUL-terminated, and cut to width when
// the text is longer.
void PadField(unsigned char* field, size_t width, const char* text) {
    std::memset(field, ' ', width);
    const size_t n = std::min(width, std::strlen(text));
    std::memcpy(field, text, n);
}

}  // namespace kavra::p11

using namespace kavra::p11;

// Only the first call of a nesting starts the token library context and event following. Later
// calls only raise the count and return CKR_OK.
KAVRA_P11_API CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    return ModuleGuarded("C_Initialize", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_Initialize");
        if (pInitArgs) {
            const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
            if (args->flags != 0x80001000UL) {
                if (args->pReserved) return CKR_ARGUMENTS_BAD;
                // The four mutex functions must be given all together or not at all; for example,
                // three of them give CKR_ARGUMENTS_BAD.
                const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                                  (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
                if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
            }
        }
        // The module locks with the operating system's primitives; the caller's functions,
        // when given, are not needed (CKF_OS_LOCKING_OK is accepted, and so are both).
        if (g_initCount++ != 0) return CKR_OK;
        const CK_RV rv = ConvertResult(P11_TOKEN_ContextInit());
        FollowKeyEvents();
        return rv;
    });
}

// Each call undoes one C_Initialize. Only the call that brings the count to 0 drops sessions,
// admin PINs and key state, and then ends the token library context last.
KAVRA_P11_API CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return ModuleGuarded("C_Finalize", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_Finalize");
        if (pReserved) return CKR_ARGUMENTS_BAD;
        P11_REQUIRE_INIT();
        if (--g_initCount != 0) return CKR_OK;
        Sessions().empty();
        ForgetAllAdminPins();
        ForgetKeyState();
        return ConvertResult(P11_TOKEN_ContextFinal());
    });
}

// Zeroes the structure, then fills it: Cryptoki version 2.1, library version 2.0, no flags and
// blank-padded texts.
KAVRA_P11_API CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return ModuleGuarded("C_GetInfo", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_GetInfo");
        P11_REQUIRE_INIT();
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        std::memset(pInfo, 0, sizeof *pInfo);
        pInfo->cryptokiVersion = {2, 1};
        PadField(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Corvane Corporation");
        pInfo->flags = 0;
        PadField(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Cryptoki Library");
        pInfo->libraryVersion = {2, 0};
        return CKR_OK;
    });
}

// The vendor entries run under the module lock without P11_REQUIRE_INIT and return the token
// library's result as is.
KAVRA_P11_API CK_RV C_SignPKCS7(const CK_BYTE* certificate, CK_ULONG certificateLen, const CK_BYTE* signature,
                                CK_ULONG signatureLen, const CK_BYTE* content, CK_ULONG contentLen,
                                CK_BYTE* output, CK_ULONG* outputLen) {
    return ModuleGuarded("C_SignPKCS7", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_SignPKCS7");
        return P11_TOKEN_SignPKCS7(certificate, certificateLen, signature, signatureLen, content, contentLen, output,
                                   outputLen);
    });
}

KAVRA_P11_API CK_RV C_Base64Encode(const CK_BYTE* input, CK_ULONG inputLen, CK_BYTE* output,
                                   CK_ULONG* outputLen) {
    return ModuleGuarded("C_Base64Encode", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_Base64Encode");
        return P11_TOKEN_Base64Encode(input, inputLen, output, outputLen);
    });
}

KAVRA_P11_API CK_RV C_Base64Decode(const CK_BYTE* input, CK_ULONG inputLen, CK_BYTE* output,
                                   CK_ULONG* outputLen) {
    return ModuleGuarded("C_Base64Decode", [&]() -> CK_RV {
        P11_LOCK();
        Trace(5, "C_Base64Decode");
        return P11_TOKEN_Base64Decode(input, inputLen, output, outputLen);
    });
}

// Returns 2 when either library file is not found by access(), whose relative paths are looked up
// from the current directory, else 0. It takes no lock.
KAVRA_P11_API CK_RV CheckKeyDriver(void) {
    return ModuleGuarded("CheckKeyDriver", [&]() -> CK_RV {
        Trace(5, "CheckKeyDriver");
        if (access("libV8P11_ORBA_XJ.so", F_OK) != 0 || access("libV8Token_ORBA_XJ.so", F_OK) != 0) return 2;
        return 0;
    });
}

// The function list: the standard entries in header order, then the vendor entries.
#include "function_list.inc"

// Works before C_Initialize and without the lock. It hands out the standard part of the static
// list, after which the vendor entries follow.
KAVRA_P11_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    return ModuleGuarded("C_GetFunctionList", [&]() -> CK_RV {
        Trace(5, "C_GetFunctionList");
        if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
        *ppFunctionList = &g_functionList.standard;
        return CKR_OK;
    });
}

// Unloading the module ends the token library's context once more.
__attribute__((destructor)) static void UnloadModule() { P11_TOKEN_ContextFinal(); }
