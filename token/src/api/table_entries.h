// Entries of the function table that are not exported by name: the object-layer
// calls, which forward to the P11_TOKEN_* functions.
#pragma once

#include "kavra/token_api.h"

namespace Kavra {

KAVRA_RV KavraP_FindObjects(CK_SLOT_ID slot, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR handles,
                            CK_ULONG capacity, CK_ULONG_PTR found);
KAVRA_RV KavraP_GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
KAVRA_RV KavraP_SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
KAVRA_RV KavraP_CreateObject(CK_SLOT_ID slot, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR object);
KAVRA_RV KavraP_DestroyObject(CK_OBJECT_HANDLE object);

}  // namespace Kavra
