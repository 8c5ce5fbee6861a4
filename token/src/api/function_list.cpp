// The function table: version 1.0.1.3, then the 47 entries in their fixed order.
#include "api/table_entries.h"
#include "kavra/token_api.h"

namespace {

// Aggregate initialisation is positional: each entry lands in the member of KAVRA_FUNCTION_LIST at
// the same place, so adding, removing or reordering one here without changing the struct shifts
// every later slot a caller reads.
KAVRA_FUNCTION_LIST g_functionList = {
    {1, 0, 1, 3},
    KavraT_ContextInit,
    KavraT_ContextFinal,
    KavraT_AddCertToSystem,
    KavraT_GetSlotList,
    KavraT_AppendEventInfo,
    KavraT_WaitForEvent,
    KavraT_InitToken,
    KavraT_ClearToken,
    KavraT_GetRandBytes,
    KavraT_ManTokenParam,
    KavraT_GetDeviceInfo,
    KavraT_GetObjectList,
    KavraT_CreateObject,
    KavraT_ReadObject,
    KavraT_ReadObjectEx,
    KavraT_UpdateObject,
    KavraT_DeleteObject,
    KavraT_Login,
    KavraT_LoginEx,
    KavraT_Logout,
    KavraT_SetPin,
    KavraT_ChangePin,
    KavraT_ReloadPin,
    KavraT_GeneratePairKey,
    KavraT_ImportPairKey,
    KavraT_ExportPairKey,
    KavraT_RsaEncrypt,
    KavraT_RsaDecrypt,
    KavraT_RsaSign,
    KavraT_RsaSign_Crucial,
    KavraT_RsaVerify,
    KavraT_DevAlgCalc,
    KavraT_EccSign,
    KavraT_EccVerify,
    KavraT_EccEncrypt,
    KavraT_EccDecrypt,
    Kavra::KavraP_FindObjects,
    Kavra::KavraP_GetAttributeValue,
    Kavra::KavraP_SetAttributeValue,
    Kavra::KavraP_CreateObject,
    Kavra::KavraP_DestroyObject,
    KavraT_GetDevName,
    KavraT_ContextInitEx,
    KavraT_WaitForEventEx,
    KavraT_ImportRSAPairKey,
    KavraT_ImportECCPairKey,
    KavraT_DevAlgCalcInit,
};

}  // namespace

// Every call hands out the address of the same static table; the caller must not free it, and
// writes through the pointer would be seen by all callers.
extern "C" KAVRA_RV KavraT_GetFunctionList(KAVRA_FUNCTION_LIST** list) {
    if (list == nullptr) return KAVRA_ERR_INVAILDPARAM;
    *list = &g_functionList;
    return KAVRA_OK;
}
