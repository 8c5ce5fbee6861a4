// PLACEHOLDERS for exports whose real implementation is being written elsewhere
// (PIN handling, key pairs and signing, device parameters and initialisation, and the
// object-layer table entries). Each returns the general failure until replaced.
//
// To replace one: define the function in its own area (token/src/pin, keys, params,
// objects) and delete its placeholder here. Nothing else refers to this file.
#include "api/table_entries.h"
#include "kavra/token_api.h"

namespace {
constexpr KAVRA_RV kPending = KAVRA_ERR_GENERAL;
}  // namespace

extern "C" {

// ---- device parameters and initialisation ----
KAVRA_RV KavraT_InitToken(uint32_t, const _S_DEV_INITINFO*) { return kPending; }
KAVRA_RV KavraT_ClearToken(uint32_t, uint32_t) { return kPending; }
KAVRA_RV KavraT_ManTokenParam(uint32_t, uint32_t, void*) { return kPending; }

// ---- PINs ----
KAVRA_RV KavraT_Login(uint32_t, uint32_t, const uint8_t*, uint32_t) { return kPending; }
KAVRA_RV KavraT_LoginEx(uint32_t) { return kPending; }
KAVRA_RV KavraT_Logout(uint32_t, uint32_t) { return kPending; }
KAVRA_RV KavraT_SetPin(uint32_t, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return kPending; }
KAVRA_RV KavraT_ChangePin(uint32_t, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return kPending; }
KAVRA_RV KavraT_ReloadPin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) { return kPending; }

// ---- key pairs and signing ----
KAVRA_RV KavraT_GeneratePairKey(uint32_t, uint32_t*, uint32_t, const uint8_t*, uint32_t) { return kPending; }
KAVRA_RV KavraT_ImportPairKey(uint32_t, uint32_t*, uint32_t, const uint8_t*, uint32_t) { return kPending; }
KAVRA_RV KavraT_ExportPairKey(uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t*) { return kPending; }
KAVRA_RV KavraT_RsaEncrypt(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return kPending; }
KAVRA_RV KavraT_RsaDecrypt(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return kPending; }
KAVRA_RV KavraT_RsaSign(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return kPending;
}
KAVRA_RV KavraT_RsaSign_Crucial(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return kPending;
}
KAVRA_RV KavraT_RsaVerify(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return kPending;
}
KAVRA_RV KavraT_DevAlgCalc(uint32_t, uint8_t, uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint8_t*,
                           uint32_t*) {
    return kPending;
}
KAVRA_RV KavraT_EccSign(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return kPending;
}
KAVRA_RV KavraT_EccVerify(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return kPending;
}
KAVRA_RV KavraT_EccEncrypt(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return kPending; }
KAVRA_RV KavraT_EccDecrypt(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return kPending; }
KAVRA_RV KavraT_ImportRSAPairKey(uint32_t, uint32_t, uint32_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                                 uint32_t) {
    return kPending;
}
KAVRA_RV KavraT_ImportECCPairKey(uint32_t, uint32_t, uint32_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                                 uint32_t, const uint8_t*, uint32_t) {
    return kPending;
}
KAVRA_RV KavraT_DevAlgCalcInit(uint32_t, uint32_t, uint32_t, const uint8_t*, const uint8_t*, uint32_t) {
    return kPending;
}

}  // extern "C"

// ---- device parameter 20: delete a private key pair with confirmation on the key ----
#include "store/object_store.h"
namespace Kavra {
KAVRA_RV DeleteDevicePrivateKey(CKavraSocketIns&, const _S_DEV_CONFIG&, uint32_t) { return kPending; }
}  // namespace Kavra
