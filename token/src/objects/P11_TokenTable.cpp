// The object-layer entries of the token API's function table (not exported by name).
#include "api/table_entries.h"
#include "kavra/p11_token.h"

namespace Kavra {

// Runs a complete search in one call: init, one batch of at most capacity handles, then final. The
// final call runs even when the batch fails, so no search stays open, and the batch's result is
// returned.
KAVRA_RV KavraP_FindObjects(CK_SLOT_ID slot, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR handles,
                            CK_ULONG capacity, CK_ULONG_PTR found) {
    const unsigned long rv = P11_TOKEN_FindObjectsInit(slot, tmpl, count);
    if (rv != 0) return rv;
    const unsigned long result = P11_TOKEN_FindObjects(handles, capacity, found);
    P11_TOKEN_FindObjectsFinal();
    return result;
}

KAVRA_RV KavraP_GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return P11_TOKEN_GetAttribute(object, tmpl, count);
}

KAVRA_RV KavraP_SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return P11_TOKEN_SetAttribute(object, tmpl, count);
}

KAVRA_RV KavraP_CreateObject(CK_SLOT_ID slot, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR object) {
    // Forwards to the object layer with 0 as its second argument; the slot and template pass
    // through unchanged.
    return P11_TOKEN_CreateObjcet(slot, 0, tmpl, count, object);
}

KAVRA_RV KavraP_DestroyObject(CK_OBJECT_HANDLE object) { return P11_TOKEN_DeleteObject(object); }

}  // namespace Kavra
