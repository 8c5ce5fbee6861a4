/* The token library's exported key API (KavraT_*) and its function table.
 *
 * Each function is one operation on the key in the given slot (or on the device
 * service's control endpoint) and returns a KAVRA_RV; 0 is success. Functions marked
 * "throws" report failures as a C++ exception derived from ARX::CArxException instead.
 */
#ifndef KAVRA_TOKEN_API_H
#define KAVRA_TOKEN_API_H

#include <p11-kit/pkcs11.h>

#include "kavra/token_types.h"
#include "kavra/token_keys.h"
#include "kavra/token_params.h"
#include "kavra/token_pin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- context, keys, device name ------------------------------------------------ */

/* throws. Fetches the device service's event offset into the process-wide offset. */
KAVRA_EXPORT KAVRA_RV KavraT_ContextInit(void);
/* throws. As KavraT_ContextInit, into the caller's variable. */
KAVRA_EXPORT KAVRA_RV KavraT_ContextInitEx(uint32_t* eventOffset);
KAVRA_EXPORT KAVRA_RV KavraT_ContextFinal(void);
KAVRA_EXPORT KAVRA_RV KavraT_AddCertToSystem(void);
/* count: in the capacity of slots, out the number of keys. */
KAVRA_EXPORT KAVRA_RV KavraT_GetSlotList(uint32_t present, uint32_t* slots, uint32_t* count);
/* throws. name must hold KAVRA_DEV_NAME_MAX bytes. */
KAVRA_EXPORT KAVRA_RV KavraT_GetDevName(uint32_t slot, char* name, uint32_t* length);
KAVRA_EXPORT KAVRA_RV KavraT_GetRandBytes(uint32_t slot, uint8_t* out, uint32_t length);

/* ---- configuration and events -------------------------------------------------- */

KAVRA_EXPORT KAVRA_RV KavraT_GetDeviceInfo(uint32_t slot, uint32_t reserved, _S_DEV_CONFIG* config);
KAVRA_EXPORT KAVRA_RV KavraT_AppendEventInfo(uint32_t slot, const _KAVRA_EVENT_INFO* event);
/* KAVRA_ERR_NO_EVENT when no event came. */
KAVRA_EXPORT KAVRA_RV KavraT_WaitForEvent(uint32_t waitFlag, uint32_t waitValue, _KAVRA_EVENT_INFO* event);
/* throws. KAVRA_ERR_NO_EVENT when no event came. */
KAVRA_EXPORT KAVRA_RV KavraT_WaitForEventEx(uint32_t waitFlag, uint32_t waitValue, _KAVRA_EVENT_INFO* event,
                                            uint32_t* eventOffset);

/* ---- object store ---------------------------------------------------------------- */

/* ids (may be null) must hold KAVRA_MAX_OBJECTS numbers. */
KAVRA_EXPORT KAVRA_RV KavraT_GetObjectList(uint32_t slot, uint32_t kindMask, uint32_t* ids, uint32_t* count);
KAVRA_EXPORT KAVRA_RV KavraT_CreateObject(uint32_t slot, uint32_t kind, uint32_t* id, const uint8_t* data,
                                          uint32_t length, uint32_t keyBits);
/* data (may be null) must hold 65535 bytes, or 228 for KAVRA_OBJECT_HEADER_ID. */
KAVRA_EXPORT KAVRA_RV KavraT_ReadObject(uint32_t slot, uint32_t kindMask, uint32_t id, uint8_t* data,
                                        uint32_t* length);
/* data (may be null) must hold KAVRA_READ_OBJECTS_MAX bytes. */
KAVRA_EXPORT KAVRA_RV KavraT_ReadObjectEx(uint32_t slot, uint32_t kindMask, uint8_t* data, uint32_t* length);
KAVRA_EXPORT KAVRA_RV KavraT_UpdateObject(uint32_t slot, uint32_t kind, uint32_t id, const uint8_t* data,
                                          uint32_t length);
KAVRA_EXPORT KAVRA_RV KavraT_DeleteObject(uint32_t slot, uint32_t flags, uint32_t id, uint32_t keyBits);

/* PINs, key pairs and signing, device parameters: token_pin.h, token_keys.h and
 * token_params.h (included above). */

/* ---- the function table ------------------------------------------------------------ */

