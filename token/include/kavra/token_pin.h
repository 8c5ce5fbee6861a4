/* PIN handling of the token library: login with the user or administrator PIN (also
 * from the device service's PIN cache), logout, PIN set, change and reset. */
#ifndef KAVRA_TOKEN_PIN_H
#define KAVRA_TOKEN_PIN_H

#include "kavra/token_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* User types. */
#define KAVRA_USER_TYPE_SO   1u
#define KAVRA_USER_TYPE_USER 2u

/* pin null and pinLen 0: log in with the PIN this process cached for the key. */
KAVRA_EXPORT KAVRA_RV KavraT_Login(uint32_t slot, uint32_t userType, const uint8_t* pin, uint32_t pinLen);
/* Verifies the user PIN through the pinpad daemon's dialog. */
KAVRA_EXPORT KAVRA_RV KavraT_LoginEx(uint32_t slot);
KAVRA_EXPORT KAVRA_RV KavraT_Logout(uint32_t slot, uint32_t userType);
/* Replaces a factory-default PIN. */
KAVRA_EXPORT KAVRA_RV KavraT_SetPin(uint32_t slot, uint32_t userType, const uint8_t* oldPin, uint32_t oldLen,
                                    const uint8_t* newPin, uint32_t newLen);
KAVRA_EXPORT KAVRA_RV KavraT_ChangePin(uint32_t slot, uint32_t userType, const uint8_t* oldPin, uint32_t oldLen,
                                       const uint8_t* newPin, uint32_t newLen);
/* Resets the user PIN with the administrator PIN. */
KAVRA_EXPORT KAVRA_RV KavraT_ReloadPin(uint32_t slot, const uint8_t* soPin, uint32_t soLen, const uint8_t* newPin,
                                       uint32_t newLen);

#ifdef __cplusplus
}
#endif

#endif /* KAVRA_TOKEN_PIN_H */
