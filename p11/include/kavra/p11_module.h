// What applications of this system need beyond the standard PKCS#11 header to use the
// module libV8P11_ORBA_XJ: its function list with the four vendor entries, and the PIN
// value that asks the module to take the PIN on the pinpad instead.
#pragma once

#include <kavra/p11_vendor.h>

#ifdef __cplusplus
extern "C" {
#endif

// Vendor entries (positions 69 to 72 of the function list).
typedef CK_RV (*CK_C_SignPKCS7)(const CK_BYTE* certificate, CK_ULONG certificateLen,
                                const CK_BYTE* signature, CK_ULONG signatureLen,
                                const CK_BYTE* content, CK_ULONG contentLen, CK_BYTE* output,
                                CK_ULONG* outputLen);
typedef CK_RV (*CK_C_Base64Encode)(const CK_BYTE* input, CK_ULONG inputLen, CK_BYTE* output,
                                   CK_ULONG* outputLen);
typedef CK_RV (*CK_C_Base64Decode)(const CK_BYTE* input, CK_ULONG inputLen, CK_BYTE* output,
                                   CK_ULONG* outputLen);
typedef CK_RV (*CK_CheckKeyDriver)(void);

// C_GetFunctionList's list: the 68 standard entries, then the vendor entries.
typedef struct CK_FUNCTION_LIST_KAVRA {
    CK_FUNCTION_LIST standard;
    CK_C_SignPKCS7 C_SignPKCS7;
    CK_C_Base64Encode C_Base64Encode;
    CK_C_Base64Decode C_Base64Decode;
    CK_CheckKeyDriver CheckKeyDriver;
} CK_FUNCTION_LIST_KAVRA;

#ifdef __cplusplus
}
#endif

// Pinpad login: C_Login with this PIN and length 6 (or with no PIN at all) shows the PIN
// dialog in the calling process instead of verifying a given PIN. The module compares the
// first six bytes, the length the caller declares.
#define KAVRA_PINPAD_LOGIN_MARKER "\x08" "20080808"
#define KAVRA_PINPAD_LOGIN_MARKER_SIZE 10