/* Version bytes of the table: 1, 0, 1, 3. */
typedef struct _KAVRA_FUNCTION_LIST {
    uint8_t version[4];
    KAVRA_RV (*KavraT_ContextInit)(void);
    KAVRA_RV (*KavraT_ContextFinal)(void);
    KAVRA_RV (*KavraT_AddCertToSystem)(void);
    KAVRA_RV (*KavraT_GetSlotList)(uint32_t, uint32_t*, uint32_t*);
    KAVRA_RV (*KavraT_AppendEventInfo)(uint32_t, const _KAVRA_EVENT_INFO*);
    KAVRA_RV (*KavraT_WaitForEvent)(uint32_t, uint32_t, _KAVRA_EVENT_INFO*);
    KAVRA_RV (*KavraT_InitToken)(uint32_t, const _S_DEV_INITINFO*);
    KAVRA_RV (*KavraT_ClearToken)(uint32_t, uint32_t);
    KAVRA_RV (*KavraT_GetRandBytes)(uint32_t, uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_ManTokenParam)(uint32_t, uint32_t, void*);
    KAVRA_RV (*KavraT_GetDeviceInfo)(uint32_t, uint32_t, _S_DEV_CONFIG*);
    KAVRA_RV (*KavraT_GetObjectList)(uint32_t, uint32_t, uint32_t*, uint32_t*);
    KAVRA_RV (*KavraT_CreateObject)(uint32_t, uint32_t, uint32_t*, const uint8_t*, uint32_t, uint32_t);
    KAVRA_RV (*KavraT_ReadObject)(uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_ReadObjectEx)(uint32_t, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_UpdateObject)(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_DeleteObject)(uint32_t, uint32_t, uint32_t, uint32_t);
    KAVRA_RV (*KavraT_Login)(uint32_t, uint32_t, const uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_LoginEx)(uint32_t);
    KAVRA_RV (*KavraT_Logout)(uint32_t, uint32_t);
    KAVRA_RV (*KavraT_SetPin)(uint32_t, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_ChangePin)(uint32_t, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_ReloadPin)(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_GeneratePairKey)(uint32_t, uint32_t*, uint32_t, const uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_ImportPairKey)(uint32_t, uint32_t*, uint32_t, const uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_ExportPairKey)(uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_RsaEncrypt)(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_RsaDecrypt)(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_RsaSign)(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_RsaSign_Crucial)(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*,
                                       uint32_t*);
    KAVRA_RV (*KavraT_RsaVerify)(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_DevAlgCalc)(uint32_t, uint8_t, uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint8_t*,
                                  uint32_t*);
    KAVRA_RV (*KavraT_EccSign)(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_EccVerify)(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_EccEncrypt)(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraT_EccDecrypt)(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    KAVRA_RV (*KavraP_FindObjects)(CK_SLOT_ID, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_ULONG,
                                   CK_ULONG_PTR);
    KAVRA_RV (*KavraP_GetAttributeValue)(CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
    KAVRA_RV (*KavraP_SetAttributeValue)(CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
    KAVRA_RV (*KavraP_CreateObject)(CK_SLOT_ID, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
    KAVRA_RV (*KavraP_DestroyObject)(CK_OBJECT_HANDLE);
    KAVRA_RV (*KavraT_GetDevName)(uint32_t, char*, uint32_t*);
    KAVRA_RV (*KavraT_ContextInitEx)(uint32_t*);
    KAVRA_RV (*KavraT_WaitForEventEx)(uint32_t, uint32_t, _KAVRA_EVENT_INFO*, uint32_t*);
    KAVRA_RV (*KavraT_ImportRSAPairKey)(uint32_t, uint32_t, uint32_t*, uint32_t, const uint8_t*, uint32_t,
                                        const uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_ImportECCPairKey)(uint32_t, uint32_t, uint32_t*, uint32_t, const uint8_t*, uint32_t,
                                        const uint8_t*, uint32_t, const uint8_t*, uint32_t);
    KAVRA_RV (*KavraT_DevAlgCalcInit)(uint32_t, uint32_t, uint32_t, const uint8_t*, const uint8_t*, uint32_t);
} KAVRA_FUNCTION_LIST;

KAVRA_STATIC_ASSERT(sizeof(KAVRA_FUNCTION_LIST) == 8 + 47 * sizeof(void*), "47 entries after the version");

KAVRA_EXPORT KAVRA_RV KavraT_GetFunctionList(KAVRA_FUNCTION_LIST** list);

#ifdef __cplusplus
}
#endif

#endif /* KAVRA_TOKEN_API_H */
